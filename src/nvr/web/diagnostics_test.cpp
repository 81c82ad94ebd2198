// The diagnostics documents through the recorder's whole front over real
// sockets: redaction of camera credentials, exact numbers, the motion
// history's window rules, and the gate in front of it all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using http::testing::Reply;
using http::testing::ServerThread;
using nvr::testing::mustExec;
using testing::ServiceFixture;

// The password holds a blank and a "/", so its plain, query-escaped and
// path-escaped forms all differ.
const std::string kMain = "rtsp://admin:p%20a%2Fss@cam.local:554/main";
const std::string kPasswordForms[] = {"p a/ss", "p+a%2Fss", "p%20a%2Fss", "admin:p"};

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    Camera cam;
    cam.ID = "cam1";
    cam.Name = "Porch";
    cam.URL = kMain;
    cam.SubURL = "rtsp://admin:p%20a%2Fss@cam.local:554/sub";
    cam.ONVIFDeviceURL = "http://admin:p%20a%2Fss@cam.local/onvif/device_service";
    ServiceProbe::putCamera(*svc, cam);
    Camera gone;
    gone.ID = "gone";
    gone.Removed = true;
    gone.URL = "rtsp://old:0ld%20secret@cam.local/x";
    ServiceProbe::putCamera(*svc, gone);
    server = std::make_unique<ServerThread>(svc->Handler());
  }

  Reply get(const std::string& target) {
    auto r = http::testing::roundTrip("tcp", server->address(), http::testing::get(target));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Reply{};
  }
  nlohmann::json json(const std::string& target) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json history(const std::string& query) {
    return json("/api/diagnostics/status?motionCamera=" + query)["recorder"]["motionHistory"];
  }
  void notify(int64_t received, const std::string& camera = "cam1") {
    mustExec(svc->database(),
             "INSERT INTO camera_motion_notifications(camera_id,source,operation,active,camera_time,received) "
             "VALUES(?,'onvif','Changed',1,'2024-05-01T10:00:00Z',?)",
             camera, received);
  }

  ServiceFixture svc;
  std::unique_ptr<ServerThread> server;
};

TEST_F(Diagnostics, CameraCredentialsNeverLeaveInEitherDocument) {
  svc->status("cam1", [](nvr::Status& s) {
    s.Message = "ffmpeg: " + kMain + ": 401 Unauthorized";
  });
  // Entries stored with the address or a form of the password in them, as
  // an older build or a tool's message might have left them.
  for (const std::string& message : {
           "could not open " + kMain,
           std::string("camera refused password p a/ss"),
           std::string("GET /auth?user=admin&pw=p+a%2Fss failed"),
           std::string("path /p%20a%2Fss/ not found"),
       }) {
    mustExec(svc->database(),
             "INSERT INTO activity_logs(event_key,created,last_seen,level,category,message,camera_id,segment_id) "
             "VALUES('',1,1,'warning','Camera',?,'cam1','')",
             message);
  }

  Reply status = get("/api/diagnostics/status?motionCamera=cam1");
  Reply logs = get("/api/diagnostics/logs");
  ASSERT_EQ(status.status, 200);
  ASSERT_EQ(logs.status, 200);
  for (const Reply* doc : {&status, &logs}) {
    for (const std::string& form : kPasswordForms) {
      EXPECT_EQ(doc->body.find(form), std::string::npos) << form << " in " << doc->body;
    }
    EXPECT_EQ(doc->body.find("rtsp://"), std::string::npos) << doc->body;
    EXPECT_EQ(doc->body.find("0ld"), std::string::npos) << "a removed camera's password";
  }
  auto cameras = nlohmann::json::parse(status.body)["recorder"]["cameras"];
  ASSERT_EQ(cameras.size(), 1u) << "removed cameras are not listed";
  EXPECT_FALSE(cameras[0].contains("onvifDeviceUrl"));
  EXPECT_EQ(cameras[0]["status"]["message"], "ffmpeg: [URL redacted] 401 Unauthorized");

  auto items = nlohmann::json::parse(logs.body)["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3]["message"], "could not open [URL redacted]");
  EXPECT_EQ(items[2]["message"], "camera refused password [redacted]");
  EXPECT_EQ(items[1]["message"], "GET /auth?user=[redacted]&pw=[redacted] failed");
  EXPECT_EQ(items[0]["message"], "path /[redacted]/ not found");
}

TEST_F(Diagnostics, StatusDocumentShapeAndExactNumbers) {
  const int64_t big = 9007199254740993;  // 2^53 + 1, which a double cannot hold
  mustExec(svc->database(),
           "INSERT INTO activity_logs(event_key,created,last_seen,level,category,message,camera_id,segment_id) "
           "VALUES('',?,?,'info','Recorder','m','','')",
           big, big);
  Reply logs = get("/api/diagnostics/logs?unread=1");
  EXPECT_NE(logs.body.find(R"("items":[])"), std::string::npos) << "the list's filters apply: " << logs.body;
  logs = get("/api/diagnostics/logs");
  EXPECT_NE(logs.body.find(fmt::format(R"("created":{},"lastSeen":{},)", big, big)), std::string::npos) << logs.body;
  Reply cursor = get("/api/diagnostics/logs?before=0");
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(cursor.body, "{\"error\":\"Invalid log cursor\"}\n");

  auto doc = json("/api/diagnostics/status");
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["recorderAvailable"], true);
  EXPECT_TRUE(doc["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(doc["runtime"]["os"], "linux");
  EXPECT_GE(doc["runtime"]["tasks"].get<int>(), 2) << "the test's own server threads are running";
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["recorder"].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {
      "archiveError", "archiveStorage", "backgroundBusy", "cameras",   "coldBytes",    "conversions",
      "freeBytes",    "hotBytes",       "liveBuffer",     "relayReady", "remuxes",     "retention",
      "retentionUsage", "retentionUsageStatus", "storageBlocked", "storageBytes", "synthetic", "tiering",
      "tieringRunning", "unreadLogs", "workers",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want) << "no motionHistory unless asked for";
  EXPECT_EQ(doc["recorder"]["tiering"].size(), 5u);
  EXPECT_FALSE(doc["recorder"]["tiering"].contains("path"));
  EXPECT_EQ(doc["recorder"]["unreadLogs"], 0);
  EXPECT_EQ(doc["recorder"]["retention"]["days"], 7);
}

TEST_F(Diagnostics, MotionHistoryWindowAndLimit) {
  const int64_t now = unixMillis();
  notify(now - 3 * 86400000LL);  // the oldest stored, outside the default window
  for (int i = 0; i < 3; ++i) notify(now - 1000 * (3 - i));
  notify(now - 1000, "other");

  auto h = history("cam1");
  EXPECT_EQ(h["cameraId"], "cam1");
  EXPECT_EQ(h["journalLimit"], 1000);
  EXPECT_EQ(h["oldestAvailableReceived"], now - 3 * 86400000LL);
  EXPECT_EQ(h["to"].get<int64_t>() - h["from"].get<int64_t>(), 86400000);
  ASSERT_EQ(h["notifications"].size(), 3u);
  EXPECT_EQ(h["notifications"][0]["received"], now - 3000);
  EXPECT_EQ(h["notifications"][0]["operation"], "Changed");
  EXPECT_EQ(h["notifications"][0]["active"], true);
  EXPECT_EQ(h["notifications"][0]["cameraTime"], "2024-05-01T10:00:00Z");
  EXPECT_LT(h["notifications"][0]["id"], h["notifications"][1]["id"]);

  auto week = history(fmt::format("cam1&from={}&to={}", now - 4 * 86400000LL, now));
  EXPECT_EQ(week["notifications"].size(), 4u);
  EXPECT_EQ(history("gone")["notifications"].size(), 0u) << "removed cameras are known";

  const std::string tooLong = "Choose a motion-history window of at most seven days";
  struct Case {
    std::string query, error;
  } cases[] = {
      {"nobody", "Camera not found"},
      {fmt::format("cam1&from={}&to={}", now, now - 1000), tooLong},
      {fmt::format("cam1&from={}&to={}", now - 8 * 86400000LL, now), tooLong},
      {"cam1&from=0", "Choose a valid motion-history window"},
      {"cam1&to=soon", "Choose a valid motion-history window"},
      {"cam1&from=", "Choose a valid motion-history window"},
  };
  for (const Case& c : cases) {
    auto bad = history(c.query);
    EXPECT_EQ(bad["error"], c.error) << c.query;
    EXPECT_FALSE(bad.contains("notifications")) << c.query;
  }

  // At most 1000 entries, oldest id first.
  mustExec(svc->database(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1200) "
           "INSERT INTO camera_motion_notifications(camera_id,source,operation,active,camera_time,received) "
           "SELECT 'cam1','onvif','Changed',0,'',? FROM n",
           now - 500);
  auto full = history("cam1")["notifications"];
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full[0]["received"], now - 3000);
}

TEST(DiagnosticsGate, LoginRequiredGuardsTheFrontAndABadAdministratorFileStopsTheStart) {
  ServiceFixture svc([](Options& o) { o.RequireLogin = true; });
  ServerThread server(svc->Handler());
  auto send = [&](const std::string& target) {
    auto r = http::testing::roundTrip("tcp", server.address(), http::testing::get(target));
    EXPECT_TRUE(r);
    return r ? *r : Reply{};
  };
  EXPECT_EQ(send("/api/logs").status, 401);
  EXPECT_EQ(send("/api/diagnostics/status").status, 401);
  EXPECT_EQ(nlohmann::json::parse(send("/api/auth/status").body)["setupRequired"], true);
  EXPECT_EQ(send("/healthz").status, 503) << "public, and answered by the router";

  struct Case {
    std::string account, error;
  } cases[] = {
      {R"({"username":"admin","salt":"%s","hash":"%s","iterations":100000})",
       "invalid administrator file; restore its backup"},
      {R"({"username":"admin","salt":"000102030405060708090a0b0c0d0e0f","hash":"%s","iterations":600000})",
       "invalid administrator credential"},
  };
  for (const Case& c : cases) {
    morvane::testing::TempDir dir;
    std::filesystem::create_directories(dir.file("data"));
    std::string text = c.account;
    const std::string hex(64, 'a');
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, hex);
    morvane::testing::writeFile(dir.file("data/administrator.json"), text);
    Options opt;
    opt.Data = dir.file("data");
    opt.RequireLogin = true;
    auto s = Service::New(base::Context::background(), opt);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
}  // namespace morvane::nvr
