#include "nvr/web/front.h"

#include <arpa/inet.h>

#include <charconv>

#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string normalizeHost(std::string_view host) {
  while (!host.empty() && isBlank(host.front())) host.remove_prefix(1);
  while (!host.empty() && isBlank(host.back())) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.ends_with('.')) out.pop_back();
  return out;
}

bool validHost(std::string_view host) {
  std::string text(host);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, text.c_str(), addr) == 1 || ::inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    return true;
  }
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    size_t dot = host.find('.');
    if (!validLabel(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// Splits like a host:port pair: "[v6]:port" or "name:port" with a single
// colon. Anything else, such as a bare "[::1]" or "::1", is taken whole.
std::string requestHost(std::string_view value) {
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close != std::string_view::npos && close + 1 < value.size() && value[close + 1] == ':' &&
        value.find_first_of("[]", close + 1) == std::string_view::npos) {
      return std::string(value.substr(1, close - 1));
    }
    return std::string(value);
  }
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos || value.find(':') != colon ||
      value.find_first_of("[]") != std::string_view::npos) {
    return std::string(value);
  }
  return std::string(value.substr(0, colon));
}

void securityHeaders(http::ResponseWriter& w) {
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.headers().set("Referrer-Policy", "no-referrer");
  w.headers().set("X-Frame-Options", "DENY");
}

bool Service::allowedHost(const std::string& host) const {
  std::string h = normalizeHost(host);
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  for (const std::string& allowed : opt.AllowedHosts) {
    if (!allowed.empty() && allowed == h) return true;
  }
  return false;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> queryValue(const http::Request& r, std::string_view name) {
  std::string_view rest = r.rawQuery();
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = http::percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    // A malformed value is skipped like a missing one.
    if (auto value = http::percentDecode(pair.substr(eq + 1), true)) return value;
  }
  return std::nullopt;
}

namespace {

// Two's-complement subtraction: extreme query values wrap instead of being
// undefined.
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

std::string queryEscape(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::pair<int64_t, int64_t> timeRange(const http::Request& r, int64_t now) {
  constexpr int64_t kDay = 86400000, kWeek = 7 * kDay;
  int64_t from = now - kDay, to = now + 180000;
  if (auto v = parseInt64(r.query("from"))) from = *v;
  if (auto v = parseInt64(r.query("to"))) to = *v;
  if (to < from) from = wrappingSub(to, kDay);
  if (wrappingSub(to, from) > kWeek) from = wrappingSub(to, kWeek);
  return {from, to};
}

}  // namespace morvane::nvr
