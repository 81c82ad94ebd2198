// morvane-motion: the motion helper the recorder starts for each camera that
// uses the mog2 or knn engine.
//
//   morvane-motion --version
//   morvane-motion <mog2|knn> <sensitivity 1-100> <minimum area %> <48 zone characters>
//
// The detector form writes the version line once it is set up, then answers
// each 160 x 90 grey picture on standard input with one line on standard
// output, until the input ends.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>

#include "arguments.h"
#include "detector.h"
#include "helper_protocol.h"

using namespace morvane::motion;

namespace {

int runDetector(char** argv) {
  std::optional<DetectorArguments> args = parseDetectorArguments(argv[1], argv[2], argv[3], argv[4]);
  if (!args) return kExitUsage;

  // One thread, no OpenCL and a fixed seed, so a run costs one core at most
  // and the same pictures always give the same replies.
  cv::setNumThreads(1);
  cv::ocl::setUseOpenCL(false);
  cv::setRNGSeed(1);
  MotionDetector detector(*args);

  std::cout << versionLine() << std::flush;
  if (!std::cout) return kExitFailed;
  return runPictureLoop(detector, std::cin, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);  // each reply is flushed as it is written

  if (argc == 2) {
    if (std::string(argv[1]) != "--version") return kExitUsage;
    std::cout << versionLine() << std::flush;
    return std::cout ? kExitOK : kExitFailed;
  }
  if (argc != 5) return kExitUsage;

  try {
    return runDetector(argv);
  } catch (const std::exception&) {
    std::cerr << "Motion engine failed\n";
    return kExitFailed;
  }
}
