#include "nvr/core/camera.h"

#include <gtest/gtest.h>

#include <functional>

namespace morvane::nvr {
namespace {

using nlohmann::ordered_json;

Camera validCamera() {
  Camera c;
  c.ID = "0123456789abcdef01234567";
  c.Name = "Door";
  c.URL = "rtsp://cam.local:554/stream";
  return c;
}

void onvif(Camera& c) {
  c.MotionEngine = "onvif";
  c.ONVIFDeviceURL = "http://192.168.1.9/onvif/device_service";
  c.ONVIFSourceToken = "Profile_1";
  c.URL = "rtsp://admin:secret@192.168.1.9/stream1";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CameraValidate, RulesInOrder) {
  const std::string kEngine = "unknown motion detector";
  const std::string kFallback = "choose a local fallback detector or keep all footage";
  const std::string kDevice =
      "enter an HTTP(S) ONVIF device-service URL without embedded credentials";
  const std::string kToken = "enter the ONVIF video source token";
  const std::string kCreds = "ONVIF uses the username and password in the RTSP URL";
  const std::string kArea = "invalid motion area or confirmation frames";
  const std::string kName = "camera name must contain 1\u201380 characters";
  const std::string kURL = "enter a valid rtsp:// or rtsps:// URL";
  const std::string kMode = "invalid recording mode";
  const std::string kMotion = "motion-only recording requires motion detection";
  const std::string kSettings = "invalid motion settings";
  const std::string device = "http://cam/onvif/device_service?x=";

  struct Case {
    const char* name;
    std::function<void(Camera&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Camera&) {}, ""},
      {"unknown engine", [](Camera& c) { c.MotionEngine = "pixels"; }, kEngine},
      {"empty engine counts as difference", [](Camera& c) { c.MotionEngine = ""; }, ""},
      {"engine checked before name", [](Camera& c) { c.MotionEngine = "x"; c.Name = ""; }, kEngine},
      {"onvif is no fallback", [](Camera& c) { c.MotionFallback = "onvif"; }, kFallback},
      {"knn fallback", [](Camera& c) { c.MotionFallback = "knn"; }, ""},

      {"onvif complete", onvif, ""},
      {"onvif https in capitals",
       [](Camera& c) { onvif(c); c.ONVIFDeviceURL = "HTTPS://cam/onvif"; }, ""},
      {"onvif ftp device", [](Camera& c) { onvif(c); c.ONVIFDeviceURL = "ftp://cam/x"; }, kDevice},
      {"onvif device without host",
       [](Camera& c) { onvif(c); c.ONVIFDeviceURL = "http:///onvif"; }, kDevice},
      {"onvif device with user",
       [](Camera& c) { onvif(c); c.ONVIFDeviceURL = "http://admin@cam/onvif"; }, kDevice},
      {"onvif device with fragment",
       [](Camera& c) { onvif(c); c.ONVIFDeviceURL = "http://cam/onvif#top"; }, kDevice},
      {"onvif device of 2048 bytes",
       [&](Camera& c) { onvif(c); c.ONVIFDeviceURL = device + repeat("a", 2048 - device.size()); },
       ""},
      {"onvif device of 2049 bytes",
       [&](Camera& c) { onvif(c); c.ONVIFDeviceURL = device + repeat("a", 2049 - device.size()); },
       kDevice},
      {"onvif blank token", [](Camera& c) { onvif(c); c.ONVIFSourceToken = " \t "; }, kToken},
      {"onvif token of 128 bytes",
       [](Camera& c) { onvif(c); c.ONVIFSourceToken = repeat("t", 128); }, ""},
      {"onvif token of 129 bytes",
       [](Camera& c) { onvif(c); c.ONVIFSourceToken = repeat("t", 129); }, kToken},
      {"onvif stream without password",
       [](Camera& c) { onvif(c); c.URL = "rtsp://admin@192.168.1.9/stream1"; }, kCreds},
      {"onvif stream with empty password",
       [](Camera& c) { onvif(c); c.URL = "rtsp://admin:@192.168.1.9/stream1"; }, kCreds},
      {"onvif stream with empty user",
       [](Camera& c) { onvif(c); c.URL = "rtsp://:secret@192.168.1.9/stream1"; }, kCreds},
      {"onvif fields ignored for local engines",
       [](Camera& c) { c.ONVIFDeviceURL = "ftp://x#y"; }, ""},

      {"min area 0 means the default", [](Camera& c) { c.MotionMinArea = 0; }, ""},
      {"min area 0.04", [](Camera& c) { c.MotionMinArea = 0.04; }, kArea},
      {"min area 0.05", [](Camera& c) { c.MotionMinArea = 0.05; }, ""},
      {"min area 25", [](Camera& c) { c.MotionMinArea = 25; }, ""},
      {"min area 25.01", [](Camera& c) { c.MotionMinArea = 25.01; }, kArea},
      {"confirm 0 means the default", [](Camera& c) { c.MotionConfirm = 0; }, ""},
      {"confirm 6", [](Camera& c) { c.MotionConfirm = 6; }, ""},
      {"confirm 7", [](Camera& c) { c.MotionConfirm = 7; }, kArea},
      {"confirm -1", [](Camera& c) { c.MotionConfirm = -1; }, kArea},

      {"name of 80 characters", [](Camera& c) { c.Name = repeat("n", 80); }, ""},
      {"name of 81 characters", [](Camera& c) { c.Name = repeat("n", 81); }, kName},
      {"name of 80 two-byte characters", [](Camera& c) { c.Name = repeat("\u00e9", 80); }, ""},
      {"name of 81 two-byte characters", [](Camera& c) { c.Name = repeat("\u00e9", 81); }, kName},
      {"name of blanks", [](Camera& c) { c.Name = "  \t "; }, kName},
      {"name padded to 82 bytes", [](Camera& c) { c.Name = " " + repeat("n", 80) + " "; }, ""},
      {"name checked before address", [](Camera& c) { c.Name = ""; c.URL = "x"; }, kName},

      {"rtsps with IPv6 host", [](Camera& c) { c.URL = "rtsps://[fe80::1]:322/s"; }, ""},
      {"scheme in capitals", [](Camera& c) { c.URL = "RTSP://cam/stream"; }, ""},
      {"port without host", [](Camera& c) { c.URL = "rtsp://:554/stream"; }, kURL},
      {"http stream", [](Camera& c) { c.URL = "http://cam/stream"; }, kURL},
      {"embedded line feed", [](Camera& c) { c.URL = "rtsp://cam/str\neam"; }, kURL},
      {"empty address", [](Camera& c) { c.URL = ""; }, kURL},
      {"bad second stream", [](Camera& c) { c.SubURL = "rtsp://:554/sub"; }, kURL},
      {"good second stream", [](Camera& c) { c.SubURL = "rtsp://cam/sub"; }, ""},

      {"unknown mode", [](Camera& c) { c.Mode = "sometimes"; }, kMode},
      {"motion mode without motion",
       [](Camera& c) { c.Mode = "motion"; c.Motion = false; }, kMotion},
      {"disabled without motion", [](Camera& c) { c.Mode = "disabled"; c.Motion = false; }, ""},
      {"schedule without motion",
       [](Camera& c) { c.ScheduleID = "sched"; c.Motion = false; }, kMotion},

      {"pre 0 and 60", [](Camera& c) { c.Pre = 60; c.Post = 1; }, ""},
      {"pre -1", [](Camera& c) { c.Pre = -1; }, kSettings},
      {"pre 61", [](Camera& c) { c.Pre = 61; }, kSettings},
      {"post 0", [](Camera& c) { c.Post = 0; }, kSettings},
      {"post 121", [](Camera& c) { c.Post = 121; }, kSettings},
      {"sensitivity 0", [](Camera& c) { c.Sensitivity = 0; }, kSettings},
      {"sensitivity 101", [](Camera& c) { c.Sensitivity = 101; }, kSettings},
      {"47 zones", [](Camera& c) { c.Zones.pop_back(); }, kSettings},
      {"49 zones", [](Camera& c) { c.Zones.push_back(false); }, kSettings},
  };
  for (const Case& tc : cases) {
    Camera c = validCamera();
    tc.change(c);
    auto got = c.validate();
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << tc.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().message(), tc.want) << tc.name;
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid) << tc.name;
    }
  }
}

TEST(CameraValidate, WorksOnACopy) {
  Camera c = validCamera();
  c.Name = " Door ";
  c.MotionEngine = "";
  c.MotionMinArea = 0;
  ASSERT_TRUE(c.validate());
  EXPECT_EQ(c.Name, " Door ");
  EXPECT_EQ(c.MotionEngine, "");
  EXPECT_EQ(c.MotionMinArea, 0);

  CameraView v;
  static_cast<Camera&>(v) = validCamera();
  v.Pre = 99;
  ASSERT_FALSE(v.validate());
}

TEST(CameraJSON, KeysInOrderAndOmittedWhenEmpty) {
  Camera c = validCamera();
  c.Zones.assign(2, true);  // short, to keep the expected text readable
  EXPECT_EQ(ordered_json(c).dump(),
            R"({"id":"0123456789abcdef01234567","name":"Door","url":"rtsp://cam.local:554/stream",)"
            R"("mode":"continuous","audio":true,"motion":true,"motionEngine":"difference",)"
            R"("motionMinArea":0.15,"motionConfirm":2,"sensitivity":60,"zones":[true,true],)"
            R"("pre":8,"post":12,"videoCodec":"","audioCodec":"","width":0,"height":0})");

  c.Removed = true;
  c.SubURL = "rtsp://cam/sub";
  c.ScheduleID = "s1";
  c.MotionFallback = "mog2";
  c.localFallback = true;
  c.ONVIFDeviceURL = "http://cam/onvif";
  c.ONVIFSourceToken = "tok";
  ordered_json full = c;
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "removed", "id", "name", "url", "subUrl", "mode", "scheduleId", "audio",
                      "motion", "motionEngine", "motionFallback", "onvifDeviceUrl",
                      "onvifSourceToken", "motionMinArea", "motionConfirm", "sensitivity", "zones",
                      "pre", "post", "videoCodec", "audioCodec", "width", "height"}));

  Camera back;
  ASSERT_TRUE(fromJSON(ordered_json(c), back));
  EXPECT_EQ(ordered_json(back), ordered_json(c));
  EXPECT_FALSE(back.localFallback) << "the runtime flag is never stored";
}

TEST(CameraJSON, ViewHidesStreamAddresses) {
  CameraView v;
  static_cast<Camera&>(v) = validCamera();
  v.SubURL = "rtsp://user:pw@cam/sub";
  v.Zones.clear();
  v.Status.State = "recording";
  v.Status.MotionBox = {1, 2, 3, 4};
  v.HasSub = true;
  v.EffectiveMode = "continuous";
  ordered_json j = v;
  EXPECT_FALSE(j.contains("url"));
  EXPECT_FALSE(j.contains("subUrl"));
  EXPECT_FALSE(j.contains("scheduleName"));
  EXPECT_EQ(j["status"].dump(),
            R"({"motionSource":"","motionActiveEngine":"","state":"recording","message":"",)"
            R"("lastSegment":0,"motionScore":0.0,"motionFps":0.0,"motionCpu":0.0,"motionPid":0,)"
            R"("recorderPid":0,"motionState":"","motionDetectorPid":0,"motionDecodeCpu":0.0,)"
            R"("motionDetectorCpu":0.0,"motionProcessMs":0.0,"motionLastFrame":0,)"
            R"("motionBox":[1,2,3,4]})");
  std::vector<std::string> tail;
  for (const auto& [k, val] : j.items()) tail.push_back(k);
  tail.erase(tail.begin(), tail.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"height", "status", "hasSub", "effectiveMode"}));

  v.ScheduleName = "Nights";
  v.Status.MotionFallbackState = "analyzing";
  v.Status.MotionEventReceived = 17;
  j = v;
  EXPECT_EQ(j["scheduleName"], "Nights");
  std::vector<std::string> status;
  for (const auto& [k, val] : j["status"].items()) status.push_back(k);
  EXPECT_EQ(std::vector<std::string>(status.begin(), status.begin() + 5),
            (std::vector<std::string>{"motionSource", "motionActiveEngine", "motionFallbackState",
                                      "motionEventReceived", "state"}));
}

TEST(CameraJSON, DecodingKeepsMissingKeysAndRejectsWrongTypes) {
  Camera c;
  ASSERT_TRUE(fromJSON(ordered_json::parse(R"({"name":"Gate","url":"rtsp://g/s","pre":3,
                                              "unknown":1,"subUrl":null})"),
                       c));
  EXPECT_EQ(c.Name, "Gate");
  EXPECT_EQ(c.Pre, 3);
  EXPECT_EQ(c.Post, 12);
  EXPECT_EQ(c.Zones.size(), 48u);

  for (const char* bad : {R"({"name":"X","pre":2.5})", R"({"name":"X","zones":[true,1]})",
                          R"({"name":"X","audio":"yes"})", R"({"name":"X","width":4294967296})",
                          R"([1])"}) {
    Camera before = c;
    auto st = fromJSON(ordered_json::parse(bad), c);
    EXPECT_FALSE(st) << bad;
    EXPECT_EQ(ordered_json(c), ordered_json(before)) << bad << " must change nothing";
  }

  EXPECT_EQ(ordered_json(Retention{}).dump(), R"({"days":7,"maxGB":20.0,"forever":false})");
}

}  // namespace
}  // namespace morvane::nvr
