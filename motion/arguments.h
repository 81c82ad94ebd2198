// DetectorArguments: the four arguments of the detector form of
// morvane-motion, converted and checked once at start.
// Not thread-safe; main calls it before anything else runs.
#pragma once

#include <optional>
#include <string>

namespace morvane::motion {

enum class Engine { Mog2, Knn };

struct DetectorArguments {
  Engine engine = Engine::Mog2;
  int sensitivity = 0;  // 1 to 100; higher finds smaller changes
  double minArea = 0;   // percent of the picture a region needs to count as motion
  std::string zones;    // 48 characters '0' or '1', one per cell of the zone grid
};

// Converts sensitivity with std::stoi and minimum area with std::stod (leading
// white space skipped, trailing characters ignored), which throw when a text
// holds no number or one out of range: the caller reports that as a failed
// engine. Then checks every value and returns nullopt when one is outside its
// accepted range, so the caller can exit without output.
std::optional<DetectorArguments> parseDetectorArguments(const std::string& engine, const std::string& sensitivity,
                                                        const std::string& minArea, const std::string& zones);

}  // namespace morvane::motion
