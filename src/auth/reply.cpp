#include "auth/reply.h"

#include <cstring>

#include "base/json.h"

namespace morvane::auth {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The closing quote of the string whose opening quote is at open; npos when
// the text ends first.
size_t stringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the first JSON value of s ends, judged by brackets and quotes alone;
// the parser then checks the value itself. npos when it is not closed.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  if (s[i] == '"') {
    size_t end = stringEnd(s, i);
    return end == std::string_view::npos ? end : end + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '"') {
        i = stringEnd(s, i);
        if (i == std::string_view::npos) return i;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !isSpace(s[i]) && std::strchr("{}[],:\"", s[i]) == nullptr) ++i;
  return i;
}

template <class J>
void writeJSON(http::ResponseWriter& w, int status, const J& value) {
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Cache-Control", "no-store");
  w.writeHeader(status);
  // A failed write has already ended the request; nothing more can be said.
  (void)w.write(base::encodeJSON(value) + "\n");
}

}  // namespace

void JSON(http::ResponseWriter& w, int status, const nlohmann::json& value) { writeJSON(w, status, value); }

void JSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSON(w, status, value);
}

void Error(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", std::string(message)}});
}

std::expected<nlohmann::json, BodyError> readJSONBody(http::Request& r, size_t limit) {
  if (!r.header("Content-Type").starts_with("application/json")) return std::unexpected(BodyError::NotJSON);
  auto body = r.readBody(limit);
  if (!body) return std::unexpected(BodyError::Invalid);
  std::string_view text = *body;
  size_t end = firstValueEnd(text);
  if (end == std::string_view::npos) return std::unexpected(BodyError::Invalid);
  auto value = nlohmann::json::parse(text.substr(0, end), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(BodyError::Invalid);
  for (char c : text.substr(end)) {
    if (!isSpace(c)) return std::unexpected(BodyError::TrailingContent);
  }
  return value;
}

}  // namespace morvane::auth
