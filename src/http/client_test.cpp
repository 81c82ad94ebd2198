#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url.hpp>
#include <future>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "support/temp_dir.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using morvane::testing::TempDir;
using testing::ServerThread;

const base::Context bg = base::Context::background();

// Tells the client what arrived: method, decoded path, the "src" query
// parameter, Host and X-Test as headers, the request body as the body.
void echo(ResponseWriter& w, Request& r) {
  auto body = r.readBody(1 << 20);
  w.headers().set("X-Method", r.method());
  w.headers().set("X-Path", r.path());
  w.headers().set("X-Src", r.query("src"));
  w.headers().set("X-Host", r.header("Host"));
  w.headers().set("X-Test", r.header("X-Test"));
  if (r.path() == "/missing") return notFound(w);
  if (r.path() == "/big") return (void)w.write(std::string(100000, 'b'));
  if (r.method() == "DELETE") return w.writeHeader(204);
  (void)w.write(body ? *body : "unreadable body");
}

TEST(Client, RequestsOverTcpAndUnixSocket) {
  TempDir dir;
  ServerThread tcp(echo);
  ServerThread unix(echo, {}, "unix", dir.file("echo.sock"));
  const std::string src = "rtsp://user:p@ss@cam/stream?x=1&y=2";

  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/a b", "", 200, ""},
      {"PUT", "/api/streams", "payload", 200, "payload"},
      {"DELETE", "/api/streams", "", 204, ""},
      {"GET", "/missing", "", 404, "404 page not found\n"},
      {"GET", "/big", "", 200, std::string(100000, 'b')},  // chunked
  };
  for (bool overUnix : {false, true}) {
    Client client(ClientOptions{.unixSocket = overUnix ? unix.address() : ""});
    // Over the unix socket the URL's host is not dialled, only named.
    std::string authority = overUnix ? "recorder.invalid" : tcp.address();
    for (const Case& c : cases) {
      boost::urls::url url("http://" + authority);
      url.set_path(c.path);
      url.params().append({"src", src});
      ClientRequest req{.method = c.method, .url = std::string(url.buffer()), .body = c.body};
      req.headers.set("X-Test", "t1");
      auto res = client.send(bg, req);
      SCOPED_TRACE(req.method + " " + req.url);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.want);
      EXPECT_EQ(res->header("X-Method"), c.method);
      EXPECT_EQ(res->header("X-Path"), c.path);
      EXPECT_EQ(res->header("X-Src"), src);
      EXPECT_EQ(res->header("X-Host"), authority);
      EXPECT_EQ(res->header("X-Test"), "t1");
    }
    auto small = client.send(bg, {.url = "http://" + authority + "/big"}, 1000);
    ASSERT_FALSE(small);
    EXPECT_TRUE(small.error().is(ErrorKind::TooLarge)) << small.error().message();
  }
}

TEST(Client, DialFailures) {
  TempDir dir;
  std::string closed;
  {
    auto l = listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed = (*l)->address();
  }
  struct Case {
    std::string socket, url, want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"", "http://" + closed + "/api", "GET http://" + closed + "/api: dial tcp " + closed + ": Connection refused",
       ErrorKind::Other},
      {dir.file("none.sock"), "http://localhost/healthz",
       "GET http://localhost/healthz: dial unix " + dir.file("none.sock") + ": No such file or directory",
       ErrorKind::NotFound},
      {"", "https://localhost/", "GET https://localhost/: unsupported protocol scheme \"https\"", ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    Client client(ClientOptions{.unixSocket = c.socket});
    auto res = client.get(bg, c.url);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_TRUE(res.error().is(c.kind)) << c.want;
  }
}

// A slow server, the client's own time limit and the caller's context: the
// call returns with the reason, and the server sees its request end because
// the connection was really cut.
TEST(Client, TimeLimitAndCancellationCutTheRequest) {
  struct Case {
    std::string name;
    std::chrono::milliseconds clientTimeout;
    bool bodyFirst;  // the server sends the header and some body, then stalls
    bool cancel;     // the caller cancels once the server is busy
    std::chrono::milliseconds callerTimeout;
    ErrorKind kind;
    std::string suffix;
  };
  const Case cases[] = {
      {"client limit, slow header", 200ms, false, false, 0ms, ErrorKind::DeadlineExceeded, ": client timeout exceeded"},
      {"client limit, slow body", 200ms, true, false, 0ms, ErrorKind::DeadlineExceeded, ": client timeout exceeded"},
      {"caller cancels", 0ms, false, true, 0ms, ErrorKind::Cancelled, ": context canceled"},
      {"caller deadline", 0ms, true, false, 200ms, ErrorKind::DeadlineExceeded, ": context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started, ended;
    ServerThread s([&](ResponseWriter& w, Request& r) {
      if (c.bodyFirst) {
        (void)w.write("partial");
        (void)w.flush();
      }
      started.set_value();
      r.context().wait(60s);
      ended.set_value();
    });
    Client client(ClientOptions{.timeout = c.clientTimeout});
    base::Context ctx = c.callerTimeout.count() > 0 ? bg.withTimeout(c.callerTimeout) : bg.withCancel();
    std::jthread canceller([&] {
      if (!c.cancel) return;
      if (started.get_future().wait_for(10s) == std::future_status::ready) ctx.cancel();
    });
    auto res = client.get(ctx, "http://" + s.address() + "/slow");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(c.kind)) << res.error().message();
    EXPECT_TRUE(res.error().message().ends_with(c.suffix)) << res.error().message();
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  }
}

TEST(Client, ReusesKeptAliveConnections) {
  ServerThread s([](ResponseWriter& w, Request& r) {
    if (r.path() == "/long") return (void)w.write(std::string(200000, 'x'));
    (void)w.write(r.remoteAddr());
  });
  Client client;
  std::string url = "http://" + s.address();
  auto first = client.get(bg, url + "/");
  auto second = client.get(bg, url + "/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body) << "the second request should reuse the connection";

  // A response dropped before its end takes its connection with it.
  {
    auto open = client.open(bg, {.url = url + "/long"});
    ASSERT_TRUE(open) << open.error().message();
    char piece[100];
    ASSERT_TRUE((*open)->read(piece, sizeof piece));
  }
  auto third = client.get(bg, url + "/");
  ASSERT_TRUE(third);
  EXPECT_NE(third->body, first->body);
}

// A server that answers the first request of every connection and closes the
// connection when the next request arrives, as one whose idle timer fired at
// that moment would. The body of each answer is the connection's number.
class ClosingServer {
 public:
  ClosingServer() {
    auto l = listen("tcp", "127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    listener_->close();
    thread_.join();
  }
  std::string url() const { return "http://" + listener_->address() + "/"; }

 private:
  void run() {
    for (int n = 1;; ++n) {
      auto conn = listener_->accept();
      if (!conn) return;
      SocketStream stream(conn->fd.get());
      stream.setReadDeadline(base::Clock::now() + 10s);
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::string_body> req;
      boost::system::error_code ec;
      boost::beast::http::read(stream, buffer, req, ec);
      if (ec) continue;
      std::string body = std::to_string(n);
      (void)stream.writeAll({"HTTP/1.1 200 OK\r\nContent-Length: ", std::to_string(body.size()), "\r\n\r\n", body});
      boost::beast::http::request_parser<boost::beast::http::string_body> next;
      boost::beast::http::read_header(stream, buffer, next, ec);
    }
  }

  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

TEST(Client, StaleConnectionIsRetriedOnceForIdempotentRequests) {
  ClosingServer s;
  Client client;
  auto first = client.get(bg, s.url());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "1");
  // Sent on the parked connection, met by its close, sent again on a new one.
  auto second = client.get(bg, s.url());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "2");
  // A POST might have been acted on: it is not sent twice.
  auto post = client.send(bg, {.method = "POST", .url = s.url(), .body = "once"});
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().message().starts_with("POST " + s.url() + ": read response header: "))
      << post.error().message();
}

}  // namespace
}  // namespace morvane::http
