#include "base/json.h"

namespace morvane::base {

namespace {

// The three characters and two line separators can only occur inside JSON
// strings, so replacing them in the encoded text escapes exactly the strings.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <class J>
std::string encode(const J& value, int indent) {
  return escapeMarkup(value.dump(indent, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value, int indent) { return encode(value, indent); }
std::string encodeJSON(const nlohmann::ordered_json& value, int indent) {
  return encode(value, indent);
}

}  // namespace morvane::base
