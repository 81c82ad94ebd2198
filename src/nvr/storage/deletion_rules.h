// The statements that decide which recordings may be deleted, shared by the
// maintenance pass and the recording clean-up so that both honour the same
// protections. Stateless; the caller serialises through Store::Conn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "nvr/core/recording_index.h"
#include "nvr/core/store.h"

namespace morvane::nvr {

// A condition on the recording_files row f: no clip protection of f's camera
// that is lasting or still unexpired at ?1 (now) overlaps it. Every
// statement built on it binds now as parameter 1.
inline constexpr char kNotUnderClipProtection[] =
    "NOT EXISTS(SELECT 1 FROM clip_protections p WHERE p.camera_id=f.camera_id AND p.start<f.end "
    "AND p.end>f.start AND (p.expires=0 OR p.expires>?1))";

// The recording_files columns in scanSegment's order.
inline constexpr char kRecordingFileColumns[] = "f.id,f.camera_id,f.path,f.start,f.end,f.size,f.protected,f.retained";

// The maintenance pass's deletion candidates, oldest end first, at most 256.
// Retained footage may go for space or age; unretained buffer footage only
// once it is older than the buffer window, whatever the pressure.
// Parameters: now, buffer cutoff, forever, under pressure, days, age cutoff.
inline const std::string& retentionCandidatesSQL() {
  static const std::string sql = std::string("SELECT ") + kRecordingFileColumns +
                                 " FROM recording_files f WHERE f.protected=0 "
                                 "AND f.id NOT IN (SELECT archive_id FROM cold_archives) AND " +
                                 kNotUnderClipProtection +
                                 " AND ((f.retained=0 AND f.end<?2) OR (f.retained=1 AND ?3=0 "
                                 "AND (?4 OR (?5>0 AND f.end<?6)))) ORDER BY f.end LIMIT 256";
  return sql;
}

// Runs a query of recording_files rows (kRecordingFileColumns) with args.
template <class... A>
Result<std::vector<Segment>> recordingFiles(Store& store, const std::string& sql, const A&... args) {
  Store::Conn c(store);
  auto st = c->prepare(sql);
  if (!st) return fail(st.error());
  st->bindAll(args...);
  std::vector<Segment> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    rows.push_back(scanSegment(*st));
  }
}

// Deletes up to 256 motion events that ended before `before`, of the camera
// (any camera when empty), that no segment links to any more.
morvane::Status deleteOrphanEvents(Store& store, int64_t before, const std::string& cameraID);

}  // namespace morvane::nvr
