#include "arguments.h"

#include <cmath>

#include "picture.h"

namespace morvane::motion {

std::optional<DetectorArguments> parseDetectorArguments(const std::string& engine, const std::string& sensitivity,
                                                        const std::string& minArea, const std::string& zones) {
  // Both conversions come before any check, so a text that is not a number
  // at all fails the run even when another argument is also out of range.
  DetectorArguments args;
  args.sensitivity = std::stoi(sensitivity);
  args.minArea = std::stod(minArea);

  if (engine == "mog2") {
    args.engine = Engine::Mog2;
  } else if (engine == "knn") {
    args.engine = Engine::Knn;
  } else {
    return std::nullopt;
  }
  if (args.sensitivity < 1 || args.sensitivity > 100) return std::nullopt;
  // stod accepts "nan" and "inf"; neither is an area.
  if (!std::isfinite(args.minArea) || args.minArea < 0.05 || args.minArea > 25) return std::nullopt;
  if (zones.size() != kZoneCells) return std::nullopt;
  for (char c : zones) {
    if (c != '0' && c != '1') return std::nullopt;
  }
  args.zones = zones;
  return args;
}

}  // namespace morvane::motion
