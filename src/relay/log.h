// The relay's log level gate over the process-wide logger: "error" by default,
// so a healthy relay is silent. Set once at start; safe for concurrent use.
// Callers pass texts through redactCredentials before they can hold a URL.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/log.h"

namespace morvane::relay {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn" or "error".
std::optional<LogLevel> parseLogLevel(std::string_view text);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);

template <class... Args>
void logAt(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (logEnabled(level)) base::logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace morvane::relay
