/*
 * Reads where a segment's media lies from segment_media and turns it into media-tool cut
 * arguments; an empty ArchiveID, whether from a NULL column or from a missing row, yields no
 * arguments at all.
 */
#include "nvr/viewing/media_slice.h"

#include <fmt/format.h>

#include "nvr/core/store.h"

namespace morvane::nvr {

std::vector<std::string> MediaSlice::inputArgs() const {
  if (ArchiveID.empty()) return {};
  // Six decimals, so an offset of 12.5 becomes "12.500000".
  return {"-ss", fmt::format("{:.6f}", Offset)};
}

std::vector<std::string> MediaSlice::outputArgs() const {
  if (ArchiveID.empty()) return {};
  return {"-t", fmt::format("{:.6f}", Duration)};
}

Result<MediaSlice> mediaSlice(Store& store, const std::string& segmentID) {
  Store::Conn c(store);
  auto st = c->prepare("SELECT COALESCE(archive_id,''),offset,duration FROM segment_media WHERE segment_id=?");
  if (!st) return fail(st.error());
  st->bindAll(segmentID);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return MediaSlice{};
  return MediaSlice{.ArchiveID = st->text(0), .Offset = st->real(1), .Duration = st->real(2)};
}

}  // namespace morvane::nvr
