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
