// The camera API of the real recorder, run with our relay and ffmpeg against
// a fake IP camera: creating a camera probes it through the recorder's relay
// and starts recording; changes restart the camera's worker only when its
// streams change; a camera that goes away is retried with back-off under one
// open activity entry until it returns.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "support/fake_camera.h"
#include "support/nvr_process.h"
#include "support/stream_watcher.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::FakeCamera;
using testing::NvrProcess;
using testing::StreamWatcher;

const std::string kUnavailable = "stream unavailable: check the RTSP URL, camera power and LAN connection";

std::string errorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// The recorder with a client for its API and its relay's.
class Recorder {
 public:
  Recorder() { EXPECT_EQ(nvr_.waitForStart(), "ready") << nvr_.log(); }

  NvrProcess& process() { return nvr_; }

  http::ClientResponse send(const std::string& method, const std::string& target, const json& body = nullptr) {
    return nvr_.send(method, target, body);
  }
  json getJSON(const std::string& target) {
    auto r = send("GET", target);
    return json::parse(r.body, nullptr, false);
  }

  // The camera's view in GET /api/cameras; null when it is not listed.
  json view(const std::string& id) {
    for (const json& v : getJSON("/api/cameras")) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }
  json status(const std::string& id) {
    json v = view(id);
    return v.is_object() ? v["status"] : json::object();
  }
  bool recording(const std::string& id) {
    json s = status(id);
    return s.value("state", "") == "recording" && s.value("recorderPid", 0) > 0;
  }

  // The stream table of the relay configuration the recorder wrote.
  json relayStreams() {
    json config = json::parse(testing::readFile(nvr_.data() + "/go2rtc.json"), nullptr, false);
    return config.is_object() ? config["streams"] : json();
  }
  // The streams the running relay serves now.
  json liveStreams() {
    auto r = client_.get(base::Context::background().withTimeout(5s), "http://" + nvr_.relayHTTP() + "/api/streams");
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // The camera's activity entries, newest first.
  std::vector<json> cameraEntries(const std::string& id) {
    std::vector<json> out;
    json logs = getJSON("/api/logs");
    for (const json& e : logs["items"]) {
      if (e["cameraId"] == id && e["category"] == "Camera") out.push_back(e);
    }
    return out;
  }

  // Creates a camera and waits until it records; its id.
  std::string create(const json& body) {
    auto r = send("POST", "/api/cameras", body);
    EXPECT_EQ(r.status, 201) << r.body;
    std::string id = json::parse(r.body, nullptr, false).value("id", "");
    EXPECT_TRUE(eventually(60s, [&] { return recording(id); })) << status(id) << nvr_.log();
    return id;
  }

 private:
  NvrProcess nvr_;
  http::Client client_;
};

bool anyProbeStream(const std::set<std::string>& names) {
  for (const std::string& n : names) {
    if (n.ends_with("_probe")) return true;
  }
  return false;
}

TEST(NvrCameraAPI, CreatingACameraProbesItThroughTheRelaySavesItAndRecords) {
  FakeCamera camera({{"main", testing::testPattern({.audio = true})}, {"sound", testing::audioOnly()}});
  ASSERT_TRUE(camera.ok());
  Recorder nvr;

  struct Refusal {
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"name", ""}, {"url", camera.url("main")}}, 400, "camera name must contain 1–80 characters"},
      {{{"name", "Porch"}, {"url", "rtsp://"}}, 400, "enter a valid rtsp:// or rtsps:// URL"},
      {{{"name", "Porch"}, {"url", "rtsp://127.0.0.1:" + std::to_string(testing::freePort()) + "/x"}}, 422,
       kUnavailable},
      {{{"name", "Porch"}, {"url", camera.url("sound")}}, 422, "stream contains no video"},
  };
  for (const Refusal& r : refusals) {
    auto reply = nvr.send("POST", "/api/cameras", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.body, errorBody(r.error)) << r.body;
  }
  EXPECT_EQ(nvr.getJSON("/api/cameras"), json::array());

  StreamWatcher watcher([&nvr] { return nvr.liveStreams(); });
  auto reply = nvr.send("POST", "/api/cameras", {{"name", "Porch"}, {"url", camera.url("main")}, {"id", "mine"}});
  std::set<std::string> seen = watcher.stop();
  ASSERT_EQ(reply.status, 201) << reply.body;
  json created = json::parse(reply.body);
  const std::string id = created["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_FALSE(created.contains("url"));
  EXPECT_EQ(reply.body.find(camera.rtspAddress()), std::string::npos) << reply.body;
  // The creation defaults, with the probed format.
  json want = {{"id", id},
               {"name", "Porch"},
               {"mode", "continuous"},
               {"audio", true},
               {"motion", true},
               {"motionEngine", "difference"},
               {"motionMinArea", 0.15},
               {"motionConfirm", 2},
               {"sensitivity", 60},
               {"zones", std::vector<bool>(48, true)},
               {"pre", 8},
               {"post", 12},
               {"videoCodec", "h264"},
               {"audioCodec", "aac"},
               {"width", 320},
               {"height", 240}};
  EXPECT_EQ(created, want);

  // The probe read the camera through a temporary relay stream, gone now;
  // the camera's own streams are registered and written to the configuration.
  EXPECT_TRUE(seen.contains(id + "_probe"));
  json live = nvr.liveStreams();
  EXPECT_FALSE(live.contains(id + "_probe")) << live;
  EXPECT_TRUE(live.contains(id)) << live;
  EXPECT_EQ(nvr.relayStreams()[id], camera.url("main"));
  EXPECT_EQ(nvr.relayStreams()[id + "_compat"], "ffmpeg:" + id + "#video=h264#audio=aac");

  ASSERT_TRUE(eventually(60s, [&] { return nvr.recording(id); })) << nvr.status(id) << nvr.process().log();
  ASSERT_TRUE(eventually(30s, [&] { return !nvr.getJSON("/api/cameras/" + id + "/recordings").empty(); }))
      << nvr.process().log();
  json segment = nvr.getJSON("/api/cameras/" + id + "/recordings")[0];
  EXPECT_EQ(segment["cameraId"], id);
  EXPECT_EQ(nvr.getJSON("/api/recordings/" + segment["id"].get<std::string>()), segment);
}

TEST(NvrCameraAPI, OnlyStreamChangesRestartTheWorker) {
  FakeCamera camera({{"main", testing::testPattern({.audio = true})},
                     {"other", testing::testPattern({.width = 352, .height = 288, .audio = true})},
                     {"sub", testing::testPattern({.width = 160, .height = 120})}});
  ASSERT_TRUE(camera.ok());
  Recorder nvr;
  const std::string id = nvr.create({{"name", "Porch"}, {"url", camera.url("main")}});
  ASSERT_FALSE(id.empty());
  const int firstPID = nvr.status(id)["recorderPid"];

  // Settings that leave the streams alone keep the recorder process; a
  // change without "url" keeps the stored address and probes nothing.
  for (const json& body : {json{{"name", "Porch door"}}, json{{"sensitivity", 85}}}) {
    StreamWatcher watcher([&nvr] { return nvr.liveStreams(); });
    auto r = nvr.send("PUT", "/api/cameras/" + id, body);
    EXPECT_FALSE(anyProbeStream(watcher.stop())) << body;
    ASSERT_EQ(r.status, 200) << body << r.body;
    EXPECT_FALSE(json::parse(r.body).contains("url"));
    EXPECT_EQ(nvr.status(id)["recorderPid"], firstPID) << body;
  }
  json view = nvr.view(id);
  EXPECT_EQ(view["name"], "Porch door");
  EXPECT_EQ(view["sensitivity"], 85);
  EXPECT_EQ(nvr.relayStreams()[id], camera.url("main"));
  EXPECT_TRUE(nvr.recording(id));
  EXPECT_EQ(nvr.status(id)["recorderPid"], firstPID);

  // A change of address, second stream, mode or audio restarts the worker
  // with a new recorder process and rewrites the relay configuration.
  struct Change {
    json body;
    std::function<void(const json& streams, const json& view)> check;
  } changes[] = {
      {{{"url", camera.url("other")}},
       [&](const json& streams, const json& v) {
         EXPECT_EQ(streams[id], camera.url("other"));
         EXPECT_EQ(v["width"], 352);  // probed again
       }},
      {{{"subUrl", camera.url("sub")}},
       [&](const json& streams, const json& v) {
         EXPECT_EQ(streams[id + "_sub"], camera.url("sub"));
         EXPECT_EQ(v["hasSub"], true);
       }},
      {{{"audio", false}}, [&](const json&, const json& v) { EXPECT_EQ(v["audio"], false); }},
      {{{"mode", "motion"}}, [&](const json&, const json& v) { EXPECT_EQ(v["effectiveMode"], "motion"); }},
  };
  int pid = firstPID;
  for (const Change& c : changes) {
    auto r = nvr.send("PUT", "/api/cameras/" + id, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    EXPECT_TRUE(eventually(60s, [&] {
      json s = nvr.status(id);
      return s.value("recorderPid", 0) > 0 && s["recorderPid"] != pid &&
             (s["state"] == "recording" || s["state"] == "buffering");
    })) << c.body << nvr.status(id);
    pid = nvr.status(id)["recorderPid"];
    c.check(nvr.relayStreams(), nvr.view(id));
  }

  // A new address that cannot be read is refused and changes nothing.
  auto r = nvr.send("PUT", "/api/cameras/" + id,
                    {{"url", "rtsp://127.0.0.1:" + std::to_string(testing::freePort()) + "/x"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, errorBody(kUnavailable));
  EXPECT_EQ(nvr.relayStreams()[id], camera.url("other"));
  EXPECT_EQ(nvr.status(id)["recorderPid"], pid);
}

TEST(NvrCameraAPI, ALostCameraIsRetriedUnderOneActivityEntryUntilItReturns) {
  FakeCamera camera({{"main", testing::testPattern()}});
  ASSERT_TRUE(camera.ok());
  Recorder nvr;
  const std::string id = nvr.create({{"name", "Porch"}, {"url", camera.url("main")}});
  ASSERT_FALSE(id.empty());

  camera.stop();
  ASSERT_TRUE(eventually(60s, [&] { return nvr.status(id)["state"] == "reconnecting"; })) << nvr.status(id);
  EXPECT_EQ(nvr.status(id)["message"], "Stream interrupted; reconnecting automatically");
  // Each failed attempt adds an occurrence to the one open entry.
  ASSERT_TRUE(eventually(60s, [&] {
    auto entries = nvr.cameraEntries(id);
    return entries.size() == 1 && entries[0]["occurrences"] >= 2;
  })) << nvr.getJSON("/api/logs");
  json entry = nvr.cameraEntries(id)[0];
  EXPECT_EQ(entry["level"], "warning");
  EXPECT_EQ(entry["resolvedAt"], 0);
  EXPECT_EQ(entry["message"], "Stream interrupted; reconnecting automatically");

  ASSERT_TRUE(camera.start());
  ASSERT_TRUE(eventually(90s, [&] { return nvr.recording(id); })) << nvr.status(id);
  ASSERT_TRUE(eventually(10s, [&] {
    auto entries = nvr.cameraEntries(id);
    return entries.size() == 1 && entries[0]["resolvedAt"] > 0;
  })) << json(nvr.cameraEntries(id));
  EXPECT_EQ(nvr.cameraEntries(id)[0]["resolution"], "Camera stream recovered.");
}

}  // namespace
}  // namespace morvane
