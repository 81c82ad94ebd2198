/*
 * Tests ReverseProxy end to end with real servers on threads: ProxyPair puts a front server, whose
 * handler forwards, before an upstream server, and each test drives the front with a client or raw
 * bytes. They check that pieces are relayed as they arrive and that hop-by-hop headers are
 * stripped both ways while rewrite and modifyResponse edits apply. They also check that upstream
 * failures become the onError reply or a cut connection, that a websocket upgrade carries bytes
 * both ways, and that ending the request's context stops the upstream.
 */
#include "http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/testing.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using testing::ServerThread;

const base::Context bg = base::Context::background();

// A proxy server in front of an upstream server: requests go up with their
// own target unless the handler says otherwise.
struct ProxyPair {
  // Members are built in declaration order, so upstream is listening before proxy reads its
  // address, and front captures this to reach proxy.
  explicit ProxyPair(Handler upstreamHandler, ReverseProxyOptions options = {})
      : upstream(std::move(upstreamHandler)),
        proxy(withAddress(std::move(options), upstream.address())),
        front([this](ResponseWriter& w, Request& r) { proxy.serve(w, r, r.target()); }) {}

  static ReverseProxyOptions withAddress(ReverseProxyOptions o, const std::string& address) {
    // An address given in the options wins over the upstream's own.
    if (o.address.empty()) o.address = address;
    return o;
  }
  std::string url(std::string_view target) const { return "http://" + front.address() + std::string(target); }

  ServerThread upstream;
  ReverseProxy proxy;
  ServerThread front;
};

TEST(ReverseProxy, StreamsPiecesAsTheyArrive) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ProxyPair p([released](ResponseWriter& w, Request&) {
    (void)w.write("first");
    (void)w.flush();
    // The upstream blocks here after flushing "first". The client must receive it before release,
    // which shows the proxy does not buffer the response.
    released.wait_for(10s);
    (void)w.write("second");
  });
  Client client;
  auto res = client.open(bg, {.url = p.url("/live")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ((*res)->status(), 200);
  // The first piece arrives while the upstream still holds back the rest.
  std::string got;
  char buf[64];
  // A read may return only part of "first", so reading loops until five bytes are in.
  while (got.size() < 5) {
    auto n = (*res)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first");
  release.set_value();
  auto rest = (*res)->readAll(1024);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "second");
}

// What reaches the upstream, told back in headers, with the body echoed.
void reportRequest(ResponseWriter& w, Request& r) {
  // Up to 1 MiB of the body is read, so it can be echoed and so length and encoding headers
  // describe what actually arrived.
  auto body = r.readBody(1 << 20);
  for (std::string_view name : {"Origin", "Keep-Alive", "X-Hop", "Proxy-Authorization", "X-Custom",
                                "Content-Length", "Transfer-Encoding"}) {
    // Each Seen- header carries the upstream's view of the request; a header the proxy removed
    // comes back empty.
    w.headers().set("Seen-" + std::string(name), r.header(name));
  }
  w.headers().set("Seen-Target", r.method() + " " + r.target());
  // Hop-by-hop answers that must not reach the client.
  w.headers().set("Connection", "X-Secret");
  w.headers().set("X-Secret", "s");
  w.headers().set("Proxy-Authenticate", "Basic");
  w.headers().set("X-Kept", "k");
  (void)w.write(body ? *body : "unreadable body");
}

TEST(ReverseProxy, ForwardsRequestsAndLetsTheCallerEditBothWays) {
  ServerThread upstream(reportRequest);
  ReverseProxy proxy({.address = upstream.address(),
                      .rewrite = [](ClientRequest& out, const Request&) { out.headers.erase("Origin"); },
                      .modifyResponse =
                          [](ProxyResponse& res) {
                            // Every case expects 203 and X-Modified, which shows the answer went
                            // through modifyResponse.
                            res.status = 203;
                            res.headers.set("X-Modified", "1");
                            return Status();
                          }});
  ServerThread front([&](ResponseWriter& w, Request& r) {
    // /replace goes up to another target with a fixed body, so the upstream sees Content-Length 8
    // for "replaced" instead of the client's 4.
    if (r.path() == "/replace") return proxy.serve(w, r, "/echo?x=1", std::string("replaced"));
    proxy.serve(w, r, r.target());
  });

  // X-Hop is named by Connection, and Keep-Alive and Proxy-Authorization are hop-by-hop; all three
  // must vanish. Origin is removed by rewrite, and X-Custom must pass.
  std::string common =
      "Host: a\r\nOrigin: http://evil\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 300\r\n"
      "Proxy-Authorization: secret\r\nX-Custom: c\r\n";
  struct Case {
    std::string raw, target, body, length, encoding;
  };
  const Case cases[] = {
      {"PUT /up?src=a%20b HTTP/1.1\r\n" + common + "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n5\r\n-more\r\n0\r\n\r\n",
       "PUT /up?src=a%20b", "body-more", "", "chunked"},
      {"POST /up HTTP/1.1\r\n" + common + "Content-Length: 4\r\n\r\nbody", "POST /up", "body", "4", ""},
      {"POST /replace HTTP/1.1\r\n" + common + "Content-Length: 4\r\n\r\nbody", "POST /echo?x=1", "replaced", "8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = testing::roundTrip(front.network(), front.address(), c.raw);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 203);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Seen-Target"), c.target);
    EXPECT_EQ(res->header("Seen-Content-Length"), c.length);
    EXPECT_EQ(res->header("Seen-Transfer-Encoding"), c.encoding);
    EXPECT_EQ(res->header("Seen-X-Custom"), "c");
    for (std::string_view hop : {"Seen-Origin", "Seen-Keep-Alive", "Seen-X-Hop", "Seen-Proxy-Authorization"}) {
      EXPECT_EQ(res->header(hop), "") << hop;
    }
    EXPECT_EQ(res->header("X-Kept"), "k");
    EXPECT_EQ(res->header("X-Modified"), "1");
    EXPECT_EQ(res->header("X-Secret"), "");
    EXPECT_EQ(res->header("Proxy-Authenticate"), "");
  }
}

TEST(ReverseProxy, UpstreamFailures) {
  std::string dead;
  {
    // Port 0 takes a free port. Closing the listener at the end of the block leaves an address
    // that refuses connections.
    auto l = listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    dead = (*l)->address();
  }
  Router router;
  // The upstream never answers, so the 300 ms header timeout of toSlow expires first.
  router.handle("GET /slow", [](ResponseWriter&, Request& r) { r.context().wait(60s); });
  router.handle("GET /breaks", [](ResponseWriter& w, Request&) {
    (void)w.write(std::string(20000, 'x'));
    (void)w.flush();
    // 20000 bytes exceed the upstream writer's 8 KiB hold-back and are flushed, so the proxy has
    // begun its answer before the upstream breaks.
    throw std::runtime_error("upstream broke mid-body (expected by the test)");
  });
  ServerThread upstream(std::ref(router));

  std::mutex mu;
  std::vector<std::string> reported;
  // onError runs on the front server's threads, so the report list is read and written under mu.
  auto lastReported = [&] {
    std::lock_guard lock(mu);
    return std::make_pair(reported.size(), reported.empty() ? "" : reported.back());
  };
  auto onError = [&](ResponseWriter& w, Request&, const Error& err) {
    {
      std::lock_guard lock(mu);
      reported.push_back(err.message());
    }
    textError(w, 502, "Stream relay reconnecting");
  };
  ReverseProxy toDead({.address = dead, .onError = onError});
  ReverseProxy toSlow({.address = upstream.address(), .headerTimeout = 300ms, .onError = onError});
  ServerThread front([&](ResponseWriter& w, Request& r) {
    (r.path() == "/dead" ? toDead : toSlow).serve(w, r, r.target());
  });

  struct Case {
    std::string path, cause;
  };
  for (const Case& c : {Case{"/dead", "dial tcp " + dead + ": Connection refused"},
                        Case{"/slow", "timeout awaiting response headers"}}) {
    auto res = testing::roundTrip(front.network(), front.address(), testing::get(c.path));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "Stream relay reconnecting\n");
    auto [count, last] = lastReported();
    ASSERT_GT(count, 0u);
    EXPECT_TRUE(last.ends_with(c.cause)) << last;
  }

  // Once the answer has begun, a failure cuts the client off instead of
  // letting a truncated body pass for a whole one.
  size_t before = lastReported().first;
  // A failure after the answer began must bypass onError. The report count stays the same, and the
  // client's read fails rather than ending cleanly.
  auto broken = testing::roundTrip(front.network(), front.address(), testing::get("/breaks"));
  EXPECT_FALSE(broken) << "a complete response of " << broken->body.size() << " bytes";
  EXPECT_EQ(lastReported().first, before);
}

TEST(ReverseProxy, WebsocketUpgradePassesThrough) {
  std::promise<std::string> upstreamDone;
  ProxyPair p([&](ResponseWriter& w, Request& r) {
    if (r.header("Upgrade") != "websocket") return textError(w, 400, "not an upgrade");
    // The upstream takes its own socket over and writes the 101 reply by hand.
    auto conn = w.hijack();
    if (!conn) return;
    SocketStream s(conn->fd.get());
    // Origin should be empty, because rewrite erased it, and the target should arrive unchanged.
    std::string seen = r.header("Origin") + "|" + r.target();
    // "hi" rides right behind the header; then whatever comes is echoed.
    if (!s.writeAll({"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhi",
                     conn->buffered})) {
      return;
    }
    char buf[256];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec || !s.writeAll({std::string_view(buf, n)})) break;
    }
    upstreamDone.set_value(seen);
  }, {.rewrite = [](ClientRequest& out, const Request&) { out.headers.erase("Origin"); }});

  testing::Client c(p.front.network(), p.front.address());
  // "hello" follows the request header at once, before any answer.
  ASSERT_TRUE(c.send("GET /api/ws?src=cam1 HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Origin: http://evil\r\n\r\nhello"));
  auto res = c.read();
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->status, 101);
  EXPECT_EQ(res->header("Upgrade"), "websocket");
  // Seven bytes are exactly "hi" plus "hello"; reading more would block.
  auto greeting = c.readRaw(7);
  ASSERT_TRUE(greeting) << greeting.error().message();
  EXPECT_EQ(*greeting, "hihello");
  ASSERT_TRUE(c.send("ping"));
  auto echoed = c.readRaw(4);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "ping");

  // Closing the client must end the splice and close the upstream side, whose read then fails and
  // resolves upstreamDone.
  c.close();
  auto done = upstreamDone.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the upstream side stayed open";
  EXPECT_EQ(done.get(), "|/api/ws?src=cam1");
}

// The end of the request's context, by the client leaving or by a context
// bound to the request (a session logged out), stops a proxied stream and
// the upstream request behind it.
TEST(ReverseProxy, EndOfRequestStopsTheUpstream) {
  // Runs once for the client leaving and once for a bound context ending, with fresh servers each
  // time.
  for (bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "bound context ends" : "client goes away");
    std::promise<void> upstreamEnded, proxyReturned;
    ServerThread upstream([&](ResponseWriter& w, Request& r) {
      do {
        // A frame goes out every 10 ms until a write fails or the request's context ends.
        if (!w.write("frame") || !w.flush()) break;
      } while (r.context().wait(10ms));
      upstreamEnded.set_value();
    });
    ReverseProxy proxy({.address = upstream.address()});
    base::Context session = bg.withCancel();
    ServerThread front([&](ResponseWriter& w, Request& r) {
      // Binding the session makes its cancellation end this request's context.
      r.bindContext(session);
      proxy.serve(w, r, r.target());
      proxyReturned.set_value();
    });

    Client client;
    auto res = client.open(bg, {.url = "http://" + front.address() + "/forever"});
    ASSERT_TRUE(res) << res.error().message();
    char buf[64];
    // The first frame confirms the stream is flowing before it is stopped.
    ASSERT_TRUE((*res)->read(buf, sizeof buf));
    if (logout) {
      session.cancel();
      // The client's connection is cut; reading runs into its end.
      Result<size_t> n = 1;
      while (n && *n > 0) n = (*res)->read(buf, sizeof buf);
      EXPECT_FALSE(n) << "the response ended as if complete";
    } else {
      // Dropping the streamed response closes the client's connection, which ends the front
      // request's context.
      res->reset();
    }
    // Both the upstream handler and serve() must return, so the stop reached both sides.
    EXPECT_EQ(upstreamEnded.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(proxyReturned.get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace morvane::http
