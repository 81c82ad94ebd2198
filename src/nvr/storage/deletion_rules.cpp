/*
 * Deletes motion events that ended before a cutoff and have no linked segments, at most 256 per
 * call.
 */
#include "nvr/storage/deletion_rules.h"

namespace morvane::nvr {

morvane::Status deleteOrphanEvents(Store& store, int64_t before, const std::string& cameraID) {
  Store::Conn c(store);
  // The bare ? binds `before` and ?2 binds cameraID for both tests, so an empty ID matches any
  // camera.
  return c->exec(
      "DELETE FROM events WHERE id IN (SELECT e.id FROM events e WHERE e.end<? AND (?2='' OR e.camera_id=?2) "
      "AND NOT EXISTS(SELECT 1 FROM event_segments es WHERE es.event_id=e.id) LIMIT 256)",
      before, cameraID);
}

}  // namespace morvane::nvr
