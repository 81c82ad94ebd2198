// The service's recording schedules: loading them at start, and the
// effective camera, which applies a schedule's hour to the cameras that use it.
#include "auth/reply.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

morvane::Status Service::loadSchedules() {
  std::map<std::string, RecordingSchedule> loaded;
  {
    Store::Conn c(*store);
    auto st = c->prepare("SELECT id, value FROM settings WHERE id GLOB 'recording-schedule:*'");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const std::string key = st->text(0);
      auto doc = nlohmann::json::parse(st->text(1), nullptr, false);
      RecordingSchedule s;
      if (doc.is_discarded() || !auth::readJSONValue(doc, s)) {
        return fail("recording schedule " + key + " cannot be read", ErrorKind::Invalid);
      }
      if (auto v = s.validate(); !v) return wrapped("recording schedule " + key, v.error());
      // The row key is the schedule's identity for later updates and deletes.
      s.ID = key.substr(kScheduleSettingPrefix.size());
      loaded[s.ID] = std::move(s);
    }
  }
  base::WriterLock lock(mu);
  schedules = std::move(loaded);
  return {};
}

Camera Service::effectiveCamera(int64_t t, const Camera& camera) {
  base::ReaderLock lock(mu);
  auto it = cameras.find(camera.ID);
  return effectiveCameraLocked(t, it != cameras.end() ? it->second : camera);
}

// A camera whose schedule has gone records continuously: losing footage to a
// dangling reference would be worse than keeping too much.
Camera Service::effectiveCameraLocked(int64_t t, const Camera& camera) {
  Camera c = camera;
  if (c.ScheduleID.empty()) return c;
  auto it = schedules.find(c.ScheduleID);
  c.Mode = it != schedules.end() ? it->second.modeAt(t) : "continuous";
  return c;
}

std::string Service::scheduleNameLocked(const std::string& scheduleID) {
  if (scheduleID.empty()) return "";
  auto it = schedules.find(scheduleID);
  return it != schedules.end() ? it->second.Name : "";
}

}  // namespace morvane::nvr
