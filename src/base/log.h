// The process-wide logger: one line per call on standard error, each line
// beginning with the local date and time as "YYYY/MM/DD hh:mm:ss ".
// Safe for concurrent use. Never pass a secret to it.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace morvane::base {

void logLine(std::string_view message);

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace morvane::base
