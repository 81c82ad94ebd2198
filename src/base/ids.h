// Random identifiers from the system's cryptographic random source.
// Safe for concurrent use. A failing random source ends the process: without
// it no safe identifier or token can be made.
#pragma once

#include <string>
#include <string_view>

namespace morvane::base {

// n random bytes as 2n lower-case hexadecimal characters.
std::string randomHex(size_t bytes);

// 24 lower-case hexadecimal characters from 12 random bytes: the identifier of
// cameras, events, archives, schedules and runs.
inline std::string newID() { return randomHex(12); }

std::string hexEncode(std::string_view bytes);

}  // namespace morvane::base
