#include "diagnostics/redact.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "auth/reply.h"

namespace morvane::diagnostics {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the scheme and "://" at text's start, 0 when there is none.
size_t schemeAt(std::string_view text) {
  static constexpr std::array<std::string_view, 4> schemes = {"rtsps://", "rtsp://", "https://", "http://"};
  for (std::string_view scheme : schemes) {
    if (text.size() < scheme.size()) continue;
    if (std::equal(scheme.begin(), scheme.end(), text.begin(), [](char s, char t) { return s == lower(t); })) {
      return scheme.size();
    }
  }
  return 0;
}

bool endsAddress(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r': case '"': case '\'': case '<': case '>':
      return true;
    default:
      return false;
  }
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes every byte but the unreserved ones and those in keep; a
// blank becomes "+" when plusForSpace.
std::string escape(std::string_view s, std::string_view keep, bool plusForSpace) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

std::string userInfoEscape(std::string_view s) { return escape(s, "$&+,;=", false); }
std::string queryEscape(std::string_view s) { return escape(s, "", true); }
std::string pathEscape(std::string_view s) { return escape(s, "$&+=:@", false); }

// Every byte covered by an occurrence of any secret is replaced, one marker
// per run of covered bytes. Marking first and replacing once means a secret
// that overlaps a longer one cannot leave part of the longer one behind, and
// no secret is looked for inside a marker already written.
std::string replaceSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const std::string& secret : secrets) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      std::fill_n(covered.begin() + static_cast<ptrdiff_t>(at), secret.size(), true);
      any = true;
    }
  }
  if (!any) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += "[redacted]";
    }
  }
  return out;
}

void redactInPlace(nlohmann::ordered_json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    value = replaceSecrets(replaceAddresses(value.get_ref<const std::string&>(), "[URL redacted]"), secrets);
  } else if (value.is_structured()) {
    for (auto& child : value) redactInPlace(child, secrets);
  }
}

}  // namespace

std::string replaceAddresses(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t scheme = schemeAt(text.substr(i));
    size_t end = i + scheme;
    while (scheme > 0 && end < text.size() && !endsAddress(text[end])) ++end;
    if (scheme > 0 && end > i + scheme) {
      out += replacement;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> secretTexts(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& address : addresses) {
    auto u = boost::urls::parse_uri(address);
    if (!u || !u->has_userinfo()) continue;
    std::string user = u->user();
    std::string password = u->password();
    std::string info = userInfoEscape(user);
    if (u->has_password()) info += ":" + userInfoEscape(password);
    for (const std::string& text : {user, password, info}) {
      if (text.empty()) continue;
      for (std::string form : {text, queryEscape(text), pathEscape(text)}) out.push_back(std::move(form));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

nlohmann::ordered_json redact(const nlohmann::ordered_json& value, const std::vector<std::string>& secrets) {
  nlohmann::ordered_json copy = value;
  redactInPlace(copy, secrets);
  return copy;
}

void JSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value,
          const std::vector<std::string>& secretAddresses) {
  auth::JSON(w, status, redact(value, secretTexts(secretAddresses)));
}

}  // namespace morvane::diagnostics
