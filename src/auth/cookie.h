// The session cookie: reading a cookie from a request and the Set-Cookie
// values that start and end a session. Thread-compatible functions; called by
// the gate.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace morvane::auth {

inline constexpr std::string_view kSessionCookie = "morvane_session";

// The value of the first cookie with this name across the request's Cookie
// headers (surrounding double quotes removed); nothing when there is none.
std::optional<std::string> requestCookie(const http::Request& r, std::string_view name);

// A Set-Cookie value for the session token: path "/", HTTP-only, SameSite
// Strict, Secure only over TLS, living maxAge (both Max-Age and Expires).
std::string sessionCookie(std::string_view token, std::chrono::seconds maxAge, bool secure);

// A Set-Cookie value that makes the browser drop the session cookie at once.
std::string expiredSessionCookie(bool secure);

}  // namespace morvane::auth
