// The recorder's HTTP front over real sockets: the host guard and security
// headers, static files, the activity routes and the relay proxy, with a
// small stand-in relay that reports what reached it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using http::testing::Reply;
using http::testing::ServerThread;
using nvr::testing::mustExec;
using nvr::testing::queryInt;
using testing::ServiceFixture;

struct Req {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string headers;  // extra header lines, each ending in \r\n
  std::string host = "localhost";
};

class Front {
 public:
  explicit Front(const std::string& relay = "")
      : svc_([&](Options& o) {
          o.AllowedHosts = {"nvr.example"};
          if (!relay.empty()) o.RelayHTTP = relay;
        }) {
    std::filesystem::create_directories(svc_.dir().file("web/assets"));
    morvane::testing::writeFile(svc_.dir().file("web/index.html"), "<h1>index</h1>");
    morvane::testing::writeFile(svc_.dir().file("web/app.js"), "let app;");
    server_ = std::make_unique<ServerThread>(svc_->Handler());
  }

  Service& service() { return *svc_; }

  Reply send(const Req& q) {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", q.method, q.target, q.host, q.headers);
    if (q.method != "GET") {
      raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", q.body.size());
    }
    raw += "\r\n" + q.body;
    auto r = http::testing::roundTrip(server_->network(), server_->address(), raw, q.method == "HEAD");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Reply{};
  }
  Reply get(const std::string& target) { return send({.target = target}); }

  nlohmann::json json(const Req& q) {
    Reply r = send(q);
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
    return j;
  }

 private:
  ServiceFixture svc_;
  std::unique_ptr<ServerThread> server_;
};

void expectSecurityHeaders(const Reply& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
}

TEST(FrontGuard, HostsAreCheckedAndEveryAnswerCarriesSecurityHeaders) {
  Front f;
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"LOCALHOST:8090", 200}, {"127.0.0.1", 200},    {"[::1]:8090", 200},   {"[::1]", 403},
      {"::1", 200},            {"nvr.example", 200},  {"NVR.Example.:80", 200}, {"cam.nvr.example", 403},
      {"example", 403},        {"", 403},
  };
  for (const Case& c : cases) {
    Reply r = f.send({.target = "/api/logs", .host = c.host});
    EXPECT_EQ(r.status, c.status) << c.host;
    expectSecurityHeaders(r);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"Host not allowed; configure MORVANE_ALLOWED_HOSTS for NAS access"})" "\n");
    }
  }
  for (const char* target : {"/", "/missing.js", "/relay/api/nothing", "/healthz"}) {
    expectSecurityHeaders(f.get(target));
  }
}

TEST(FrontStatic, ServesWebFilesWithoutFallback) {
  Front f;
  Reply index = f.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>index</h1>");
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  Reply js = f.send({.target = "/app.js", .headers = "Range: bytes=4-\r\n"});
  EXPECT_EQ(js.status, 206);
  EXPECT_EQ(js.body, "app;");
  for (const char* missing : {"/api/no-such-route", "/cameras/1", "/assets/"}) {
    EXPECT_EQ(f.get(missing).status, 404) << missing;
  }
}

TEST(FrontHealth, StartingUntilTheRelayAnswers) {
  Front f;
  Reply r = f.get("/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"Starting\"}\n");
}

// ---- activity routes ----

class ActivityRoutes : public ::testing::Test {
 protected:
  void add(int n, const std::string& level, const std::string& camera = "", const std::string& segment = "") {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.service().activity("", level, "Test", camera, segment, "m"));
  }
  int64_t count(const std::string& where) {
    return queryInt(f.service().database(), "SELECT COUNT(*) FROM activity_logs WHERE " + where);
  }
  nlohmann::json put(const std::string& target, const std::string& body) {
    return f.json({.method = "PUT", .target = target, .body = body});
  }

  Front f;
};

TEST_F(ActivityRoutes, ListPagesNewestFirstWithFilters) {
  Camera cam;
  cam.ID = "cam1";
  cam.Name = "Porch";
  ServiceProbe::putCamera(f.service(), cam);
  Segment seg;
  seg.ID = "seg1";
  seg.CameraID = "cam1";
  seg.Path = "/x";
  ASSERT_TRUE(f.service().database().AddSegment(seg));
  add(1, "warning", "cam1", "seg1");
  add(50, "info");

  auto page = f.json({.target = "/api/logs"});
  ASSERT_EQ(page["items"].size(), 50u);
  EXPECT_TRUE(page["hasMore"]);
  EXPECT_EQ(page["unread"], 1);
  EXPECT_GT(page["observedAt"].get<int64_t>(), 0);
  EXPECT_EQ(page["items"][0]["id"], 51);
  const int64_t last = page["items"][49]["id"];
  auto rest = f.json({.target = "/api/logs?before=" + std::to_string(last)});
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest["hasMore"]);
  EXPECT_EQ(rest["items"][0]["id"], 1);
  // Entry 1 is the warning: its keys in order, its camera's name, its segment.
  Reply one = f.get("/api/logs?before=2");
  EXPECT_NE(one.body.find(R"({"id":1,"created":)"), std::string::npos) << one.body;
  EXPECT_NE(one.body.find(R"(,"occurrences":1,"level":"warning","category":"Test","message":"m","cameraId":"cam1",)"
                          R"("cameraName":"Porch","segmentId":"seg1","readAt":0,"archivedAt":0,"resolvedAt":0,)"
                          R"("resolution":"","hasOriginal":true}],"hasMore":false,"unread":1,"observedAt":)"),
            std::string::npos)
      << one.body;

  EXPECT_EQ(f.json({.target = "/api/logs?unread=1"})["items"].size(), 1u);
  EXPECT_EQ(f.json({.target = "/api/logs?unread=true"})["items"].size(), 50u);
  EXPECT_EQ(f.json({.target = "/api/logs?archived=1"})["items"].size(), 0u);
  for (const char* bad : {"0", "x", "", "-3"}) {
    Reply r = f.get(std::string("/api/logs?before=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"Invalid log cursor\"}\n");
  }
}

TEST_F(ActivityRoutes, MarkReadOneOrThroughAnId) {
  add(3, "warning");
  const int64_t now = unixMillis();
  const std::string seen = std::to_string(now);

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } refusals[] = {
      {"PUT", "/api/logs/1/read", R"({"read":true,"observedAt":)" + std::to_string(now + 3600000) + "}", 400,
       "Refresh logs before marking them read"},
      {"PUT", "/api/logs/1/read", R"({"read":true})", 400, "Refresh logs before marking them read"},
      {"PUT", "/api/logs/x/read", R"({"read":true,"observedAt":)" + seen + "}", 400, "Invalid log entry"},
      {"PUT", "/api/logs/0/read", R"({"read":true,"observedAt":)" + seen + "}", 400, "Invalid log entry"},
      {"POST", "/api/logs/read", R"({"read":false,"through":3,"observedAt":)" + seen + "}", 400,
       "Choose which logs to mark read"},
      {"POST", "/api/logs/read", R"({"read":true,"observedAt":)" + seen + "}", 400, "Choose which logs to mark read"},
      {"POST", "/api/logs/read", R"({"read":true,"extra":1})", 400, "Invalid request body"},
  };
  for (const Case& c : refusals) {
    Reply r = f.send({.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }

  EXPECT_EQ(put("/api/logs/2/read", R"({"read":true,"observedAt":)" + seen + "}"), (nlohmann::json{{"unread", 2}}));
  EXPECT_EQ(put("/api/logs/2/read", R"({"read":false,"observedAt":)" + seen + "}"), (nlohmann::json{{"unread", 3}}));
  // An entry created after the list was loaded is not marked unseen.
  mustExec(f.service().database(), "UPDATE activity_logs SET created=? WHERE id=3", now + 1000);
  auto marked = f.json({.method = "POST", .target = "/api/logs/read",
                        .body = R"({"read":true,"through":3,"observedAt":)" + seen + "}"});
  EXPECT_EQ(marked, (nlohmann::json{{"unread", 1}}));
  EXPECT_EQ(count("read_at>0"), 2);
  EXPECT_EQ(count("id=3 AND read_at=0"), 1);
}

TEST_F(ActivityRoutes, ArchiveAndRestore) {
  add(2, "error");
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } refusals[] = {
      {"/api/logs/x/archive", "not json at all", 400, "Invalid log entry"},  // id checked before the body
      {"/api/logs/1/archive", "{}", 400, "Choose archive or restore"},
      {"/api/logs/1/archive", R"({"archived":null})", 400, "Choose archive or restore"},
      {"/api/logs/99/archive", R"({"archived":true})", 404, "Log entry not found"},
  };
  for (const Case& c : refusals) {
    Reply r = f.send({.method = "PUT", .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
  }

  EXPECT_EQ(put("/api/logs/1/archive", R"({"archived":true})"), (nlohmann::json{{"unread", 1}}));
  EXPECT_EQ(count("id=1 AND archived_at>0 AND read_at>0"), 1);
  EXPECT_EQ(f.json({.target = "/api/logs?archived=1"})["items"].size(), 1u);
  EXPECT_EQ(put("/api/logs/1/archive", R"({"archived":false})"), (nlohmann::json{{"unread", 1}}));
  EXPECT_EQ(count("id=1 AND archived_at=0 AND read_at>0"), 1) << "restoring keeps the entry read";
}

TEST_F(ActivityRoutes, DatabaseFailuresAreReported) {
  add(1, "error");
  ASSERT_TRUE(f.service().database().Close());
  const std::string seen = std::to_string(unixMillis());
  struct Case {
    std::string method, target, body, error;
  } cases[] = {
      {"GET", "/api/logs", "", "Could not load logs"},
      {"PUT", "/api/logs/1/read", R"({"read":true,"observedAt":)" + seen + "}", "Could not update log"},
      {"POST", "/api/logs/read", R"({"read":true,"through":1,"observedAt":)" + seen + "}", "Could not update logs"},
      {"PUT", "/api/logs/1/archive", R"({"archived":true})", "Could not update archived log"},
  };
  for (const Case& c : cases) {
    Reply r = f.send({.method = c.method, .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
  }
}

// ---- relay proxy ----

// A stand-in for the relay's HTTP API that answers with what reached it.
class EchoRelay {
 public:
  EchoRelay() {
    router_.handle("GET /api", [](http::ResponseWriter& w, http::Request&) { auth::JSON(w, 200, nlohmann::json::object()); });
    router_.handle("/", [](http::ResponseWriter& w, http::Request& r) {
      auth::JSON(w, 200, nlohmann::json{{"target", r.target()}, {"origin", r.header("Origin")}});
    });
    server_ = std::make_unique<ServerThread>(router_);
  }
  const std::string& address() const { return server_->address(); }

 private:
  http::Router router_;
  std::unique_ptr<ServerThread> server_;
};

void addCameras(Service& s) {
  Camera cam;
  cam.ID = "cam";
  ServiceProbe::putCamera(s, cam);
  Camera gone;
  gone.ID = "gone";
  gone.Removed = true;
  ServiceProbe::putCamera(s, gone);
}

TEST(RelayProxy, RefusesEverythingButTheViewerPaths) {
  Front f;  // no relay listening
  addCameras(f.service());
  const std::string notFound = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/relay/api/stream.mp4?src=cam", 404, notFound},
      {"HEAD", "/relay/api/stream.mp4?src=cam", 404, ""},
      {"GET", "/relay/api/streams", 404, notFound},
      {"GET", "/relay/", 404, notFound},
      {"GET", "/relay/api/stream.mp4?src=gone", 404, notFound},
      {"GET", "/relay/api/stream.mp4?src=cam_sub", 404, notFound},
      {"GET", "/relay/api/stream.mp4?src=other", 404, notFound},
      {"GET", "/relay/api/ws", 404, notFound},
      {"GET", "/relay/api/hls/segment.ts?id=abcdefg", 404, notFound},
      {"GET", "/relay/api/hls/segment.ts?id=abcdefghi", 404, notFound},
      {"GET", "/relay/api/hls/segment.ts?id=abcd-fgh", 404, notFound},
      {"GET", "/relay/api/stream.mp4?src=cam", 502, R"({"error":"Stream relay reconnecting"})" "\n"},
      {"GET", "/relay/api/hls/playlist.m3u8?id=Abcdef12", 502, R"({"error":"Stream relay reconnecting"})" "\n"},
  };
  for (const Case& c : cases) {
    Reply r = f.send({.method = c.method, .target = c.target});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  const std::string compat = "/relay/api/stream.mp4?src=cam_compat";
  ServiceProbe::setBlocked(f.service(), "storage full");
  EXPECT_EQ(f.get(compat).body, R"({"error":"Compatibility paused while storage is full"})" "\n");
  ServiceProbe::setBlocked(f.service(), "");
  {
    auto held = ServiceProbe::conversions(f.service()).tryTake();
    ASSERT_TRUE(held);
    Reply busy = f.get(compat);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"error":"One compatibility conversion is already running"})" "\n");
  }
  EXPECT_EQ(f.get(compat).status, 502);
  EXPECT_TRUE(ServiceProbe::conversions(f.service()).tryTake()) << "the slot is released after the response";
}

TEST(RelayProxy, ForwardsRebuiltQueriesWithoutOrigin) {
  EchoRelay relay;
  Front f(relay.address());
  addCameras(f.service());
  EXPECT_EQ(f.json({.target = "/healthz"}), (nlohmann::json{{"ok", true}}));
  struct Case {
    std::string target, upstream;
  } cases[] = {
      {"/relay/api/stream.mp4?src=cam&token=x&src=gone", "/api/stream.mp4?src=cam"},
      {"/relay/api/ws?src=cam_compat", "/api/ws?src=cam_compat"},
      {"/relay/api/stream.m3u8?src=%63am", "/api/stream.m3u8?src=cam"},
      {"/relay/video-rtc.js?v=2", "/video-rtc.js"},
      {"/relay/api/hls/segment.m4s?id=AbCd1234&n=0007&x=1", "/api/hls/segment.m4s?id=AbCd1234&n=7"},
      {"/relay/api/hls/init.mp4?id=AbCd1234&n=4294967296", "/api/hls/init.mp4?id=AbCd1234"},
  };
  // A same-origin Origin passes the gate; the proxy still never forwards it.
  for (const Case& c : cases) {
    auto j = f.json({.target = c.target, .headers = "Origin: http://localhost\r\n"});
    EXPECT_EQ(j["target"], c.upstream) << c.target;
    EXPECT_EQ(j["origin"], "");
  }
}

}  // namespace
}  // namespace morvane::nvr
