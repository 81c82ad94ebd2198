#include "nvr/motion/motion_score.h"

#include <cstdint>

namespace morvane::nvr {

namespace {

constexpr int kCellRows = kPictureHeight / kCellHeight;

// A change further than this from the mean change counts as motion.
constexpr int kChangeThreshold = 18;

}  // namespace

// The zones become one 0/1 byte per pixel for each row of cells, so both
// passes below run branch-free over whole picture rows and the compiler
// vectorises them; unwatched pixels are multiplied or masked away. Two such
// passes over a picture that stays in cache cost about half of a single pass
// that gathers a histogram of the changes.
double MotionScore(Picture previous, Picture current, const std::vector<bool>& zones) {
  if (previous.size() != kPictureBytes || current.size() != kPictureBytes || zones.size() != kZoneCells) {
    return 0;
  }
  uint8_t watched[kCellRows][kPictureWidth];
  int64_t n = 0;
  for (int r = 0; r < kCellRows; r++) {
    for (int x = 0; x < kPictureWidth; x++) {
      watched[r][x] = zones[r * kZoneColumns + x / kCellWidth] ? 1 : 0;
      n += watched[r][x] * kCellHeight;
    }
  }
  if (n == 0) return 0;

  int64_t sum = 0;
  for (int y = 0; y < kPictureHeight; y++) {
    const uint8_t* w = watched[y / kCellHeight];
    const uint8_t* a = previous.data() + y * kPictureWidth;
    const uint8_t* b = current.data() + y * kPictureWidth;
    int row = 0;  // at most 160 x 255 in magnitude
    for (int x = 0; x < kPictureWidth; x++) row += (int(b[x]) - int(a[x])) * w[x];
    sum += row;
  }
  // Integer division truncates toward zero, as the mean is defined.
  const int mean = static_cast<int>(sum / n);

  int64_t count = 0;
  for (int y = 0; y < kPictureHeight; y++) {
    const uint8_t* w = watched[y / kCellHeight];
    const uint8_t* a = previous.data() + y * kPictureWidth;
    const uint8_t* b = current.data() + y * kPictureWidth;
    int row = 0;
    for (int x = 0; x < kPictureWidth; x++) {
      int d = int(b[x]) - int(a[x]) - mean;
      row += ((d < -kChangeThreshold) | (d > kChangeThreshold)) & w[x];
    }
    count += row;
  }
  return double(count) / double(n) * 100;
}

}  // namespace morvane::nvr
