// The activity log's writers and upkeep. Every operation is one statement on
// the shared connection, so none needs a service lock; open entries are
// merged by the partial unique index on event_key, which also makes
// concurrent reports of one condition collapse into one entry.
#include "nvr/web/activity.h"

#include "diagnostics/redact.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

constexpr size_t kMaxMessage = 1024;

// Bytes in the UTF-8 sequence starting at s[i]; an invalid one counts as 1.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string safeLogMessage(std::string_view text) {
  std::string out = diagnostics::replaceAddresses(text, "[stream URL redacted]");
  size_t cut = 0, chars = 0;
  while (cut < out.size() && chars < kMaxMessage) {
    cut += sequenceLength(out, cut);
    ++chars;
  }
  if (cut < out.size()) {
    out.resize(cut);
    out += "…";
  }
  return out;
}

morvane::Status Service::activity(const std::string& key, const std::string& level,
                                  const std::string& category, const std::string& cameraID,
                                  const std::string& segmentID, const std::string& message) {
  const int64_t now = unixMillis();
  Store::Conn c(*store);
  return c->exec(
      "INSERT INTO activity_logs(event_key,created,last_seen,level,category,message,camera_id,segment_id) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(event_key) WHERE resolved_at=0 AND event_key<>'' DO UPDATE "
      "SET last_seen=excluded.last_seen,occurrences=occurrences+1,message=excluded.message",
      key, now, now, level, category, safeLogMessage(message), cameraID, segmentID);
}

void Service::resolveActivity(const std::string& key, const std::string& resolution) {
  Store::Conn c(*store);
  (void)c->exec("UPDATE activity_logs SET resolved_at=?,resolution=? WHERE event_key=? AND resolved_at=0",
                unixMillis(), safeLogMessage(resolution), key);
}

int64_t Service::unreadActivity() {
  Store::Conn c(*store);
  auto st = c->prepare(
      "SELECT COUNT(*) FROM activity_logs WHERE archived_at=0 AND read_at=0 AND level IN ('warning','error')");
  if (!st) return 0;
  auto row = st->step();
  return row && *row ? st->int64(0) : 0;
}

// Each delete takes at most 128 rows, so a large backlog is worked off over
// several ticks without a long transaction. The size cap removes unread
// warnings and errors only when nothing else is left to remove.
void Service::maintainActivity() {
  const int64_t now = unixMillis();
  Store::Conn c(*store);
  (void)c->exec(
      "UPDATE activity_logs SET resolved_at=?,resolution='Original recording was removed by cleanup.' "
      "WHERE resolved_at=0 AND segment_id<>'' AND NOT EXISTS(SELECT 1 FROM segments s WHERE "
      "s.id=activity_logs.segment_id)",
      now);
  (void)c->exec(
      "DELETE FROM activity_logs WHERE id IN (SELECT id FROM activity_logs WHERE last_seen<? AND "
      "(read_at>0 OR level='info') ORDER BY id LIMIT 128)",
      now - int64_t{2592000000});
  (void)c->exec(
      "DELETE FROM activity_logs WHERE id IN (SELECT id FROM activity_logs ORDER BY (read_at=0 AND level "
      "IN ('warning','error')),id LIMIT MIN(128,MAX(0,(SELECT COUNT(*) FROM activity_logs)-10000)))");
}

}  // namespace morvane::nvr
