#include "nvr/core/camera.h"

#include <limits>

namespace morvane::nvr {

using nlohmann::ordered_json;

void Camera::motionDefaults() {
  if (MotionEngine.empty()) MotionEngine = "difference";
  if (MotionMinArea == 0) MotionMinArea = 0.15;
  if (MotionConfirm == 0) MotionConfirm = 2;
}

// ---- encoding ----

namespace {

template <class T>
void putUnlessEmpty(ordered_json& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

}  // namespace

void to_json(ordered_json& j, const Camera& c) {
  j = ordered_json::object();
  putUnlessEmpty(j, "removed", c.Removed);
  j["id"] = c.ID;
  j["name"] = c.Name;
  putUnlessEmpty(j, "url", c.URL);
  putUnlessEmpty(j, "subUrl", c.SubURL);
  j["mode"] = c.Mode;
  putUnlessEmpty(j, "scheduleId", c.ScheduleID);
  j["audio"] = c.Audio;
  j["motion"] = c.Motion;
  j["motionEngine"] = c.MotionEngine;
  putUnlessEmpty(j, "motionFallback", c.MotionFallback);
  putUnlessEmpty(j, "onvifDeviceUrl", c.ONVIFDeviceURL);
  putUnlessEmpty(j, "onvifSourceToken", c.ONVIFSourceToken);
  j["motionMinArea"] = c.MotionMinArea;
  j["motionConfirm"] = c.MotionConfirm;
  j["sensitivity"] = c.Sensitivity;
  j["zones"] = c.Zones;
  j["pre"] = c.Pre;
  j["post"] = c.Post;
  j["videoCodec"] = c.VideoCodec;
  j["audioCodec"] = c.AudioCodec;
  j["width"] = c.Width;
  j["height"] = c.Height;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json::object();
  j["motionSource"] = s.MotionSource;
  j["motionActiveEngine"] = s.MotionActiveEngine;
  putUnlessEmpty(j, "motionFallbackState", s.MotionFallbackState);
  putUnlessEmpty(j, "motionFallbackLastFrame", s.MotionFallbackLastFrame);
  putUnlessEmpty(j, "motionConnection", s.MotionConnection);
  putUnlessEmpty(j, "cameraMotion", s.CameraMotion);
  putUnlessEmpty(j, "motionEventReceived", s.MotionEventReceived);
  putUnlessEmpty(j, "motionEventCameraTime", s.MotionEventCameraTime);
  putUnlessEmpty(j, "motionEventLastPull", s.MotionEventLastPull);
  putUnlessEmpty(j, "motionEventExpires", s.MotionEventExpires);
  putUnlessEmpty(j, "motionEventProblem", s.MotionEventProblem);
  j["state"] = s.State;
  j["message"] = s.Message;
  j["lastSegment"] = s.LastSegment;
  j["motionScore"] = s.MotionScore;
  j["motionFps"] = s.MotionFPS;
  j["motionCpu"] = s.MotionCPU;
  j["motionPid"] = s.MotionPID;
  j["recorderPid"] = s.RecorderPID;
  j["motionState"] = s.MotionState;
  j["motionDetectorPid"] = s.MotionDetectorPID;
  j["motionDecodeCpu"] = s.MotionDecodeCPU;
  j["motionDetectorCpu"] = s.MotionDetectorCPU;
  j["motionProcessMs"] = s.MotionProcessMS;
  j["motionLastFrame"] = s.MotionLastFrame;
  j["motionBox"] = s.MotionBox;
}

void to_json(ordered_json& j, const CameraView& v) {
  Camera c = v;
  c.URL.clear();
  c.SubURL.clear();
  to_json(j, c);
  j["status"] = v.Status;
  j["hasSub"] = v.HasSub;
  j["effectiveMode"] = v.EffectiveMode;
  putUnlessEmpty(j, "scheduleName", v.ScheduleName);
}

void to_json(ordered_json& j, const Retention& r) {
  j = ordered_json{{"days", r.Days}, {"maxGB", r.MaxGB}, {"forever", r.Forever}};
}

// ---- decoding ----

namespace {

// Reads fields of one JSON object into a record, keeping the first problem.
class FieldReader {
 public:
  explicit FieldReader(const ordered_json& j) : j_(j) {
    if (!j_.is_object() && !j_.is_null()) err_ = "expected a JSON object";
  }

  void read(const char* key, bool& out) {
    if (const ordered_json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else mismatch(key, "a boolean");
    }
  }
  void read(const char* key, std::string& out) {
    if (const ordered_json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else mismatch(key, "a string");
    }
  }
  void read(const char* key, int& out) {
    if (const ordered_json* v = find(key)) {
      if (!integerInRange(*v)) mismatch(key, "an integer");
      else out = static_cast<int>(v->get<int64_t>());
    }
  }
  void read(const char* key, double& out) {
    if (const ordered_json* v = find(key)) {
      if (v->is_number()) out = v->get<double>();
      else mismatch(key, "a number");
    }
  }
  void read(const char* key, std::vector<bool>& out) {
    const ordered_json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, "a list of booleans");
    std::vector<bool> cells;
    for (const auto& e : *v) {
      if (!e.is_boolean()) return mismatch(key, "a list of booleans");
      cells.push_back(e.get<bool>());
    }
    out = std::move(cells);
  }

  morvane::Status result() const {
    if (err_.empty()) return {};
    return fail(err_, ErrorKind::Invalid);
  }

 private:
  // The value under key, or null when the key is absent or null (which keeps
  // the field) or an earlier field already failed.
  const ordered_json* find(const char* key) const {
    if (!err_.empty() || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static bool integerInRange(const ordered_json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= std::numeric_limits<int>::max();
    if (!v.is_number_integer()) return false;
    int64_t n = v.get<int64_t>();
    return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
  }
  void mismatch(const char* key, const char* want) {
    err_ = std::string("\"") + key + "\" must be " + want;
  }

  const ordered_json& j_;
  std::string err_;
};

}  // namespace

morvane::Status fromJSON(const ordered_json& j, Camera& out) {
  Camera c = out;
  FieldReader r(j);
  r.read("removed", c.Removed);
  r.read("id", c.ID);
  r.read("name", c.Name);
  r.read("url", c.URL);
  r.read("subUrl", c.SubURL);
  r.read("mode", c.Mode);
  r.read("scheduleId", c.ScheduleID);
  r.read("audio", c.Audio);
  r.read("motion", c.Motion);
  r.read("motionEngine", c.MotionEngine);
  r.read("motionFallback", c.MotionFallback);
  r.read("onvifDeviceUrl", c.ONVIFDeviceURL);
  r.read("onvifSourceToken", c.ONVIFSourceToken);
  r.read("motionMinArea", c.MotionMinArea);
  r.read("motionConfirm", c.MotionConfirm);
  r.read("sensitivity", c.Sensitivity);
  r.read("zones", c.Zones);
  r.read("pre", c.Pre);
  r.read("post", c.Post);
  r.read("videoCodec", c.VideoCodec);
  r.read("audioCodec", c.AudioCodec);
  r.read("width", c.Width);
  r.read("height", c.Height);
  if (auto st = r.result(); !st) return st;
  out = std::move(c);
  return {};
}

morvane::Status fromJSON(const ordered_json& j, Retention& out) {
  Retention ret = out;
  FieldReader r(j);
  r.read("days", ret.Days);
  r.read("maxGB", ret.MaxGB);
  r.read("forever", ret.Forever);
  if (auto st = r.result(); !st) return st;
  out = ret;
  return {};
}

}  // namespace morvane::nvr
