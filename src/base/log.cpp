/*
 * Writes timestamped lines to standard error. logLine prefixes the local time, adds a missing
 * newline, and writes under a function-local mutex, retrying partial writes and giving up on an
 * error. fatal logs and then exits at once with status 1, without running exit handlers.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace morvane::base {

void logLine(std::string_view message) {
  static std::mutex mu;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  // One write per line, so lines of concurrent tasks never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace morvane::base
