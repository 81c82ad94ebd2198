// Thumbnails: one small still per segment, rendered by ffmpeg one at a time.
#include "nvr/core/service.h"

namespace morvane::nvr {

bool Service::thumbnail(const Segment&) { return false; }

morvane::Status Service::renderThumbnail(const Segment&) { return fail("thumbnails are not available"); }

}  // namespace morvane::nvr
