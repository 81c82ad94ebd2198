// File helpers for crash safety: fsync of files and directories, and private
// directory creation. Thread-compatible: they share no state.
#pragma once

#include <string>

#include "base/error.h"

namespace morvane::base {

// Flushes an open file's data to disk.
Status syncFile(int fd, const std::string& name);
// Opens a directory and flushes it, making renames and creations inside durable.
Status syncDir(const std::string& dir);
// Creates dir and its missing parents with permission 0700 (the mask applies).
Status makeDirs(const std::string& dir);
// Writes all of data to fd, retrying short writes.
Status writeAll(int fd, std::string_view data, const std::string& name);

}  // namespace morvane::base
