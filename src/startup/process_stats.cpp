/*
 * Reports process figures for tracker records: the live thread count from /proc/self/status, which
 * falls back to 1, and heap bytes from mallinfo2.
 */
#include "startup/process_stats.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace morvane::startup {

int liveThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) {
      try {
        // substr(8) drops the label, and stoi skips the white space before the number.
        int n = std::stoi(line.substr(8));
        return n > 0 ? n : 1;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 1;
}

uint64_t heapBytes() {
  struct mallinfo2 mi = mallinfo2();
  return uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
}

}  // namespace morvane::startup
