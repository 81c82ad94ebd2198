// The recording schedule routes: list, create or change (with camera
// assignment), delete. Changes hold changeMu throughout, so they are ordered
// with every camera save; schedule edits reach running workers through their
// once-a-second look at the effective camera, without any notification.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "auth/reply.h"
#include "base/json.h"
#include "http/router.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxSchedules = 64;

// The body of POST and PUT: the schedule's own keys plus the optional list of
// cameras to assign. An absent list leaves every assignment as it is.
struct ScheduleBody {
  RecordingSchedule schedule;
  std::optional<std::vector<std::string>> cameraIds;
};

void decodeFields(auth::JSONFields& f, ScheduleBody& b) {
  decodeFields(f, b.schedule);
  f.field("cameraIds", b.cameraIds);
}

// A refusal decided under mu and written after it is released.
struct Refusal {
  int status;
  std::string message;
};

}  // namespace

void Service::scheduleRoutes(http::Router& router) {
  using W = http::ResponseWriter;
  using R = http::Request;
  router.handle("GET /api/schedules", [this](W& w, R& r) { listSchedules(w, r); });
  router.handle("POST /api/schedules", [this](W& w, R& r) { saveSchedule(w, r); });
  router.handle("PUT /api/schedules/{id}", [this](W& w, R& r) { saveSchedule(w, r); });
  router.handle("DELETE /api/schedules/{id}", [this](W& w, R& r) { deleteSchedule(w, r); });
}

void Service::listSchedules(http::ResponseWriter& w, http::Request&) {
  std::vector<RecordingSchedule> list;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, s] : schedules) list.push_back(s);
  }
  // Byte order of names; the id only breaks ties, so the order is stable.
  std::sort(list.begin(), list.end(), [](const RecordingSchedule& a, const RecordingSchedule& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
  reply(w, 200, ordered_json(list));
}

void Service::saveSchedule(http::ResponseWriter& w, http::Request& r) {
  base::MutexLock change(changeMu);
  const bool create = r.method() == "POST";
  ScheduleBody body;
  if (!readJSON(w, r, body)) return;
  RecordingSchedule s = std::move(body.schedule);
  if (auto st = s.validate(); !st) return auth::Error(w, 400, st.error().message());

  // The cameras whose assignment changes, as they will be stored.
  std::vector<Camera> changed;
  std::optional<Refusal> refusal = [&]() -> std::optional<Refusal> {
    base::ReaderLock lock(mu);
    if (create) {
      if (schedules.size() >= kMaxSchedules) return Refusal{400, "Limit of 64 schedules reached"};
      s.ID = id();
      s.Revision = 1;
    } else {
      auto it = schedules.find(r.pathValue("id"));
      if (it == schedules.end()) return Refusal{404, "Schedule not found"};
      if (s.Revision != it->second.Revision) {
        return Refusal{409, "Schedule changed elsewhere. Reload before saving."};
      }
      s.ID = it->first;
      s.Revision = it->second.Revision + 1;
    }
    if (!body.cameraIds) return std::nullopt;
    const std::set<std::string> listed(body.cameraIds->begin(), body.cameraIds->end());
    for (const std::string& cameraID : listed) {
      auto it = cameras.find(cameraID);
      if (it == cameras.end() || it->second.Removed) {
        return Refusal{400, "One of the selected cameras no longer exists"};
      }
    }
    for (const auto& [cameraID, cam] : cameras) {
      if (cam.Removed) continue;
      Camera next = cam;
      if (listed.contains(cameraID)) {
        // A scheduled camera always detects motion, whatever its hours say.
        next.ScheduleID = s.ID;
        next.Motion = true;
      } else if (cam.ScheduleID == s.ID) {
        next.ScheduleID.clear();
      }
      if (next.ScheduleID != cam.ScheduleID || next.Motion != cam.Motion) changed.push_back(std::move(next));
    }
    return std::nullopt;
  }();
  if (refusal) return auth::Error(w, refusal->status, refusal->message);

  for (const Camera& c : changed) {
    if (auto st = c.validate(); !st) return auth::Error(w, 400, st.error().message());
    if (auto st = motionHelperRequirement(c); !st) {
      return auth::Error(w, 400, c.Name + ": " + st.error().message());
    }
  }

  // The schedule and its cameras change together or not at all.
  bool saved = [&] {
    Store::Conn c(*store);
    auto tx = sqlite::Tx::begin(*c);
    if (!tx) return false;
    if (!c->exec("INSERT INTO settings VALUES(?,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
                 std::string(kScheduleSettingPrefix) + s.ID, base::encodeJSON(ordered_json(s)))) {
      return false;
    }
    for (const Camera& cam : changed) {
      if (!c->exec("UPDATE cameras SET config=? WHERE id=?", base::encodeJSON(ordered_json(cam)), cam.ID)) {
        return false;
      }
    }
    return tx->commit().has_value();
  }();
  if (!saved) return auth::Error(w, 500, "Could not save schedule");

  {
    base::WriterLock lock(mu);
    schedules.insert_or_assign(s.ID, s);
    for (Camera& cam : changed) cameras[cam.ID] = std::move(cam);
  }
  reply(w, create ? 201 : 200, ordered_json(s));
}

void Service::deleteSchedule(http::ResponseWriter& w, http::Request& r) {
  base::MutexLock change(changeMu);
  const std::string scheduleID = r.pathValue("id");
  std::optional<Refusal> refusal = [&]() -> std::optional<Refusal> {
    base::ReaderLock lock(mu);
    if (!schedules.contains(scheduleID)) return Refusal{404, "Schedule not found"};
    for (const auto& [cameraID, cam] : cameras) {
      if (!cam.Removed && cam.ScheduleID == scheduleID) {
        return Refusal{409, "Unassign this schedule from its cameras before deleting it."};
      }
    }
    return std::nullopt;
  }();
  if (refusal) return auth::Error(w, refusal->status, refusal->message);

  morvane::Status removed = [&] {
    Store::Conn c(*store);
    return c->exec("DELETE FROM settings WHERE id=?", std::string(kScheduleSettingPrefix) + scheduleID);
  }();
  if (!removed) return auth::Error(w, 500, "Could not delete schedule");
  {
    base::WriterLock lock(mu);
    schedules.erase(scheduleID);
  }
  reply(w, 200, ordered_json{{"ok", true}});
}

}  // namespace morvane::nvr
