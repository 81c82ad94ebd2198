// The camera, recording and settings routes over a real socket, against a
// service whose relay does not answer: everything up to the stream probe,
// the index lists, protection, downloads, stills, retention and the status
// summary. Probes that read real streams are in the probe tests.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <functional>

#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using http::testing::Reply;
using http::testing::ServerThread;
using nlohmann::json;
using nvr::testing::mustExec;
using nvr::testing::queryInt;
using nvr::testing::queryText;
using testing::ServiceFixture;

constexpr int64_t kT0 = 1700000000000;  // a fixed moment for index rows
const std::string kNotFoundText = "404 page not found\n";

std::string errorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// The service's HTTP front on a real socket. No relay answers at its
// address and no motion helper exists unless tweak says otherwise.
class Api {
 public:
  explicit Api(const std::function<void(Options&)>& tweak = {})
      : svc_([&](Options& o) {
          o.MotionBinary = "/nonexistent/morvane-motion";
          if (tweak) tweak(o);
        }),
        server_(svc_->Handler()) {}

  Service& service() { return *svc_; }
  Store& store() { return svc_->database(); }
  std::string data(const std::string& name) const { return svc_.data(name); }

  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& extraHeaders = "") {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}", method, target, extraHeaders);
    if (method != "GET") {
      if (extraHeaders.find("Content-Type") == std::string::npos) raw += "Content-Type: application/json\r\n";
      raw += fmt::format("Content-Length: {}\r\n", body.size());
    }
    raw += "\r\n" + body;
    auto r = http::testing::roundTrip(server_.network(), server_.address(), raw);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Reply{};
  }
  Reply get(const std::string& target, const std::string& extraHeaders = "") {
    return send("GET", target, "", extraHeaders);
  }
  json getJSON(const std::string& target) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A camera both stored and in the service's map.
  void putCamera(const Camera& c) {
    ASSERT_TRUE(store().SaveCamera(c));
    ServiceProbe::putCamera(service(), c);
  }
  void addSegment(const std::string& id, const std::string& camera, int64_t start, int64_t end, bool retained,
                  const std::string& path = "/nowhere") {
    Segment s;
    s.ID = id;
    s.CameraID = camera;
    s.Path = path;
    s.Start = start;
    s.End = end;
    s.Size = 1000;
    s.Retained = retained;
    s.RetentionReason = retained ? "continuous" : "buffer";
    ASSERT_TRUE(store().AddSegment(s));
  }

 private:
  ServiceFixture svc_;
  ServerThread server_;
};

Camera camera(const std::string& id, const std::string& url = "rtsp://cam.local/main") {
  Camera c;
  c.ID = id;
  c.Name = "Camera " + id;
  c.URL = url;
  return c;
}

// ---- cameras ----

TEST(CameraCreate, RefusalsCarryTheExactStatusAndMessage) {
  Api api;
  const std::string valid = R"("name":"Porch","url":"rtsp://cam.local/main")";
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string contentType = "application/json";
  } cases[] = {
      {"{" + valid + "}", 415, "JSON required", "text/plain"},
      {"{" + valid + R"(,"status":{}})", 400, "Invalid request body"},
      {R"({"name":1})", 400, "Invalid request body"},
      {"{" + valid + "} {}", 400, "Unexpected trailing content"},
      {"{}", 400, "camera name must contain 1–80 characters"},
      {R"({"name":"   ","url":"rtsp://cam.local/main"})", 400, "camera name must contain 1–80 characters"},
      {R"({"name":"Porch"})", 400, "enter a valid rtsp:// or rtsps:// URL"},
      {R"({"name":"Porch","url":"http://cam.local/main"})", 400, "enter a valid rtsp:// or rtsps:// URL"},
      {"{" + valid + R"(,"mode":"sometimes"})", 400, "invalid recording mode"},
      {"{" + valid + R"(,"motionEngine":"magic"})", 400, "unknown motion detector"},
      {"{" + valid + R"(,"mode":"motion","motion":false})", 400,
       "motion-only recording requires motion detection"},
      {"{" + valid + R"(,"zones":[true]})", 400, "invalid motion settings"},
      // Valid configurations that the probe refuses before reading a stream.
      {"{" + valid + R"(,"scheduleId":"nope"})", 422, "schedule not found"},
      {"{" + valid + R"(,"motionEngine":"knn"})", 422,
       "OpenCV detectors are unavailable; install the motion helper and restart Morvane"},
      {"{" + valid + "}", 422, "relay unavailable"},
  };
  for (const Case& c : cases) {
    Reply r = api.send("POST", "/api/cameras", c.body, "Content-Type: " + c.contentType + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  EXPECT_EQ(api.getJSON("/api/cameras?includeRemoved=true"), json::array());
  EXPECT_EQ(queryInt(api.store(), "SELECT COUNT(*) FROM cameras"), 0);
}

TEST(CameraChange, RefusalsLeaveTheStoredCameraAlone) {
  Api api;
  api.putCamera(camera("cam1"));
  Camera gone = camera("gone");
  gone.Removed = true;
  api.putCamera(gone);
  const std::string before = queryText(api.store(), "SELECT config FROM cameras WHERE id='cam1'");

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/cameras/nothere", R"({"name":"x"})", 404, "Camera not found"},
      {"PUT", "/api/cameras/gone", R"({"name":"x"})", 404, "Camera not found"},
      {"POST", "/api/cameras/nothere/probe", "", 404, "Camera not found"},
      {"POST", "/api/cameras/gone/probe", "", 404, "Camera not found"},
      {"PUT", "/api/cameras/cam1", R"({"name":"x","hasSub":true})", 400, "Invalid request body"},
      {"PUT", "/api/cameras/cam1", R"({"mode":"sometimes"})", 400, "invalid recording mode"},
      // A new address is probed first: here its temporary relay stream
      // cannot even be registered.
      {"PUT", "/api/cameras/cam1", R"({"url":"rtsp://other.local/main"})", 422, "relay unavailable"},
      // A saved camera is probed through its own relay stream, nothing is
      // registered; with no relay the read fails.
      {"POST", "/api/cameras/cam1/probe", "", 422,
       "stream unavailable: check the RTSP URL, camera power and LAN connection"},
  };
  for (const Case& c : cases) {
    Reply r = api.send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(queryText(api.store(), "SELECT config FROM cameras WHERE id='cam1'"), before);
  EXPECT_EQ(api.service().recordingCamera("cam1")->URL, "rtsp://cam.local/main");
}

TEST(CameraList, RemovedCamerasOnlyForTrueAndNoAddresses) {
  Api api;
  Camera a = camera("a", "rtsp://admin:secret@cam.local/main");
  a.SubURL = "rtsp://admin:secret@cam.local/sub";
  api.putCamera(a);
  Camera b = camera("b");
  b.Removed = true;
  api.putCamera(b);

  struct Case {
    std::string query;
    size_t cameras;
  } cases[] = {{"", 1}, {"?includeRemoved=1", 1}, {"?includeRemoved=TRUE", 1}, {"?includeRemoved=true", 2}};
  for (const Case& c : cases) {
    Reply r = api.get("/api/cameras" + c.query);
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    json list = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << r.body;
    EXPECT_EQ(list.size(), c.cameras) << c.query;
    for (const json& view : list) {
      EXPECT_FALSE(view.contains("url"));
      EXPECT_FALSE(view.contains("subUrl"));
      EXPECT_EQ(view["hasSub"], view["id"] == "a");
      EXPECT_EQ(view["effectiveMode"], "continuous");
      EXPECT_TRUE(view["status"].is_object());
    }
  }
}

// ---- recordings ----

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    api.addSegment("s1", "cam1", kT0, kT0 + 4000, true);
    api.addSegment("s2", "cam1", kT0 + 4000, kT0 + 8000, true);
    api.addSegment("s3", "cam1", kT0 + 8000, kT0 + 12000, false);
    mustExec(api.store(), "INSERT INTO events VALUES('e1','cam1',?,?,0.5)", kT0 + 1000, kT0 + 2000);
    mustExec(api.store(), "INSERT INTO event_segments VALUES('e1','s1')");
  }
  std::string range() const { return fmt::format("?from={}&to={}", kT0 - 1000, kT0 + 20000); }

  Api api;
};

TEST_F(Recordings, ListsOverTheRequestedRange) {
  struct Case {
    std::string route;
    json want;
  } cases[] = {
      {"recordings",
       json::parse(R"([{"id":"s2","cameraId":"cam1","start":1700000004000,"end":1700000008000,"size":1000,)"
                   R"("protected":false,"retained":true},)"
                   R"({"id":"s1","cameraId":"cam1","start":1700000000000,"end":1700000004000,"size":1000,)"
                   R"("protected":false,"retained":true}])")},
      {"timeline",
       json::parse(R"([{"id":"s1","start":1700000000000,"end":1700000004000,"protected":false,"motion":true},)"
                   R"({"id":"s2","start":1700000004000,"end":1700000008000,"protected":false,"motion":false}])")},
      {"recording-periods",
       json::parse(R"([{"segmentId":"s1","start":1700000000000,"end":1700000008000,"size":2000}])")},
      {"events",
       json::parse(R"([{"id":"e1","cameraId":"cam1","start":1700000001000,"end":1700000002000,"score":0.5,)"
                   R"("segmentId":"s1"}])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api.getJSON("/api/cameras/cam1/" + c.route + range()), c.want) << c.route;
    // An unknown camera is not an error, just an empty list; so is a range
    // that holds nothing (the default: the last 24 hours).
    EXPECT_EQ(api.getJSON("/api/cameras/other/" + c.route + range()), json::array()) << c.route;
    EXPECT_EQ(api.getJSON("/api/cameras/cam1/" + c.route), json::array()) << c.route;
  }
}

TEST_F(Recordings, DatabaseFailuresGiveEachRouteItsMessage) {
  ASSERT_TRUE(api.store().Close());
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/cameras/cam1/recordings", "", 500, "Could not read recordings"},
      {"GET", "/api/cameras/cam1/timeline", "", 500, "Could not read timeline"},
      {"GET", "/api/cameras/cam1/recording-periods", "", 500, "Could not read recording periods"},
      {"GET", "/api/cameras/cam1/events", "", 500, "Could not read events"},
      {"GET", "/api/recordings/s1", "", 404, "Recording not found"},
      {"GET", "/api/recordings/s1/original", "", 404, "Recording not found"},
      {"PUT", "/api/recordings/s1/protection", R"({"protected":true})", 500, "Could not update protection"},
      {"PUT", "/api/retention", R"({"days":7,"maxGB":20,"allowDeletion":true})", 500, "Could not save retention"},
  };
  for (const Case& c : cases) {
    Reply r = api.send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.target;
  }
}

TEST_F(Recordings, OneSegmentAndItsProtection) {
  EXPECT_EQ(api.get("/api/recordings/s3").body,
            R"({"id":"s3","cameraId":"cam1","start":1700000008000,"end":1700000012000,"size":1000,)"
            R"("protected":false,"retained":false})"
            "\n");
  Reply missing = api.get("/api/recordings/nothere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("Recording not found"));

  struct Case {
    std::string id, body;
    int status;
    std::string reply;
    int64_t isProtected = 0;
  } cases[] = {
      {"nothere", R"({"protected":true})", 404, errorBody("Recording not found")},
      {"s1", R"({"protected":"yes"})", 400, errorBody("Invalid request body")},
      {"s1", R"({"protected":true})", 200, "{\"protected\":true}\n", 1},
      // Unprotecting still marks the segment kept.
      {"s3", R"({"protected":false})", 200, "{\"protected\":false}\n", 0},
  };
  for (const Case& c : cases) {
    Reply r = api.send("PUT", "/api/recordings/" + c.id + "/protection", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.id << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(queryInt(api.store(), "SELECT protected FROM segments WHERE id=?", c.id), c.isProtected);
      EXPECT_EQ(queryInt(api.store(), "SELECT retained FROM segments WHERE id=?", c.id), 1);
    }
  }
}

TEST_F(Recordings, OriginalDownload) {
  const std::string file = api.data("recordings/cam1-0001.mkv");
  morvane::testing::writeFile(file, "0123456789");
  api.addSegment("s4", "cam1", kT0 + 12000, kT0 + 16000, true, file);

  Reply whole = api.get("/api/recordings/s4/original");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"cam1-0001.mkv\"");
  EXPECT_EQ(whole.header("Content-Type"), "video/x-matroska");
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  Reply part = api.get("/api/recordings/s4/original", "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");

  Reply gone = api.get("/api/recordings/s1/original");  // its file does not exist
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, errorBody("Recording unavailable"));
  EXPECT_EQ(api.get("/api/recordings/nothere/original").body, errorBody("Recording not found"));
}

TEST_F(Recordings, ThumbnailIdsAndMissingStills) {
  morvane::testing::writeFile(api.data("thumbnails/s1.jpg"), "JPEG s1");
  struct Case {
    std::string id;
    bool blocked;
    int status;
    std::string body;
  } cases[] = {
      {"s1", false, 200, "JPEG s1"},
      {"s1", true, 200, "JPEG s1"},  // an existing still is served even while storage is full
      {"S1", false, 404, kNotFoundText},
      {"s1.jpg", false, 404, kNotFoundText},
      {std::string(81, 'a'), false, 404, kNotFoundText},
      {"nothere", false, 404, kNotFoundText},
      {"s2", false, 404, kNotFoundText},  // no still could be rendered for it
      {"s2", true, 503, errorBody("Thumbnails paused while storage is full")},
  };
  for (const Case& c : cases) {
    ServiceProbe::setBlocked(api.service(), c.blocked ? "storage is full" : "");
    Reply r = api.get("/api/recordings/" + c.id + "/thumbnail");
    EXPECT_EQ(r.status, c.status) << c.id << " blocked=" << c.blocked;
    EXPECT_EQ(r.body, c.body) << c.id << " blocked=" << c.blocked;
  }
  EXPECT_EQ(api.get("/api/recordings/s1/thumbnail").header("Content-Type"), "image/jpeg");
}

TEST_F(Recordings, PreviewIsTheNewestRegisteredStillOfAKeptSegment) {
  const std::string thumbs = api.data("thumbnails");
  for (const char* id : {"s1", "s2", "s3"}) {
    morvane::testing::writeFile(thumbs + "/" + id + ".jpg", std::string("JPEG ") + id);
  }
  // s2 is newer than s1 but its registered path is not its still's; s3 is
  // newer still but not kept.
  ASSERT_TRUE(api.store().Artifact(thumbs + "/s1.jpg", "s1", 7));
  ASSERT_TRUE(api.store().Artifact(thumbs + "/../thumbnails/s2.jpg", "s2", 7));
  ASSERT_TRUE(api.store().Artifact(thumbs + "/s3.jpg", "s3", 7));

  Reply r = api.get("/api/cameras/cam1/preview.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "JPEG s1");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  Reply none = api.get("/api/cameras/other/preview.jpg");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, kNotFoundText);
}

// ---- settings ----

TEST(Retention, RangesAndTheKeepForeverConfirmation) {
  Api api;
  auto stored = [&] { return json::parse(nlohmann::ordered_json(api.store().Retention()).dump()); };
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"days":3651,"maxGB":1})", 400, errorBody("Use 0–3650 days and at least 0.01 GB")},
      {R"({"days":-1,"maxGB":1})", 400, errorBody("Use 0–3650 days and at least 0.01 GB")},
      {R"({"days":7,"maxGB":0.005})", 400, errorBody("Use 0–3650 days and at least 0.01 GB")},
      {R"({"days":7,"maxGB":100001})", 400, errorBody("Use 0–3650 days and at least 0.01 GB")},
      {R"({"days":7})", 400, errorBody("Use 0–3650 days and at least 0.01 GB")},
      {R"({"days":7,"maxGB":1,"keep":true})", 400, errorBody("Invalid request body")},
      {R"({"days":0,"maxGB":0.01,"forever":true})", 200, "{\"days\":0,\"maxGB\":0.01,\"forever\":true}\n"},
      {R"({"days":3650,"maxGB":100000})", 409,
       errorBody("Turning off keep forever lets Morvane delete old footage. Confirm to continue.")},
      {R"({"days":3650,"maxGB":100000,"allowDeletion":true})", 200,
       "{\"days\":3650,\"maxGB\":100000.0,\"forever\":false}\n"},
      // Forever is already off: nothing to confirm.
      {R"({"days":30,"maxGB":50})", 200, "{\"days\":30,\"maxGB\":50.0,\"forever\":false}\n"},
  };
  for (const Case& c : cases) {
    json before = stored();
    Reply r = api.send("PUT", "/api/retention", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(stored(), json::parse(c.reply)) << c.body;
    } else {
      EXPECT_EQ(stored(), before) << c.body;
    }
  }
  // A setting that cannot be read counts as keep forever.
  mustExec(api.store(), "UPDATE settings SET value='not json' WHERE id='retention'");
  EXPECT_EQ(api.send("PUT", "/api/retention", R"({"days":7,"maxGB":20})").status, 409);
}

TEST(StatusSummary, KeysValuesAndTimeZone) {
  Api api;
  api.putCamera(camera("a"));
  Camera gone = camera("b");
  gone.Removed = true;
  api.putCamera(gone);
  const int64_t now = unixMillis();
  mustExec(api.store(), "INSERT INTO events VALUES('recent','a',?,?,1)", now - 60000, now - 50000);
  mustExec(api.store(), "INSERT INTO events VALUES('old','a',?,?,1)", now - 7200000, now - 7100000);
  ASSERT_TRUE(api.store().SaveRetention({.Days = 3, .MaxGB = 5, .Forever = false}));

  struct Zone {
    const char* tz;
    const char* label;
  } zones[] = {{"UTC0", "UTC (UTC+00:00)"}, {"<+0530>-5:30", "+0530 (UTC+05:30)"}, {"EST5", "EST (UTC-05:00)"}};
  for (const Zone& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    json s = api.getJSON("/api/status");
    EXPECT_EQ(s["scheduleTimezone"], z.label);
  }
  ::unsetenv("TZ");
  ::tzset();

  json s = api.getJSON("/api/status");
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // nlohmann::json sorts keys; the wire order is checked on the raw body below.
  Reply raw = api.get("/api/status");
  size_t at = 0;
  for (const char* key : {"storageBytes", "freeBytes", "storageBlocked", "archiveError", "synthetic", "cameras",
                          "retention", "unreadLogs", "motionEventsLastHour", "tiering", "coldBytes",
                          "archiveStorage", "hotBytes", "retentionUsage", "retentionUsageStatus", "liveBuffer",
                          "scheduleTimezone", "tieringRunning", "relayReady"}) {
    size_t next = raw.body.find(fmt::format("\"{}\":", key), at);
    EXPECT_NE(next, std::string::npos) << key << " missing or out of order in " << raw.body;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(s["cameras"], 1);
  EXPECT_EQ(s["motionEventsLastHour"], 1);
  EXPECT_EQ(s["retention"], json::parse(R"({"days":3,"maxGB":5.0,"forever":false})"));
  EXPECT_EQ(s["synthetic"], false);
  EXPECT_EQ(s["storageBlocked"], "");
  EXPECT_EQ(s["relayReady"], false);
  EXPECT_EQ(s["tieringRunning"], false);
  EXPECT_EQ(s["coldBytes"], 0);
  EXPECT_TRUE(s["archiveStorage"].is_null());
  EXPECT_TRUE(s["retentionUsage"].is_null());
  EXPECT_EQ(s["retentionUsageStatus"], json::parse(R"({"state":"pending","durationMs":0})"));
  EXPECT_EQ(s["liveBuffer"],
            json::parse(R"({"bytes":0,"sessions":0,"warm":0,"ready":0,"maxBytesPerCamera":33554432})"));
  EXPECT_EQ(s["tiering"]["enabled"], false);
  EXPECT_EQ(s["tiering"]["frequency"], "daily");
  EXPECT_EQ(s["tiering"]["keepHours"], 24);
}

TEST(MotionEngines, FourEnginesAndTheHelpersAvailability) {
  morvane::testing::TempDir dir;
  const std::string helper = dir.file("morvane-motion");
  morvane::testing::writeFile(helper, "#!/bin/sh\necho morvane-motion-v1 4.6.0\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);

  struct Case {
    std::string binary, version;
    bool opencv;
  } cases[] = {{"/nonexistent/morvane-motion", "", false}, {helper, "4.6.0", true}};
  for (const Case& c : cases) {
    Api api([&](Options& o) { o.MotionBinary = c.binary; });
    json want = {{"opencvVersion", c.version},
                 {"width", 160},
                 {"height", 90},
                 {"fps", 2},
                 {"engines",
                  {{{"id", "onvif"},
                    {"name", "Camera events · ONVIF"},
                    {"available", true},
                    {"experimental", true},
                    {"warmupFrames", 0}},
                   {{"id", "difference"}, {"name", "Frame difference"}, {"available", true}, {"warmupFrames", 1}},
                   {{"id", "mog2"}, {"name", "OpenCV MOG2"}, {"available", c.opencv}, {"warmupFrames", 20}},
                   {{"id", "knn"}, {"name", "OpenCV KNN"}, {"available", c.opencv}, {"warmupFrames", 20}}}}};
    Reply r = api.get("/api/motion/engines");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body, nullptr, false), want) << c.binary;
    EXPECT_TRUE(r.body.starts_with("{\"opencvVersion\":")) << r.body;
  }
}

}  // namespace
}  // namespace morvane::nvr
