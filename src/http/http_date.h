// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") for Date,
// Last-Modified, If-Modified-Since and If-Range. Thread-compatible.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::http {

std::string formatHTTPDate(std::chrono::system_clock::time_point t);
// Only the IMF-fixdate form that every current client sends; the two obsolete
// forms are treated as unparseable, which makes conditions fall back to a full
// response.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace morvane::http
