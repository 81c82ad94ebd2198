// AtomicJSON and Token: the state-file writer and the random token maker that
// both servers share. Thread-compatible: concurrent writers of one path must be
// serialised by the caller (the last rename wins, never a mixed file).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"

namespace morvane::auth {

// Writes value as two-space-indented JSON (no trailing newline) so that readers
// see either the old or the complete new file: a ".state-" temporary file in the
// same directory (created with its parents, 0700), written, fsynced, renamed
// over path, then the directory fsynced. On failure the temporary file is
// removed and the old file stays as it was.
Status AtomicJSON(const std::string& path, const nlohmann::ordered_json& value);
Status AtomicJSON(const std::string& path, const nlohmann::json& value);

// 64 lower-case hexadecimal characters from 32 random bytes.
std::string Token();

}  // namespace morvane::auth
