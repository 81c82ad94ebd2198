// The service object without its relay: construction, status changes and
// their activity entries, camera views, derived-file reconciliation and the
// relay configuration file.
#include "nvr/core/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"

#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using testing::ServiceFixture;
using nvr::testing::queryInt;
using nvr::testing::queryText;

Camera camera(const std::string& id, const std::string& url, const std::string& sub = "") {
  Camera c;
  c.ID = id;
  c.Name = "Camera " + id;
  c.URL = url;
  c.SubURL = sub;
  return c;
}

// Allowed hosts are trimmed, lowercased and stripped of a trailing dot, so " NVR.Example." becomes
// "nvr.example"; empty entries stay in the list but match no request; matching is exact and
// ignores case, so a subdomain of an allowed name is refused.
TEST(ServiceNew, NormalisesAllowedHostsAndRefusesOthers) {
  ServiceFixture ok([](Options& o) { o.AllowedHosts = {" NVR.Example.", "", "10.0.0.2", "fe80::1"}; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->options().AllowedHosts, (std::vector<std::string>{"nvr.example", "", "10.0.0.2", "fe80::1"}));
  EXPECT_TRUE(ok->allowedHost("nvr.EXAMPLE"));
  EXPECT_FALSE(ok->allowedHost("cam.nvr.example"));
  EXPECT_FALSE(ok->allowedHost(""));

  // Each case is one refused form: a port, a scheme, a wildcard, a bracketed IPv6 literal, a
  // leading hyphen, an empty label and an underscore. Every one must make construction fail with
  // the same message.
  for (const char* bad : {"nvr.example:8080", "http://nvr.example", "*.example", "[::1]", "-a.example",
                          "a..example", "under_score.example"}) {
    SCOPED_TRACE(bad);
    morvane::testing::TempDir dir;
    Options o;
    o.Data = dir.file("data");
    o.AllowedHosts = {bad};
    auto s = Service::New(base::Context::background(), o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "allowed hosts must be exact hostnames or IP addresses, without ports, URLs or wildcards");
  }
}

// Blank relay addresses fall back to loopback defaults on ports 1984, 8554 and 8555. The data path
// is made absolute, and the root and each subdirectory must exist with owner-only 0700
// permissions.
TEST(ServiceNew, LaysOutPrivateDirectoriesAndDefaultsRelayAddresses) {
  ServiceFixture s([](Options& o) { o.RelayHTTP = o.RelayRTSP = o.RelayWebRTC = ""; });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->options().RelayHTTP, "127.0.0.1:1984");
  EXPECT_EQ(s->options().RelayRTSP, "127.0.0.1:8554");
  EXPECT_EQ(s->options().RelayWebRTC, "127.0.0.1:8555");
  EXPECT_TRUE(std::filesystem::path(s->options().Data).is_absolute());
  // The empty name checks the data root itself.
  for (const char* sub : {"", "recordings", "buffer", "cache", "thumbnails", "live"}) {
    struct stat st;
    ASSERT_EQ(::stat(s.data(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

// The demo camera's URL is built from the configured RTSP relay address. It is seeded only when
// the cameras table is empty, so a user's removal survives a restart.
TEST(ServiceNew, SyntheticDemoCameraIsSeededOnlyIntoAnEmptyDatabase) {
  morvane::testing::TempDir dir;
  Options o;
  o.Data = dir.file("data");
  o.RelayRTSP = "127.0.0.1:18554";
  o.Synthetic = true;
  {
    auto s = Service::New(base::Context::background(), o);
    ASSERT_TRUE(s) << s.error().message();
    auto demo = (*s)->recordingCamera("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->Name, "Studio · synthetic");
    EXPECT_EQ(demo->URL, "rtsp://127.0.0.1:18554/synthetic");
    EXPECT_EQ(demo->Mode, "continuous");
    EXPECT_EQ(demo->Width, 640);
    EXPECT_EQ(demo->Height, 360);
    EXPECT_EQ(demo->Zones.size(), 48u);
    // The user deletes it; the row stays as a removed camera.
    demo->Removed = true;
    ASSERT_TRUE((*s)->database().SaveCamera(*demo));
    (*s)->Close();
  }
  // This second construction reuses the same data directory, so the table already holds the
  // removed demo row. Exactly one row afterwards shows that nothing was reseeded.
  auto again = Service::New(base::Context::background(), o);
  ASSERT_TRUE(again);
  auto demo = (*again)->recordingCamera("demo");
  ASSERT_TRUE(demo);
  EXPECT_TRUE(demo->Removed);
  EXPECT_EQ(queryInt((*again)->database(), "SELECT COUNT(*) FROM cameras"), 1);
  (*again)->Close();
}

// Three reconnect attempts fold into a single activity row keyed "camera-cam1". That row counts 3
// occurrences and carries the level and message of the last attempt.
TEST(ServiceStatus, RepeatedOutageIsOneEntryUntilRecovery) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  ServiceProbe::putCamera(*s, camera("cam1", "rtsp://cam/1"));
  for (int i = 1; i <= 3; ++i) {
    s->status("cam1", [i](nvr::Status& st) {
      st.State = "reconnecting";
      st.Message = "attempt " + std::to_string(i);
    });
    // Going back to "starting" between attempts does not close the outage, so the next reconnect
    // is counted on the same entry instead of opening a new one.
    s->status("cam1", [](nvr::Status& st) { st.State = "starting"; });
  }
  Store& db = s->database();
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 1);
  EXPECT_EQ(queryInt(db, "SELECT occurrences FROM activity_logs WHERE event_key='camera-cam1'"), 3);
  EXPECT_EQ(queryText(db, "SELECT level||'/'||category||'/'||camera_id||'/'||message FROM activity_logs"),
            "warning/Camera/cam1/attempt 3");

  // Reaching "recording" resolves the open entry with a recovery note.
  s->status("cam1", [](nvr::Status& st) { st.State = "recording"; });
  EXPECT_EQ(queryText(db, "SELECT resolution FROM activity_logs WHERE event_key='camera-cam1'"),
            "Camera stream recovered.");
  // After that recovery, an error opens a second entry, and "disabled" resolves it with its own
  // note, giving two rows in all.
  s->status("cam1", [](nvr::Status& st) { st.State = "error"; });
  s->status("cam1", [](nvr::Status& st) { st.State = "disabled"; });
  EXPECT_EQ(queryText(db, "SELECT resolution FROM activity_logs ORDER BY id DESC LIMIT 1"),
            "Recording was disabled for this camera.");
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 2);
}

// A status change for a removed camera leaves its stored status blank and writes no activity
// entry.
TEST(ServiceStatus, RemovedCameraIsIgnored) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Camera gone = camera("gone", "rtsp://cam/gone");
  gone.Removed = true;
  ServiceProbe::putCamera(*s, gone);
  s->status("gone", [](nvr::Status& st) { st.State = "error"; });
  EXPECT_EQ(ServiceProbe::statusOf(*s, "gone").State, "");
  EXPECT_EQ(queryInt(s->database(), "SELECT COUNT(*) FROM activity_logs"), 0);
}

// Views hide both stream addresses, credentials included, while HasSub still reports whether a sub
// stream exists. Removed cameras appear only when cameraViews is passed true, which is why the
// counts are 2 and 3.
TEST(ServiceViews, HideAddressesAndShowAQuietFallbackAsUnavailable) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  ServiceProbe::putCamera(*s, camera("a", "rtsp://u:p@cam/a", "rtsp://u:p@cam/a2"));
  Camera b = camera("b", "rtsp://cam/b");
  b.ScheduleID = "missing";
  b.Mode = "motion";
  ServiceProbe::putCamera(*s, b);
  Camera gone = camera("gone", "rtsp://cam/gone");
  gone.Removed = true;
  ServiceProbe::putCamera(*s, gone);
  int64_t now = unixMillis();
  s->status("a", [now](nvr::Status& st) {
    st.MotionFallbackState = "analyzing";
    // A last frame 4000 ms old counts as stale, whereas b's frame stamped "now" does not.
    st.MotionFallbackLastFrame = now - 4000;
  });
  s->status("b", [now](nvr::Status& st) {
    st.MotionFallbackState = "analyzing";
    st.MotionFallbackLastFrame = now;
  });

  auto views = s->cameraViews(false);
  ASSERT_EQ(views.size(), 2u);
  std::map<std::string, CameraView> byID;
  for (auto& v : views) byID[v.ID] = v;
  EXPECT_EQ(byID["a"].URL, "");
  EXPECT_EQ(byID["a"].SubURL, "");
  EXPECT_TRUE(byID["a"].HasSub);
  EXPECT_EQ(byID["a"].Status.MotionFallbackState, "unavailable");
  // The "unavailable" state exists only in the view; the stored status still says "analyzing".
  EXPECT_EQ(ServiceProbe::statusOf(*s, "a").MotionFallbackState, "analyzing");
  EXPECT_EQ(byID["b"].Status.MotionFallbackState, "analyzing");
  EXPECT_FALSE(byID["b"].HasSub);
  // b asks for motion mode, but its schedule ID matches nothing, and the test expects that to mean
  // continuous recording.
  EXPECT_EQ(byID["b"].EffectiveMode, "continuous") << "a missing schedule records continuously";
  EXPECT_EQ(s->cameraViews(true).size(), 3u);
}

// A busy shell loop stands in for a camera's motion decoder through MotionPID. No detector process
// is set, so the detector share stays 0 and the total equals the decode share.
TEST(ServiceCPU, MeasuresTheMotionProcessesOfEachCamera) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  ServiceProbe::putCamera(*s, camera("cam1", "rtsp://cam/1"));
  auto run = base::Context::background().withCancel();
  auto busy = base::command(run, "sh", {"-c", "while :; do :; done"}).start();
  ASSERT_TRUE(busy) << busy.error().message();
  const int pid = busy->pid();
  s->status("cam1", [pid](nvr::Status& st) { st.MotionPID = pid; });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  nvr::Status st;
  // Measurement is retried until a nonzero decode figure appears or 10 s pass, so the test does
  // not depend on one sample catching CPU time.
  do {
    s->measureCPU();
    st = ServiceProbe::statusOf(*s, "cam1");
  } while (st.MotionDecodeCPU == 0 && std::chrono::steady_clock::now() < until);
  // The shell was started under run's context; cancelling it and then waiting stops the loop
  // before the assertions run.
  run.cancel();
  (void)busy->wait();
  EXPECT_GT(st.MotionDecodeCPU, 0);
  EXPECT_EQ(st.MotionDetectorCPU, 0);
  EXPECT_EQ(st.MotionCPU, st.MotionDecodeCPU);
}

// Reconciliation records untracked files that belong to an existing segment. It deletes files
// whose segment is gone, deletes interrupted ".tmp" writes, keeps rows already recorded and leaves
// directories alone.
TEST(ServiceArtifacts, ReconcileKeepsFilesOfExistingSegmentsOnly) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Segment seg;
  seg.ID = "seg1";
  seg.CameraID = "cam1";
  seg.Path = s.data("recordings/seg1.mkv");
  seg.Start = 1000;
  seg.End = 5000;
  seg.Mode = "continuous";
  ASSERT_TRUE(s->database().AddSegment(seg));
  ASSERT_TRUE(s->database().Artifact(s.data("thumbnails/seg1.jpg"), "seg1", 3));

  // Every file holds 5 bytes, so the recorded size can be checked as "seg1/5".
  auto put = [&](const std::string& name) { morvane::testing::writeFile(s.data(name), "12345"); };
  put("cache/seg1-compat.mp4");   // a converted copy nobody recorded
  put("cache/gone-compat.mp4");   // its segment was deleted
  put("cache/seg1.mp4.tmp");      // an interrupted write
  put("thumbnails/seg1.jpg");     // already recorded
  put("thumbnails/other.jpg");    // no such segment
  // A directory whose name looks like a converted copy must survive untouched.
  std::filesystem::create_directory(s.data("cache/dir.mp4"));

  s->reconcileArtifacts();
  auto exists = [&](const std::string& name) { return std::filesystem::exists(s.data(name)); };
  EXPECT_TRUE(exists("cache/seg1-compat.mp4"));
  EXPECT_FALSE(exists("cache/gone-compat.mp4"));
  EXPECT_FALSE(exists("cache/seg1.mp4.tmp"));
  EXPECT_TRUE(exists("thumbnails/seg1.jpg"));
  EXPECT_FALSE(exists("thumbnails/other.jpg"));
  EXPECT_TRUE(exists("cache/dir.mp4"));
  EXPECT_EQ(queryText(s->database(), "SELECT segment_id||'/'||size FROM artifacts WHERE path=?",
                      s.data("cache/seg1-compat.mp4")),
            "seg1/5");
  // The two rows are the thumbnail recorded up front and the converted copy added during
  // reconciliation.
  EXPECT_EQ(queryInt(s->database(), "SELECT COUNT(*) FROM artifacts"), 2);
}

// The relay file takes its listen addresses from the options and writes keys in sorted order. With
// no cameras its streams object is empty. It is written with mode 0600 and leaves no ".tmp" file
// behind.
TEST(RelayConfig, FileListsStreamsOfCurrentCamerasInKeyOrder) {
  ServiceFixture s([](Options& o) {
    o.RelayHTTP = "127.0.0.1:1";
    o.RelayRTSP = "127.0.0.1:2";
    o.RelayWebRTC = "127.0.0.1:3";
  });
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->writeRelayConfig());
  const std::string path = s.data("go2rtc.json");
  EXPECT_EQ(morvane::testing::readFile(path),
            R"({"api":{"listen":"127.0.0.1:1","origin":""},)"
            R"("ffmpeg":{"aac":"-codec:a aac -ac 1 -ar 16000 -b:a 32k",)"
            R"("h264":"-codec:v libx264 -g 30 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -threads 1"},)"
            R"("log":{"level":"error"},"rtsp":{"listen":"127.0.0.1:2"},"streams":{},)"
            R"("webrtc":{"candidates":["127.0.0.1:3"],"listen":"127.0.0.1:3"}})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Once cameras exist, each non-removed camera gets its main stream, a "_sub" stream only when
  // SubURL is set, and a "_compat" stream that re-encodes the main stream to H.264 and AAC.
  // Removed camera c is left out.
  ServiceProbe::putCamera(*s, camera("a", "rtsp://cam/a", "rtsp://cam/a-sub"));
  ServiceProbe::putCamera(*s, camera("b", "rtsp://cam/b"));
  Camera gone = camera("c", "rtsp://cam/c");
  gone.Removed = true;
  ServiceProbe::putCamera(*s, gone);
  ASSERT_TRUE(s->writeRelayConfig());
  auto doc = nlohmann::json::parse(morvane::testing::readFile(path));
  EXPECT_EQ(doc["streams"], (nlohmann::json{{"a", "rtsp://cam/a"},
                                            {"a_sub", "rtsp://cam/a-sub"},
                                            {"a_compat", "ffmpeg:a#video=h264#audio=aac"},
                                            {"b", "rtsp://cam/b"},
                                            {"b_compat", "ffmpeg:b#video=h264#audio=aac"}}));
}

// The clip path is wrapped in double quotes inside the exec command. A quote in the path reaches
// the command as backslash-quote, so after JSON parsing the expected text holds \"quote\".
TEST(RelayConfig, SyntheticSourceQuotesTheClipPath) {
  ServiceFixture s([](Options& o) {
    o.Synthetic = true;
    // Appending to Data puts a double quote inside the directory name itself.
    o.Data += "/with \"quote\"";
  });
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->writeRelayConfig());
  auto doc = nlohmann::json::parse(morvane::testing::readFile(s->options().Data + "/go2rtc.json"));
  EXPECT_EQ(doc["streams"]["synthetic"],
            "exec:ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i \"" + s.dir().path() +
                "/data/with \\\"quote\\\"/synthetic.mp4\" -c copy -f mpegts -");
  // The seeded demo camera also gets its compatibility stream alongside the synthetic source.
  EXPECT_EQ(doc["streams"]["demo_compat"], "ffmpeg:demo#video=h264#audio=aac");
}

}  // namespace
}  // namespace morvane::nvr
