// Camera removal and the recording clean-up routes over a real socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "nvr/storage/storage_testing.h"
#include "nvr/web/front.h"

namespace morvane::nvr {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::errorBody;
using morvane::testing::readFile;
using testing::StorageApi;

constexpr int64_t kDay = 86400000;
const std::string kRemovedEntry =
    "SELECT COUNT(*) FROM activity_logs WHERE event_key='' AND level='info' AND category='Camera' AND "
    "camera_id='cam' AND message='Camera removed. Existing footage kept under its retention settings.'";

// The relay's HTTP API as far as removal needs it: every stream deletion
// succeeds.
class FakeRelay {
 public:
  const std::string& address() const { return server_.address(); }

 private:
  http::testing::ServerThread server_{
      [](http::ResponseWriter& w, http::Request&) { reply(w, 200, json::object()); }};
};

Camera fullCamera() {
  Camera c;
  c.ID = "cam";
  c.Name = "Porch";
  c.URL = "rtsp://admin:secret@cam.local/main";
  c.SubURL = "rtsp://admin:secret@cam.local/sub";
  c.ONVIFDeviceURL = "http://cam.local/onvif/device_service";
  c.ONVIFSourceToken = "src1";
  return c;
}

TEST(RemoveCamera, StopsTheWorkerKeepsFootageAndLogsOnce) {
  FakeRelay relay;
  StorageApi api("", relay.address());
  Camera cam = fullCamera();
  ASSERT_TRUE(api.store().SaveCamera(cam));
  ServiceProbe::putCamera(api.service(), cam);
  // A worker that ends when cancelled, as the real one does.
  Worker worker{ServiceProbe::root(api.service()).withCancel(), base::Context::background().withCancel(),
                std::make_shared<base::Handoff<MotionUpdate>>()};
  std::jthread running([worker] {
    worker.ctx.waitDone();
    worker.done.cancel();
  });
  ServiceProbe::putWorker(api.service(), "cam", worker);
  api.addSegment("footage", {.endAgo = 60000});
  (void)api.service().activity("camera-cam", "warning", "Camera", "cam", "", "Stream interrupted");

  EXPECT_EQ(api.sendJSON("DELETE", "/api/cameras/cam"), json({{"removed", true}}));
  EXPECT_TRUE(worker.done.done());
  EXPECT_FALSE(ServiceProbe::workerOf(api.service(), "cam"));
  auto stored = api.store().Cameras();
  ASSERT_TRUE(stored && stored->size() == 1);
  for (const Camera& c : {(*stored)[0], *api.service().recordingCamera("cam")}) {
    EXPECT_TRUE(c.Removed);
    EXPECT_EQ(c.Name, "Porch");
    EXPECT_EQ(c.URL + c.SubURL + c.ONVIFDeviceURL + c.ONVIFSourceToken, "");
  }
  EXPECT_EQ(readFile(api.data("go2rtc.json")).find("cam.local"), std::string::npos);
  EXPECT_TRUE(api.indexed("footage"));
  EXPECT_EQ(api.count(kRemovedEntry), 1);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM activity_logs WHERE event_key='camera-cam' AND resolved_at>0 AND "
                      "resolution='Camera removed.'"),
            1);

  EXPECT_EQ(api.sendJSON("DELETE", "/api/cameras/cam"), json({{"removed", true}}));
  EXPECT_EQ(api.count(kRemovedEntry), 1);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM activity_logs"), 2);

  auto r = api.send("DELETE", "/api/cameras/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("Camera not found"));
}

TEST(RemoveCamera, UnreachableRelayLeavesItStoppedAndRemovedForARetry) {
  StorageApi api;  // nothing listens at its relay address
  Camera cam = fullCamera();
  ASSERT_TRUE(api.store().SaveCamera(cam));
  ServiceProbe::putCamera(api.service(), cam);

  auto r = api.send("DELETE", "/api/cameras/cam");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("camera stopped; could not disconnect stream relay, retry removal"));
  EXPECT_TRUE(api.service().recordingCamera("cam")->Removed);
  EXPECT_EQ(api.count(kRemovedEntry), 0);
}

TEST(RecordingCleanup, RequestsAreCheckedInOrder) {
  StorageApi api;
  api.putCamera("gone", 8, /*removed=*/true);
  const std::string past = std::to_string(api.now() - 1000);
  struct Case {
    std::string method, query;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 400, "Choose a cutoff date in the past"},
      {"GET", "?before=0", 400, "Choose a cutoff date in the past"},
      {"DELETE", "?before=-5", 400, "Choose a cutoff date in the past"},
      {"GET", "?before=abc", 400, "Choose a cutoff date in the past"},
      {"GET", "?before=1.5", 400, "Choose a cutoff date in the past"},
      {"DELETE", "?before=" + std::to_string(api.now() + kDay), 400, "Choose a cutoff date in the past"},
      {"GET", "?before=0&camera=nope", 400, "Choose a cutoff date in the past"},
      {"GET", "?before=" + past + "&camera=nope", 404, "Camera not found"},
      {"DELETE", "?before=" + past + "&camera=nope", 404, "Camera not found"},
  };
  for (const Case& c : cases) {
    auto r = api.send(c.method, "/api/recordings/cleanup" + c.query);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.method << " " << c.query;
  }
  EXPECT_EQ(api.sendJSON("GET", "/api/recordings/cleanup?before=" + past + "&camera=gone"),
            json({{"count", 0}, {"bytes", 0}, {"duration", 0}, {"protectedCount", 0}, {"protectedBytes", 0}}));
}

TEST(RecordingCleanup, PreviewAndDeletionSkipProtectedFootage) {
  StorageApi api;
  api.putCamera("cam");
  api.putCamera("other");
  api.addSegment("plain", {.endAgo = 3 * kDay, .length = 4000, .size = 100});
  api.addSegment("flagged", {.endAgo = 3 * kDay + 10000, .size = 20, .isProtected = true});
  api.addSegment("held", {.endAgo = 3 * kDay + 20000, .size = 3});
  api.protect("hold", "cam", 3 * kDay + 21000, 3 * kDay + 20500, api.now() + kDay);
  api.addSegment("lapsed", {.endAgo = 3 * kDay + 30000, .length = 2000, .size = 1000});
  api.protect("old-hold", "cam", 3 * kDay + 31000, 3 * kDay + 30500, api.now() - 1);
  api.addSegment("buffer", {.endAgo = 3 * kDay + 40000, .retained = false, .reason = "buffer"});
  api.addSegment("recent", {.endAgo = 60000});
  api.addSegment("theirs", {.camera = "other", .endAgo = 3 * kDay, .size = 5});
  const std::string target = "/api/recordings/cleanup?before=" + std::to_string(api.now() - kDay) + "&camera=cam";

  EXPECT_EQ(api.sendJSON("GET", target),
            json({{"count", 2}, {"bytes", 1100}, {"duration", 6000}, {"protectedCount", 2}, {"protectedBytes", 23}}));
  EXPECT_EQ(api.sendJSON("DELETE", target), json({{"deletedCount", 2}, {"deletedBytes", 1100}, {"remaining", false}}));
  for (const char* id : {"plain", "lapsed"}) EXPECT_FALSE(api.indexed(id)) << id;
  for (const char* id : {"flagged", "held", "buffer", "recent", "theirs"}) EXPECT_TRUE(api.indexed(id)) << id;
}

TEST(RecordingCleanup, ThreeHundredRecordingsTakeThreeRequests) {
  StorageApi api;
  api.putCamera("cam");
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(api.addSegment(fmt::format("r{:03d}", i), {.endAgo = 2 * kDay - i * 4000, .size = 10}));
  }
  const std::string target = "/api/recordings/cleanup?before=" + std::to_string(api.now() - kDay);
  // HEAD is answered by the preview route and deletes nothing.
  EXPECT_EQ(api.send("HEAD", target).status, 200);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM segments"), 300);

  EXPECT_EQ(api.sendJSON("DELETE", target), json({{"deletedCount", 128}, {"deletedBytes", 1280}, {"remaining", true}}));
  // Oldest end first.
  EXPECT_FALSE(api.indexed("r127"));
  EXPECT_FALSE(fs::exists(paths[127]));
  EXPECT_TRUE(api.indexed("r128"));
  EXPECT_EQ(api.sendJSON("DELETE", target), json({{"deletedCount", 128}, {"deletedBytes", 1280}, {"remaining", true}}));
  EXPECT_EQ(api.sendJSON("DELETE", target), json({{"deletedCount", 44}, {"deletedBytes", 440}, {"remaining", false}}));
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM segments"), 0);
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM file_gc"), 0);
}

// A queued cold-storage file is left to collector runs that include cold
// files, and even those leave it while its disk is not mounted.
TEST(RecordingCleanup, QueuedColdFilesGoOnlyWhileTheirDiskIsMounted) {
  StorageApi api;
  morvane::testing::TempDir cold;
  ASSERT_TRUE(base::makeDirs(cold.file("recordings/cam")));
  const std::string path = cold.file("recordings/cam/hour.mkv");
  testing::writeFile(path, "archive");
  for (const char* sql : {"INSERT INTO file_gc VALUES(?)", "INSERT INTO cold_gc VALUES(?)",
                          "INSERT INTO artifacts VALUES(?,NULL,5,1)"}) {
    testing::mustExec(api.store(), sql, path);
  }
  const std::string target = "/api/recordings/cleanup?before=" + std::to_string(api.now() - 1000);
  const json nothing = {{"deletedCount", 0}, {"deletedBytes", 0}, {"remaining", false}};

  api.service().maintenance();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(api.sendJSON("DELETE", target), nothing);
  EXPECT_TRUE(fs::exists(path));  // no marker: not the cold disk

  testing::writeFile(cold.file(".morvane-store"), "0123456789abcdef01234567");
  EXPECT_EQ(api.sendJSON("DELETE", target), nothing);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(api.count("SELECT COUNT(*) FROM cold_gc") + api.count("SELECT COUNT(*) FROM file_gc") +
                api.count("SELECT COUNT(*) FROM artifacts"),
            0);
}

}  // namespace
}  // namespace morvane::nvr
