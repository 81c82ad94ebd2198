/*
 * Reads a named cookie from a request and builds the Set-Cookie values for the session cookie.
 * requestCookie scans every Cookie header pair by pair. Both Set-Cookie builders append the same
 * attribute tail from attributes.
 */
#include "auth/cookie.h"

#include <boost/beast/http/field.hpp>

#include "http/http_date.h"

namespace morvane::auth {

namespace {

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string attributes(bool secure) {
  return std::string("; Path=/; HttpOnly") + (secure ? "; Secure" : "") + "; SameSite=Strict";
}

}  // namespace

std::optional<std::string> requestCookie(const http::Request& r, std::string_view name) {
  auto [first, last] = r.headers().equal_range(boost::beast::http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Names match exactly and case-sensitively; a pair without '=' is skipped.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // For example, "a=1; morvane_session=\"ab\"" yields ab. A lone quote character is kept, and
      // "name=" yields an empty string, not nothing.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string sessionCookie(std::string_view token, std::chrono::seconds maxAge, bool secure) {
  // Expires is the wall-clock time now plus maxAge. For example, a maxAge of 604800 gives
  // Max-Age=604800 and a date seven days later.
  auto expires = std::chrono::system_clock::now() + maxAge;
  return std::string(kSessionCookie) + "=" + std::string(token) + "; Expires=" + http::formatHTTPDate(expires) +
         "; Max-Age=" + std::to_string(maxAge.count()) + attributes(secure);
}

// Max-Age=0 is the wire form of a negative lifetime: RFC 6265 expires the
// cookie at once for any value of zero or less.
std::string expiredSessionCookie(bool secure) {
  return std::string(kSessionCookie) + "=; Max-Age=0" + attributes(secure);
}

}  // namespace morvane::auth
