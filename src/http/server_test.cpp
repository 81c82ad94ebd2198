/*
 * End-to-end tests of Server over real sockets, using ServerThread to run it and Client to speak
 * raw HTTP. They cover header limits and 400s, body framing on kept-alive connections, request
 * bodies and 100-continue, and handler exceptions. They also cover request contexts ended by
 * hang-up, by a bound context or by shutdown, and graceful shutdown, timeouts, the connection cap,
 * hijacking and Unix sockets. Waits on promises and futures are bounded, so a hang fails a test
 * instead of stalling it.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/testing.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::get;
using testing::ServerThread;

void hello(ResponseWriter& w, Request&) {
  w.headers().set("Content-Type", "text/plain");
  (void)w.write("hello world");
}

TEST(Server, OversizedHeadersGet431AndOthersAreStillServed) {
  ServerThread s(hello);
  // 17000 bytes of value alone exceed the default maxHeaderBytes of 16384.
  std::string big = "X-Big: " + std::string(17000, 'a') + "\r\n";
  auto r = testing::roundTrip(s.network(), s.address(), get("/", big));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 431);

  // A fresh connection after the 431 is still served normally.
  auto ok = testing::roundTrip(s.network(), s.address(), get("/", "X-Small: a\r\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello world");
}

TEST(Server, MalformedRequestsGet400) {
  ServerThread s(hello);
  // Each request breaks a different rule: the request line, a missing Host, a target without a
  // leading slash and an invalid percent escape.
  for (std::string_view raw : {
           "NOT A REQUEST\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
           "GET nopath HTTP/1.1\r\nHost: a\r\n\r\n",
           "GET /bad%zzescape HTTP/1.1\r\nHost: a\r\n\r\n",
       }) {
    auto r = testing::roundTrip(s.network(), s.address(), raw);
    ASSERT_TRUE(r) << raw << ": " << r.error().message();
    EXPECT_EQ(r->status, 400) << raw;
  }
}

// Body framing: a short reply gets a Content-Length, a long one chunked
// encoding (HTTP/1.1) or the end of the connection (HTTP/1.0); HEAD gets the
// headers only. The second request on the same connection shows that no stray
// body bytes were sent.
TEST(Server, FramingAndHeadOnKeptAliveConnection) {
  // 20000 bytes, which the test expects to be sent chunked on HTTP/1.1.
  std::string large(20000, 'x');
  Router router;
  router.handle("GET /small", hello);
  router.handle("GET /large", [&](ResponseWriter& w, Request&) { (void)w.write(large); });
  ServerThread s(std::ref(router));

  Client c(s.network(), s.address());
  // All three requests go out in one send, pipelined behind the HEAD.
  ASSERT_TRUE(c.send("HEAD /small HTTP/1.1\r\nHost: a\r\n\r\n" + get("/small") + get("/large")));
  auto head = c.read(true);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  // 11 is the length of "hello world": HEAD reports the GET body's length but sends no body.
  EXPECT_EQ(head->header("Content-Length"), "11");
  EXPECT_EQ(head->header("Content-Type"), "text/plain");
  EXPECT_EQ(head->body, "");
  auto small = c.read();
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->body, "hello world");
  EXPECT_EQ(small->header("Content-Length"), "11");
  auto chunked = c.read();
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked->body, large);

  Client old(s.network(), s.address());
  // An HTTP/1.0 request without Host is accepted; the body ends with the connection.
  ASSERT_TRUE(old.send("GET /large HTTP/1.0\r\n\r\n"));
  auto r10 = old.read();
  ASSERT_TRUE(r10) << r10.error().message();
  EXPECT_EQ(r10->header("Transfer-Encoding"), "");
  EXPECT_EQ(r10->header("Connection"), "close");
  EXPECT_EQ(r10->body, large);
}

TEST(Server, RequestBodies) {
  Router router;
  router.handle("POST /echo", [](ResponseWriter& w, Request& r) {
    // A limit of 10 bytes: the 11-byte bodies below give TooLarge and so 413.
    auto body = r.readBody(10);
    if (!body) {
      w.writeHeader(body.error().is(ErrorKind::TooLarge) ? 413 : 400);
      return;
    }
    (void)w.write(*body);
  });
  router.handle("POST /ignore", [](ResponseWriter& w, Request&) { w.writeHeader(204); });
  ServerThread s(std::ref(router));

  // An ignored body is drained, so the next request on the connection works.
  Client c(s.network(), s.address());
  // The 5 body bytes of /ignore must be drained, or "abcde" would be read as the next request
  // line. The chunked body joins 3 + 2 bytes into "abcde".
  ASSERT_TRUE(c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde" +
                     std::string("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")));
  auto ignored = c.read();
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(ignored->status, 204);
  auto echoed = c.read();
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->body, "abcde");

  // Both bodies are 11 bytes, one by Content-Length and one as chunks of 6 + 5.
  for (std::string_view raw : {
           "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nabcdefghijk",
           "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n",
       }) {
    auto r = testing::roundTrip(s.network(), s.address(), raw);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 413) << raw;
  }

  // A client that waits for "100 Continue" gets it once the handler reads.
  Client e(s.network(), s.address());
  // The body is sent only after the interim 100 reply has been read.
  ASSERT_TRUE(e.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = e.read();
  ASSERT_TRUE(cont) << cont.error().message();
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(e.send("xyz"));
  auto done = e.read();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->body, "xyz");
}

TEST(Server, HandlerExceptionBecomes500AndServingGoesOn) {
  // exchange makes only the first request throw.
  std::atomic<bool> boom = true;
  ServerThread s([&](ResponseWriter& w, Request& r) {
    if (boom.exchange(false)) {
      w.headers().set("X-Partial", "1");
      (void)w.write("partial");
      throw std::runtime_error("kaboom");
    }
    hello(w, r);
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  // Neither the header nor the "partial" body set before the throw reaches the client, and the
  // connection is then closed.
  EXPECT_EQ(r->header("X-Partial"), "");
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_TRUE(c.closedWithin(5s));
  auto next = testing::roundTrip(s.network(), s.address(), get("/"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(Server, ClientThatGoesAwayEndsTheRequestContext) {
  std::promise<void> started;
  std::promise<bool> ended;
  ServerThread s([&](ResponseWriter&, Request& r) {
    started.set_value();
    // wait returns when the context ends or after 60 s; done() tells which happened.
    r.context().wait(60s);
    ended.set_value(r.context().done());
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  c.close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the handler still waits";
  EXPECT_TRUE(f.get());
}

// Pipelined requests: the watcher for the client's hang-up must neither read
// the next request nor mistake it for an end.
TEST(Server, PipelinedRequestsKeepTheirContexts) {
  std::atomic<int> cancelled = 0;
  ServerThread s([&](ResponseWriter& w, Request& r) {
    // Each request waits 50 ms, long enough for a hang-up watcher that misread the pipelined bytes
    // to cancel the context.
    r.context().wait(50ms);
    if (r.context().done()) ++cancelled;
    (void)w.write(r.path());
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/one") + get("/two") + get("/three")));
  for (std::string_view want : {"/one", "/two", "/three"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_EQ(cancelled, 0);
}

// A context bound to another (a session) ends the request and cuts its
// connection when the other ends, even while a response is streaming.
TEST(Server, BoundContextCutsTheConnection) {
  base::Context session = base::Context::background().withCancel();
  std::promise<void> streaming;
  std::promise<bool> ended;
  ServerThread s([&](ResponseWriter& w, Request& r) {
    r.bindContext(session);
    (void)w.write("first part");
    (void)w.flush();
    streaming.set_value();
    r.context().wait(60s);
    ended.set_value(r.context().done());
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_EQ(streaming.get_future().wait_for(10s), std::future_status::ready);
  session.cancel();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The cut leaves the chunked body without its final chunk, so reading it must fail.
  EXPECT_FALSE(c.read()) << "a cut-off chunked response must not read as complete";
}

TEST(Server, GracefulShutdownFinishesSlowRequestAndRefusesNewOnes) {
  std::promise<void> started;
  std::promise<void> release;
  // A shared_future lets the handler's capture wait on the same release.
  auto released = release.get_future().share();
  auto s = std::make_unique<ServerThread>([&](ResponseWriter& w, Request&) {
    started.set_value();
    released.wait();
    (void)w.write("done");
  });
  Client slow(s->network(), s->address());
  Client idle(s->network(), s->address());
  ASSERT_TRUE(slow.send(get("/slow")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  // Runs on its own thread because, with 10 s grace, it blocks until the slow request finishes.
  auto shutdown = std::async(std::launch::async, [&] { return s->server().shutdown(10s); });
  // serve() returns as soon as shutdown begins, not when the request ends.
  auto served = std::async(std::launch::async, [&] { return s->join(); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(isServerClosed(served.get()));
  // The listener is closed, so connecting must fail.
  EXPECT_FALSE(Client(s->network(), s->address()).ok()) << "a new connection was accepted";
  EXPECT_TRUE(idle.closedWithin(5s)) << "an idle connection stayed open";

  release.set_value();
  auto r = slow.read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "done");
  // A response finished during shutdown tells the client the connection closes.
  EXPECT_EQ(r->header("Connection"), "close");
  // true means shutdown returned a success status within the grace.
  EXPECT_TRUE(shutdown.get());
}

TEST(Server, RequestOutlivingTheGracePeriodIsCutOff) {
  std::promise<void> started;
  std::promise<bool> ended;
  ServerThread s([&](ResponseWriter&, Request& r) {
    started.set_value();
    r.context().wait(60s);
    ended.set_value(r.context().done());
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  // 200 ms of grace against a handler waiting 60 s, so the deadline passes.
  Status st = s.server().shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::DeadlineExceeded);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(c.read());
}

TEST(Server, HeaderAndIdleTimeoutsCloseTheConnection) {
  Options o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 200ms;
  ServerThread s(hello, o);

  Client half(s.network(), s.address());
  // The headers lack their closing blank line, so the header timeout fires.
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(half.closedWithin(5s));

  // Sends nothing at all; the header timeout counts from the accept.
  Client silent(s.network(), s.address());
  EXPECT_TRUE(silent.closedWithin(5s));

  Client idle(s.network(), s.address());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  // After a complete exchange the kept-alive connection idles out.
  EXPECT_TRUE(idle.closedWithin(5s));
}

// With the cap reached, the next client waits in the backlog until a
// connection ends.
TEST(Server, ConnectionCapMakesClientsWait) {
  Options o;
  o.maxConnections = 1;
  ServerThread s(hello, o);
  Client first(s.network(), s.address());
  ASSERT_TRUE(first.send(get("/")));
  ASSERT_TRUE(first.read());
  Client second(s.network(), s.address());
  ASSERT_TRUE(second.send(get("/")));
  // Within 300 ms no reply may come while first holds the only slot.
  EXPECT_FALSE(second.read(false, 300ms)) << "served beyond the cap";
  first.close();
  auto r = second.read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(Server, HijackHandsOverSocketAndBufferedBytes) {
  ServerThread s([](ResponseWriter& w, Request&) {
    // The handler takes over the socket; bytes read along with the headers arrive in buffered.
    auto taken = w.hijack();
    if (!taken) return;
    // The bytes after the header may have been read with it, or not yet.
    std::string data = taken->buffered;
    char buf[16];
    // Reads until the five bytes of "early" are in hand, whether they came buffered or not.
    while (data.size() < 5) {
      ssize_t n = ::recv(taken->fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "raw:" + data;
    [[maybe_unused]] ssize_t n = ::send(taken->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  Client c(s.network(), s.address());
  ASSERT_TRUE(c.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "early"));
  auto raw = c.readRaw(9);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, "raw:early");
  // The socket closes once the handler returns and the hijacked connection is dropped.
  EXPECT_TRUE(c.closedWithin(5s));
}

TEST(Server, UnixSocketListenerServesAndRemovesItsFile) {
  // mkdtemp fills in the XXXXXX of the template in place through dir.data().
  std::string dir = std::filesystem::temp_directory_path() / "morvane-http-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/web.sock";
  {
    ServerThread s(hello, {}, "unix", path);
    EXPECT_EQ(s.address(), path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto r = testing::roundTrip("unix", path, get("/"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello world");
    (void)s.server().shutdown(1s);
    EXPECT_TRUE(isServerClosed(s.join()));
    // The socket file is gone once serve() has returned.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvane::http
