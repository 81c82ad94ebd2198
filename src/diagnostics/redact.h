// The redacting JSON writer of the diagnostics documents: every stream or web
// address in a text becomes "[URL redacted]", and every form of a camera's
// user name and password becomes "[redacted]", wherever it occurs. Shared by
// the recorder's and the NAS service's diagnostics. Thread-compatible
// functions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"

namespace morvane::diagnostics {

// Replaces every rtsp, rtsps, http or https address (scheme in any case, up
// to the next blank, quote, apostrophe, "<" or ">") with replacement.
std::string replaceAddresses(std::string_view text, std::string_view replacement);

// The texts that would give away the credentials of these addresses: for
// each address with user information, its user name, its password and its
// user-information text ("user:password", URL-escaped), each as it is,
// query-escaped and path-escaped. Empty texts are left out.
std::vector<std::string> secretTexts(const std::vector<std::string>& addresses);

// A copy of value in which every string (object keys aside) has its
// addresses replaced and then every occurrence of a secret replaced; numbers
// and booleans are kept exactly.
nlohmann::ordered_json redact(const nlohmann::ordered_json& value, const std::vector<std::string>& secrets);

// Writes redact(value) as the JSON reply, with the credentials of
// secretAddresses as the secrets.
void JSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value,
          const std::vector<std::string>& secretAddresses);

}  // namespace morvane::diagnostics
