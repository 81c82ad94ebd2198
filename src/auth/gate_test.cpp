// The gate in front of a small application over real sockets. Every setup
// and login derives a key at full cost, so each test does only a few.
#include "auth/gate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "auth/reply.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "support/temp_dir.h"

namespace morvane::auth {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServerThread;
using morvane::testing::TempDir;

// The shortest password setup accepts, so every sign-in here also exercises the minimum.
constexpr char kPassword[] = "twelve chars";  // exactly 12 characters

// The parts raw assembles into one HTTP/1.1 request; host becomes the Host header, which the
// origin test changes.
struct Req {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string cookie;   // a session token
  std::string headers;  // extra header lines, each ending in \r\n
  std::string host = "localhost";
};

// Waits up to 10 s for cond.
template <class F>
bool eventually(F cond) {
  // Polls every 10 ms and checks once more after the deadline, so a condition that turns true
  // during the last sleep still counts.
  for (auto limit = base::Clock::now() + 10s; base::Clock::now() < limit; std::this_thread::sleep_for(10ms)) {
    if (cond()) return true;
  }
  return cond();
}

// A gate around a stand-in application: "/stream" streams until the
// request's context ends, every other path answers 200 "app"; the stand-in
// diagnostics handler answers 200 "diagnostics", holding the reply while
// `hold` is set.
class GateServer {
 public:
  explicit GateServer(bool login) {
    // An empty path opens the gate with login disabled, as the disabled test sees in its status
    // reply.
    auto g = Gate::Open(login ? file() : "");
    EXPECT_TRUE(g) << g.error().message();
    gate_ = std::move(*g);
    server_ = std::make_unique<ServerThread>(gate_->WrapWithDiagnostics(
        [this](http::ResponseWriter& w, http::Request&) {
          // The counter lets a test see how many diagnostics requests are inside the handler at
          // once; while hold is set each waits in eventually, for at most its 10 s limit.
          ++diagnosticsInside;
          if (hold) eventually([this] { return !hold; });
          (void)w.write("diagnostics");
          --diagnosticsInside;
        },
        [this](http::ResponseWriter& w, http::Request& r) {
          if (r.path() != "/stream") {
            (void)w.write("app");
            return;
          }
          (void)w.write("first");
          (void)w.flush();
          while (r.context().wait(20ms) && w.write("more")) (void)w.flush();
          streamEnded = true;
        }));
  }

  // Where the gate keeps the account; the setup test checks that it is absent until a setup
  // succeeds and has mode 0600 afterwards.
  std::string file() const { return dir_.file("state/administrator.json"); }
  const std::string& address() const { return server_->address(); }

  std::string raw(const Req& q) const {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", q.method, q.target, q.host, q.headers);
    // Another cookie precedes the session cookie, so the gate must pick morvane_session out of a
    // list.
    if (!q.cookie.empty()) raw += "Cookie: theme=dark; morvane_session=" + q.cookie + "\r\n";
    // Every method but GET and HEAD sends a JSON content type and a Content-Length, even for an
    // empty body, since the JSON body reader refuses any other content type.
    if (q.method != "GET" && q.method != "HEAD") {
      raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", q.body.size());
    }
    return raw + "\r\n" + q.body;
  }

  // A setup or login derives a key, which takes seconds under the
  // sanitizers on a busy machine: the reply is waited for generously.
  Reply send(const Req& q) {
    // A fresh connection per request, so no request depends on another's connection state.
    http::testing::Client c("tcp", address());
    auto sent = c.send(raw(q));
    EXPECT_TRUE(sent) << sent.error().message();
    // A HEAD reply is read without a body, since its headers describe a body that is never sent.
    auto r = c.read(q.method == "HEAD", 120s);
    EXPECT_TRUE(r) << r.error().message();
    // A failed send or read has already marked the test failed; the empty Reply lets the caller's
    // own checks run on.
    return r ? *r : Reply{};
  }
  Reply get(const std::string& target, const std::string& cookie = "") {
    return send({.target = target, .cookie = cookie});
  }
  Reply post(const std::string& target, const std::string& body, const std::string& cookie = "") {
    return send({.method = "POST", .target = target, .body = body, .cookie = cookie});
  }

  // Sets up or logs in; the session token from the cookie, or "" on failure.
  std::string signIn(const std::string& route, const std::string& user, const std::string& password) {
    Reply r = post(route, nlohmann::json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    std::string cookie = r.header("Set-Cookie");
    // A session token is 64 lowercase hex characters at the start of Set-Cookie; anything else
    // yields "", which callers assert against.
    return std::regex_search(cookie, m, std::regex("^morvane_session=([0-9a-f]{64});")) ? m[1].str() : "";
  }

  std::atomic<bool> hold{false};
  std::atomic<int> diagnosticsInside{0};
  std::atomic<bool> streamEnded{false};

 private:
  TempDir dir_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<ServerThread> server_;
};

// Parsing without exceptions yields a discarded value for a non-JSON body, so comparisons fail
// instead of throwing.
nlohmann::json body(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
std::string errorOf(const Reply& r) {
  auto j = body(r);
  // The fallback quotes the raw body, so a failed comparison shows what the server sent.
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error in " + r.body + ")";
}

// Unlike the route's helper this passes the username through unchanged, so each expected state
// gives its own.
nlohmann::json loginState(bool enabled, bool setupRequired, bool authenticated, const std::string& username) {
  return {{"enabled", enabled},
          {"setupRequired", setupRequired},
          {"authenticated", authenticated},
          {"username", username}};
}

TEST(GateDisabled, EveryRoutePassesAndAccountChangesAreRefused) {
  // With login disabled every path reaches the application, yet the security headers are still
  // added.
  GateServer g(false);
  for (const char* target : {"/api/cameras", "/", "/api/anything/else"}) {
    Reply r = g.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "app") << target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(body(g.get("/api/auth/status")), loginState(false, false, true, ""));

  const std::string credentials = R"({"username":"admin","password":"twelve chars"})";
  for (const char* route : {"/api/auth/login", "/api/auth/setup"}) {
    Reply r = g.post(route, credentials);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(errorOf(r), "Login is disabled for this development instance");
  }
  // These account routes answer 404 when login is disabled, while logout still answers 200.
  for (const char* route : {"/api/auth/password", "/api/auth/logout-others"}) {
    Reply r = g.post(route, "{}");
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(g.post("/api/auth/logout", "").status, 200);
}

TEST(GateLogin, SetupThenLoginWithThePauseAfterAFailure) {
  GateServer g(true);
  EXPECT_EQ(body(g.get("/api/auth/status")), loginState(true, true, false, ""));
  Reply wall = g.get("/api/cameras");
  EXPECT_EQ(wall.status, 401);
  EXPECT_EQ(errorOf(wall), "Sign in to Morvane");
  for (const char* target : {"/", "/app.js", "/app.css", "/healthz", "/terms.html", "/third-party.html"}) {
    EXPECT_EQ(g.get(target).status, 200) << target << " is public";
  }
  EXPECT_EQ(g.send({.method = "HEAD", .target = "/morvane.svg"}).status, 200);
  // Only GET and HEAD of the public files pass before login; a POST to the same path is refused.
  EXPECT_EQ(g.send({.method = "POST", .target = "/"}).status, 401) << "only GET and HEAD are public";

  Reply early = g.post("/api/auth/login", R"({"username":"admin","password":"twelve chars"})");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(errorOf(early), "Create the administrator account first");

  const std::string shortMessage = "Use a username and a password of at least 12 characters (maximum 1024 bytes)";
  // Each body breaks one limit: an 11-character password, a username of spaces that trims to
  // empty, an 81-byte username, a 1025-byte password, and a password of 12 bytes but 11 code
  // points.
  for (const std::string& bad : {
           std::string(R"({"username":"admin","password":"eleven char"})"),
           std::string(R"({"username":"   ","password":"twelve chars"})"),
           R"({"username":")" + std::string(81, 'a') + R"(","password":"twelve chars"})",
           R"({"username":"admin","password":")" + std::string(1025, 'p') + R"("})",
           // Twelve bytes but eleven characters.
           std::string(R"({"username":"admin","password":"élevenchars"})"),
       }) {
    Reply r = g.post("/api/auth/setup", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), shortMessage) << bad;
  }
  // An unknown member is refused too, and after all these refusals no account file exists.
  EXPECT_EQ(g.post("/api/auth/setup", R"({"username":"admin","password":"twelve chars","x":1})").status, 400);
  EXPECT_FALSE(std::filesystem::exists(g.file()));

  // The surrounding spaces are trimmed, so the account is stored and reported as "admin".
  Reply setup = g.post("/api/auth/setup", R"({"username":"  admin ","password":"twelve chars"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(body(setup), loginState(true, false, true, "admin"));
  std::string cookie = setup.header("Set-Cookie");
  // Max-Age 604800 is seven days in seconds, the lifetime the session cookie carries.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("morvane_session=[0-9a-f]{64}; Expires=[A-Z][a-z]{2}, .* GMT; "
                                                  "Max-Age=604800; Path=/; HttpOnly; SameSite=Strict")))
      << cookie;
  // The token follows the 16 characters of "morvane_session=" and is 64 characters long.
  std::string token = cookie.substr(16, 64);
  struct stat st;
  ASSERT_EQ(::stat(g.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(body(g.get("/api/auth/status", token)), loginState(true, false, true, "admin"));
  EXPECT_EQ(g.get("/api/cameras", token).body, "app");

  Reply again = g.post("/api/auth/setup", R"({"username":"other","password":"another password"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "An administrator already exists");

  Reply wrong = g.post("/api/auth/login", R"({"username":"admin","password":"wrong password"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(errorOf(wrong), "Incorrect username or password");
  // The correct password is refused with 429 because the failure just before paused every attempt,
  // not just attempts with the wrong password.
  Reply paused = g.post("/api/auth/login", R"({"username":"admin","password":"twelve chars"})");
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.header("Retry-After"), "2");
  EXPECT_EQ(errorOf(paused), "Please wait a moment before trying again");

  // After the pause: the user name is compared exactly.
  Reply upper;
  // Retries until the pause has passed; "Admin" differs from the stored "admin" only in case and
  // is refused with 401.
  ASSERT_TRUE(eventually([&] {
    upper = g.post("/api/auth/login", R"({"username":"Admin","password":"twelve chars"})");
    return upper.status != 429;
  }));
  EXPECT_EQ(upper.status, 401);

  // The file holds the account: a gate opened on it afterwards accepts the password.
  auto second = Gate::Open(g.file());
  ASSERT_TRUE(second) << second.error().message();
  // This second gate gets no diagnostics handler; only its login is checked.
  ServerThread server((*second)->WrapWithDiagnostics(nullptr, [](http::ResponseWriter& w, http::Request&) {
    (void)w.write("app");
  }));
  const std::string credentials = R"({"username":"admin","password":"twelve chars"})";
  http::testing::Client c("tcp", server.address());
  ASSERT_TRUE(c.send(fmt::format("POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                 "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                 credentials.size(), credentials)));
  auto login = c.read(false, 120s);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
}

TEST(GateLogin, PasswordChangeAndLogoutEndOtherSessions) {
  GateServer g(true);
  // Setup and then a login give two separate sessions, one for the caller and one to be ended.
  std::string a = g.signIn("/api/auth/setup", "admin", kPassword);
  std::string b = g.signIn("/api/auth/login", "admin", kPassword);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_NE(a, b);

  // A request with a bearer header is judged by it alone, cookie or not.
  Reply bearer = g.send({.target = "/api/cameras", .cookie = a, .headers = "Authorization: Bearer nonsense\r\n"});
  EXPECT_EQ(bearer.status, 401);
  EXPECT_EQ(errorOf(bearer), "Invalid, expired or out-of-scope diagnostics token");
  EXPECT_EQ(g.post("/api/development/access", "{}").status, 401) << "the token route needs a session";

  // The current password is correct, so only the new password's strength causes the 400.
  Reply weak = g.post("/api/auth/password", R"({"currentPassword":"twelve chars","newPassword":"short"})", a);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(errorOf(weak), "Use a new password of at least 12 characters (maximum 1024 bytes)");
  // Without a cookie the request is refused before the route reads its body.
  EXPECT_EQ(g.post("/api/auth/password", "{}").status, 401) << "a session is required";

  Reply changed =
      g.post("/api/auth/password", R"({"currentPassword":"twelve chars","newPassword":"a longer password"})", a);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // signedOut counts only session b, while a stays valid.
  EXPECT_EQ(body(changed), (nlohmann::json{{"signedOut", 1}}));
  EXPECT_EQ(g.get("/api/cameras", b).status, 401) << "the other session ended";
  EXPECT_EQ(g.get("/api/cameras", a).status, 200) << "the caller's session stays";
  // No other session remains, so this call ends none.
  EXPECT_EQ(body(g.post("/api/auth/logout-others", "", a)), (nlohmann::json{{"signedOut", 0}}));

  Reply out = g.post("/api/auth/logout", "", a);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(body(out), (nlohmann::json{{"ok", true}}));
  // The clearing cookie has an empty value and Max-Age=0.
  EXPECT_EQ(out.header("Set-Cookie"), "morvane_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(g.get("/api/cameras", a).status, 401);
  EXPECT_EQ(body(g.get("/api/auth/status", a)), loginState(true, false, false, ""));

  // The new password is in the file.
  auto account = readAccount(g.file());
  // Both the read result and the account inside it must be present.
  ASSERT_TRUE(account && *account);
  // Derives again from the stored salt, so the new password is checked against the file itself.
  auto key = deriveKey("a longer password", (*account)->Salt);
  ASSERT_TRUE(key);
  EXPECT_TRUE(sameKey(*key, *decodeKey((*account)->Hash)));
}

TEST(GateLogin, LogoutCutsOffAStreamingResponseOfThatSession) {
  GateServer g(true);
  std::string token = g.signIn("/api/auth/setup", "admin", kPassword);
  ASSERT_FALSE(token.empty());

  http::Client client;
  http::ClientRequest req{.url = "http://" + g.address() + "/stream"};
  req.headers.set("Cookie", "morvane_session=" + token);
  // A 30 s overall timeout makes a stream that never ends fail the test rather than hang it.
  auto stream = client.open(base::Context::background().withTimeout(30s), req);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_EQ((*stream)->status(), 200);
  char buf[256];
  // The first chunk shows the stream is running before the logout.
  ASSERT_TRUE((*stream)->read(buf, sizeof buf));

  EXPECT_EQ(g.post("/api/auth/logout", "", token).status, 200);
  // Reading on gets what was already sent and then the cut, well before a
  // second has passed.
  auto limit = base::Clock::now() + 1s;
  Result<size_t> n;
  // Reads until end of stream, an error, or one second, whichever comes first.
  do {
    n = (*stream)->read(buf, sizeof buf);
  } while (n && *n > 0 && base::Clock::now() < limit);
  EXPECT_FALSE(n && *n > 0) << "the stream was still running a second after the logout";
  // streamEnded shows the handler returned, not only that the connection closed.
  EXPECT_TRUE(eventually([&] { return g.streamEnded.load(); }));
}

TEST(GateOrigin, CrossOriginAndCrossSiteRequestsAreRefusedEvenForPublicFiles) {
  // Login is disabled, so only the origin checks decide, for the public "/" and for an API path
  // alike.
  GateServer g(false);
  struct Case {
    std::string headers;
    int status;
    std::string error;
  } cases[] = {
      {"Origin: http://localhost:8090\r\n", 200, ""},
      {"Origin: http://evil.example:8090\r\n", 403, "Cross-origin requests are not allowed"},
      {"Origin: http://localhost\r\n", 403, "Cross-origin requests are not allowed"},
      {"Origin: https://localhost:8090\r\n", 403, "Cross-origin requests are not allowed"},
      {"Origin: null\r\n", 403, "Cross-origin requests are not allowed"},
      {"Sec-Fetch-Site: same-origin\r\n", 200, ""},
      {"Sec-Fetch-Site: cross-site\r\n", 403, "Cross-site requests are not allowed"},
  };
  for (const Case& c : cases) {
    for (const char* target : {"/", "/api/cameras"}) {
      Reply r = g.send({.target = target, .headers = c.headers, .host = "localhost:8090"});
      EXPECT_EQ(r.status, c.status) << c.headers << target;
      if (c.status == 403) {
        EXPECT_EQ(errorOf(r), c.error) << c.headers;
      }
    }
  }
}

TEST(GateDiagnostics, TokenOpensOnlyTheTwoDocuments) {
  GateServer g(false);
  EXPECT_EQ(body(g.get("/api/development/access")), (nlohmann::json{{"active", false}}));
  // The token route's body must be an empty object; any member is refused.
  EXPECT_EQ(g.post("/api/development/access", R"({"x":1})").status, 400);
  Reply put = g.send({.method = "PUT", .target = "/api/development/access", .body = "{}"});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("Allow"), "GET, POST, DELETE");

  Reply made = g.post("/api/development/access", "{}");
  ASSERT_EQ(made.status, 200);
  auto j = body(made);
  std::string token = j.value("token", "");
  // The token is 64 lowercase hex characters, and expiresAt has whole seconds and a Z suffix.
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << made.body;
  EXPECT_EQ(j["active"], true);
  std::string expires = j.value("expiresAt", "");
  EXPECT_TRUE(std::regex_match(expires, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << expires;
  // GET reports the same expiry but never the token.
  EXPECT_EQ(body(g.get("/api/development/access")), (nlohmann::json{{"active", true}, {"expiresAt", expires}}));

  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/api/diagnostics/status", bearer, 200},
      {"/api/diagnostics/logs?unread=1", bearer, 200},
      {"/api/cameras", bearer, 401},
      {"/api/development/access", bearer, 401},
      {"/", bearer, 401},
      {"/api/diagnostics/status", "Authorization: bearer " + token + "\r\n", 401},
      {"/api/diagnostics/status", "Authorization: Bearer " + token.substr(1) + "0\r\n", 401},
      {"/api/diagnostics/status", "Authorization: Bearer  " + token.substr(1) + "\r\n", 401},
  };
  // Only the two diagnostics documents accept the token, and only as "Bearer", one space and the
  // exact token; every other path or form gets the same refusal.
  for (const Case& c : cases) {
    Reply r = g.send({.target = c.target, .headers = c.headers});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "diagnostics");
    } else {
      EXPECT_EQ(errorOf(r), "Invalid, expired or out-of-scope diagnostics token");
    }
  }

  // A new token replaces the old one; deleting it ends access.
  std::string second = body(g.post("/api/development/access", "{}")).value("token", "");
  // Issuing a second token makes the first fail at once.
  EXPECT_EQ(g.send({.target = "/api/diagnostics/status", .headers = bearer}).status, 401);
  const std::string bearer2 = "Authorization: Bearer " + second + "\r\n";
  EXPECT_EQ(g.send({.target = "/api/diagnostics/status", .headers = bearer2}).status, 200);
  EXPECT_EQ(body(g.send({.method = "DELETE", .target = "/api/development/access"})),
            (nlohmann::json{{"active", false}}));
  // After DELETE even the current token is refused.
  EXPECT_EQ(g.send({.target = "/api/diagnostics/status", .headers = bearer2}).status, 401);
}

TEST(GateDiagnostics, AThirdConcurrentRequestIsBusy) {
  GateServer g(false);
  // hold keeps both diagnostics requests inside the handler, so the third arrives while they still
  // run.
  g.hold = true;
  std::vector<std::unique_ptr<http::testing::Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<http::testing::Client>("tcp", g.address()));
    ASSERT_TRUE(held.back()->send(g.raw({.target = "/api/diagnostics/status"})));
  }
  // The third request is sent only once both requests are inside, so both slots are taken.
  ASSERT_TRUE(eventually([&] { return g.diagnosticsInside == 2; }));
  Reply busy = g.get("/api/diagnostics/logs");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header("Retry-After"), "2");
  EXPECT_EQ(errorOf(busy), "Diagnostics are busy; retry shortly");
  EXPECT_EQ(g.get("/api/cameras").status, 200) << "other requests are not limited";

  g.hold = false;
  // Clearing hold lets both held requests finish with their normal body.
  for (auto& c : held) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "diagnostics");
  }
  // A later request is served, so each finished request released its slot.
  EXPECT_EQ(g.get("/api/diagnostics/status").status, 200) << "the slots were given back";
}

}  // namespace
}  // namespace morvane::auth
