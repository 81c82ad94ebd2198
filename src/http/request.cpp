/*
 * Parses what a handler reads from a request. setTarget splits the target into a percent-decoded
 * path and a raw query, query() decodes parameters on each lookup, and path values live in a small
 * vector of pairs. Body reads pass straight to the Exchange, and each context set on the request
 * also becomes an Exchange guard that cuts the socket when the context ends.
 */
#include "http/request.h"

#include "http/exchange.h"

namespace morvane::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after "%": for "a%2" with i at 1, i+2 is 3, which is not
      // below the size 3, so decoding fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A decoded byte may be anything, so "%2F" yields "/" and "%00" a NUL in the result.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Request::setTarget(std::string target) {
  target_ = std::move(target);
  std::string_view t = target_;
  if (t == "*") {
    path_ = target_;
    return true;
  }
  // Absolute form, as sent to proxies: keep what follows the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.starts_with(scheme)) {
      size_t slash = t.find_first_of("/?", scheme.size());
      // An authority with no path stands for "/"; a query that follows the authority directly is
      // refused.
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.front() == '?') return false;
    }
  }
  if (!t.starts_with('/')) return false;
  size_t q = t.find('?');
  // Only the part before "?" is decoded, so "%3F" in the path becomes a literal "?" in path_
  // without starting the query.
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  auto path = percentDecode(t.substr(0, q), false);
  if (!path) return false;
  path_ = std::move(*path);
  return true;
}

std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Keys are decoded before comparing, so "a%20b=1" matches the name "a b"; a key that cannot be
    // decoded is skipped.
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A malformed value is skipped like a missing one.
    if (eq == std::string_view::npos) return "";
    if (auto value = percentDecode(pair.substr(eq + 1), true)) return *value;
  }
  return "";
}

std::string Request::header(std::string_view name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : std::string(it->value());
}

std::string Request::pathValue(std::string_view name) const {
  for (auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return "";
}

void Request::setPathValue(std::string name, std::string value) {
  // Setting a name again overwrites its value, so each name appears at most once.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Result<std::string> Request::readBody(size_t limit) { return ex_.readBody(limit); }
Result<size_t> Request::readSome(char* data, size_t size) { return ex_.readSome(data, size); }

void Request::setContext(base::Context ctx) {
  ex_.guard(ctx);
  ctx_ = std::move(ctx);
}

void Request::bindContext(const base::Context& other) {
  // The joined context derives from the current one and is cancelled by an OnCancel on other,
  // which links_ keeps alive for as long as the Request lives.
  base::Context joined = ctx_.withCancel();
  links_.push_back(std::make_unique<base::OnCancel>(other, [joined] { joined.cancel(); }));
  setContext(std::move(joined));
}

}  // namespace morvane::http
