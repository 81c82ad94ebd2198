/*
 * Keeps the log threshold in one process-wide atomic. setLogLevel stores it, and logEnabled
 * compares by enum order, with Trace lowest.
 */
#include "relay/log.h"

#include <atomic>

namespace morvane::relay {

namespace {
std::atomic<int> currentLevel{static_cast<int>(LogLevel::Error)};
}

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  if (text == "trace") return LogLevel::Trace;
  if (text == "debug") return LogLevel::Debug;
  if (text == "info") return LogLevel::Info;
  if (text == "warn") return LogLevel::Warn;
  if (text == "error") return LogLevel::Error;
  return std::nullopt;
}

void setLogLevel(LogLevel level) { currentLevel.store(static_cast<int>(level)); }

// At Warn, Warn and Error pass and Info does not. The relaxed load only needs the level itself.
bool logEnabled(LogLevel level) { return static_cast<int>(level) >= currentLevel.load(std::memory_order_relaxed); }

}  // namespace morvane::relay
