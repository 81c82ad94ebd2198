// encodeJSON: the one place JSON text is produced for replies and state files.
// "<", ">" and "&" (and U+2028, U+2029) inside strings become \u escapes, so a
// reply can never be read as markup; invalid UTF-8 becomes U+FFFD.
// Thread-compatible.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace morvane::base {

// indent < 0: compact; otherwise pretty-printed with that many spaces.
std::string encodeJSON(const nlohmann::json& value, int indent = -1);
std::string encodeJSON(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace morvane::base
