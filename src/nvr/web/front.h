// The recorder's HTTP front helpers: host names (normalising, validating,
// taking the host out of a Host header), the outer guard's security headers,
// the JSON body reader and reply writer every API handler uses, the time-range
// query, and query parameters that must be told apart from empty ones.
// Thread-compatible functions; called by the service's handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace morvane::nvr {

// Trims white space, lower-cases and drops one trailing dot.
std::string normalizeHost(std::string_view host);
// An IP address without brackets or port, or a DNS name of lower-case labels.
bool validHost(std::string_view host);
// The host of a Host header value: without its port when it splits into host
// and port, else the whole value (so "[::1]" keeps its brackets).
std::string requestHost(std::string_view hostHeader);

// Sets the security headers every answer of the recorder carries.
void securityHeaders(http::ResponseWriter& w);

// The largest body readJSON reads.
inline constexpr size_t kJSONBodyLimit = 65536;

// Decodes the request body into target, or writes the error reply and returns
// false: 415 "JSON required" unless Content-Type begins with
// "application/json"; 400 "Unexpected trailing content" after one JSON value;
// 400 "Invalid request body" for anything else that is not one value of the
// target's shape within 65536 bytes. Keys absent from the body leave the
// target's fields as they were.
template <class T>
bool readJSON(http::ResponseWriter& w, http::Request& r, T& target) {
  auto body = auth::readJSONBody(r, kJSONBodyLimit);
  if (!body) {
    switch (body.error()) {
      case auth::BodyError::NotJSON:
        auth::Error(w, 415, "JSON required");
        return false;
      case auth::BodyError::TrailingContent:
        auth::Error(w, 400, "Unexpected trailing content");
        return false;
      case auth::BodyError::Invalid:
        break;
    }
    auth::Error(w, 400, "Invalid request body");
    return false;
  }
  if (!auth::readJSONValue(*body, target)) {
    auth::Error(w, 400, "Invalid request body");
    return false;
  }
  return true;
}

template <class J>
void reply(http::ResponseWriter& w, int status, const J& value) {
  auth::JSON(w, status, value);
}

// The "from" and "to" query parameters (Unix ms): 24 hours before now up to
// 3 minutes after by default, never reversed and never longer than 7 days.
std::pair<int64_t, int64_t> timeRange(const http::Request& r, int64_t now);

// The first value of a query parameter, decoded; nothing when it is absent
// (an empty value is present).
std::optional<std::string> queryValue(const http::Request& r, std::string_view name);

// Form encoding of a query value: unreserved characters stay, a blank becomes
// "+", every other byte %XX.
std::string queryEscape(std::string_view text);

// A whole decimal 64-bit integer; nothing for anything else.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace morvane::nvr
