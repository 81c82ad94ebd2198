/*
 * Finds the motion helper program and asks it for its version; Service::discoverMotion runs both
 * steps once. A configured MotionBinary skips the search, a helper that isn't found leaves
 * motionVersion untouched, and one that fails the version check sets it empty.
 */
#include "nvr/motion/discover_motion.h"

#include <chrono>
#include <sstream>
#include <vector>

#include "base/process.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

// A version answer is one short line; more output than this is not one.
constexpr size_t kLongestAnswer = 4096;

}  // namespace

std::string findMotionHelper() {
  for (const char* name : {"bin/morvane-motion", "morvane-motion"}) {
    if (Result<std::string> path = base::lookPath(name)) return *path;
  }
  return "";
}

std::string motionHelperVersion(const base::Context& ctx, const std::string& path) {
  Result<std::string> out =
      base::command(ctx.withTimeout(2s), path, {"--version"}).stdoutCapture(kLongestAnswer).output();
  // Output is captured only up to kLongestAnswer bytes, so reaching that size may mean a cut-off
  // answer and is rejected.
  if (!out || out->size() >= kLongestAnswer) return "";
  std::istringstream words(*out);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  // For example, "morvane-motion-v1 2.3" yields "2.3"; an extra word, another tag or a version of
  // 32 characters or more yields empty.
  if (w.size() != 2 || w[0] != "morvane-motion-v1" || w[1].size() >= 32) return "";
  return w[1];
}

void Service::discoverMotion() {
  if (opt.MotionBinary.empty()) opt.MotionBinary = findMotionHelper();
  if (!opt.MotionBinary.empty()) motionVersion = motionHelperVersion(ctx, opt.MotionBinary);
}

}  // namespace morvane::nvr
