// The activity log's text rule: every message and resolution that enters the
// log is made safe first (stream and web addresses redacted, length bounded).
// The log's operations and routes are members of Service (activity.cpp,
// activity_routes.cpp). Thread-compatible; also used by diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace morvane::nvr {

// Replaces every rtsp, rtsps, http or https address (scheme in any case, up
// to the next blank, quote, apostrophe, "<" or ">") with
// "[stream URL redacted]", then keeps at most 1024 characters (code points),
// marking a cut with "…".
std::string safeLogMessage(std::string_view text);

}  // namespace morvane::nvr
