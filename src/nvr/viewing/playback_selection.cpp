#include "nvr/viewing/playback_selection.h"

#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

// The event's own bounds; a missing row (or an unreadable one) is "event not
// found", since the viewer can do nothing else about either.
morvane::Status readEventWindow(Store& store, PlaybackSelection& sel) {
  Store::Conn c(store);
  auto st = c->prepare("SELECT start,end FROM events WHERE id=? AND camera_id=?");
  if (!st) return fail("event not found");
  st->bindAll(sel.EventID, sel.CameraID);
  auto row = st->step();
  if (!row || !*row) return fail("event not found");
  sel.Start = st->int64(0);
  sel.End = st->int64(1);
  return {};
}

}  // namespace

Result<PlaybackSelection> playbackSelection(Service& service, const http::Request& r) {
  PlaybackSelection sel;
  sel.CameraID = r.pathValue("id");
  if (!service.recordingCamera(sel.CameraID)) return fail("camera not found");
  if (auto event = queryValue(r, "event")) {
    sel.EventID = *event;
    if (auto st = readEventWindow(service.database(), sel); !st) return fail(st.error());
  } else {
    sel.Start = parseInt64(r.query("from")).value_or(0);
    sel.End = parseInt64(r.query("to")).value_or(0);
  }
  if (sel.Start <= 0 || sel.End <= sel.Start || sel.End - sel.Start > kMaxPlaybackWindowMs) {
    return fail("choose a playback window of at most seven days");
  }
  return sel;
}

}  // namespace morvane::nvr
