// Motion event writes: Store::MotionEvent opens or extends an event and pulls
// the footage it overlaps into retained motion footage.
#include "nvr/core/store.h"

namespace morvane::nvr {

// One transaction, so an event is never stored without its links, nor
// footage linked without being retained.
morvane::Status Store::MotionEvent(const std::string& eventID, const std::string& cameraID, int64_t start,
                                   int64_t end, const std::string&, double score) {
  Conn c(*this);
  auto tx = sqlite::Tx::begin(*c);
  if (!tx) return fail(tx.error());
  // The start is fixed by the first write; the end follows the latest one,
  // even backwards, and the score only rises.
  if (auto st = c->exec(
          "INSERT INTO events(id,camera_id,start,end,score) VALUES(?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
          "end=excluded.end, score=max(score,excluded.score)",
          eventID, cameraID, start, end, score);
      !st) {
    return st;
  }
  // Closed bounds: footage that only touches the event belongs to it.
  if (auto st = c->exec(
          "INSERT OR IGNORE INTO event_segments(event_id,segment_id) SELECT e.id,s.id FROM events e "
          "JOIN segments s ON s.camera_id=? AND s.start<=e.end AND s.end>=e.start WHERE e.id=?",
          cameraID, eventID);
      !st) {
    return st;
  }
  if (auto st = c->exec(
          "UPDATE segments SET retained=1 WHERE retained=0 AND id IN "
          "(SELECT segment_id FROM event_segments WHERE event_id=?)",
          eventID);
      !st) {
    return st;
  }
  if (auto st = c->exec(
          "UPDATE segment_retention SET reason='motion' WHERE reason IN ('buffer','outage') AND segment_id IN "
          "(SELECT segment_id FROM event_segments WHERE event_id=?)",
          eventID);
      !st) {
    return st;
  }
  if (auto st = c->exec("UPDATE clip_protections SET end=max(end,?) WHERE event_id=?", end, eventID); !st) {
    return st;
  }
  return tx->commit();
}

}  // namespace morvane::nvr
