// The built-in frame-difference engine: MotionScore over crafted pictures and
// zone lists, the DifferenceDetector's steps and thresholds, and the engine
// choice of newMotionDetector.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nvr/motion/difference_detector.h"
#include "nvr/motion/motion_score.h"

namespace morvane::nvr {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes uniform(uint8_t grey) { return Bytes(kPictureBytes, grey); }

// Adds delta to every pixel of the rectangle [x0, x1) x [y0, y1).
Bytes shifted(Bytes p, int x0, int y0, int x1, int y1, int delta) {
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) p[y * kPictureWidth + x] = uint8_t(p[y * kPictureWidth + x] + delta);
  }
  return p;
}

// Adds delta to the first n pixels in scan order.
Bytes firstPixels(Bytes p, int n, int delta) {
  for (int i = 0; i < n; i++) p[i] = uint8_t(p[i] + delta);
  return p;
}

std::vector<bool> watching(std::initializer_list<int> cells) {
  std::vector<bool> z(kZoneCells, false);
  for (int c : cells) z[c] = true;
  return z;
}

const std::vector<bool> kAll(kZoneCells, true);

TEST(MotionScore, UniformBrightnessShiftScoresZero) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> grey(40, 200);
  Bytes before(kPictureBytes);
  for (auto& v : before) v = uint8_t(grey(rng));
  // A whole-picture shift, and the same shift over exactly the watched area.
  EXPECT_EQ(MotionScore(before, shifted(before, 0, 0, kPictureWidth, kPictureHeight, 40), kAll), 0);
  EXPECT_EQ(MotionScore(before, shifted(before, 0, 0, 80, 30, -30), watching({0, 1, 2, 3, 8, 9, 10, 11})), 0);
}

TEST(MotionScore, CountsWatchedPixelsAgainstTheMeanChange) {
  const Bytes grey = uniform(100);
  // Cell 9 is x 20..39, y 15..29: 300 pixels.
  const Bytes cell9 = shifted(grey, 20, 15, 40, 30, 100);
  std::vector<bool> firstTwoRows(kZoneCells, false);
  for (int c = 0; c < 16; c++) firstTwoRows[c] = true;
  std::vector<bool> all47(kZoneCells - 1, true), all49(kZoneCells + 1, true);
  // 400 pixels darker by 100 and 150 brighter by 16: the mean change is
  // -2.6, truncated to -2, so the brighter ones lie exactly 18 from it and
  // do not count (rounding down to -3 would count them).
  const Bytes mixed = shifted(shifted(grey, 0, 0, 80, 5, -100), 0, 20, 15, 30, 16);

  struct Case {
    const char* name;
    const Bytes& current;
    const std::vector<bool>& zones;
    double want;
  } cases[] = {
      {"one cell changed, all watched", cell9, kAll, 300.0 / 14400 * 100},
      {"one cell changed, two rows watched", cell9, firstTwoRows, 300.0 / 4800 * 100},
      {"the changed cell unwatched", cell9, watching({0, 1, 2, 3, 4, 5, 6, 7, 8, 10}), 0},
      {"nothing watched", cell9, std::vector<bool>(kZoneCells, false), 0},
      {"47 zones", cell9, all47, 0},
      {"49 zones", cell9, all49, 0},
      {"mean truncated toward zero", mixed, kAll, 400.0 / 14400 * 100},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(MotionScore(grey, c.current, c.zones), c.want) << c.name;
  }
  const Bytes short_(kPictureBytes - 1, 100);
  EXPECT_EQ(MotionScore(short_, cell9, kAll), 0);
  EXPECT_EQ(MotionScore(grey, short_, kAll), 0);
}

TEST(DifferenceDetector, FirstPictureIsTheReference) {
  Camera camera;
  camera.Sensitivity = 100;  // active from 0.5 %
  DifferenceDetector d(camera);
  EXPECT_EQ(d.PID(), 0);
  const Bytes wrong(kPictureBytes + 1, 0);
  auto bad = d.Step(wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid motion frame");

  auto first = d.Step(uniform(100));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Ready);
  EXPECT_EQ(first->Score, 0);

  const Bytes moved = shifted(uniform(100), 20, 15, 40, 30, 100);
  auto second = d.Step(moved);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Ready);
  EXPECT_TRUE(second->Active);
  EXPECT_DOUBLE_EQ(second->Score, 300.0 / 14400 * 100);
  EXPECT_EQ(second->Box, (std::array<int, 4>{}));
  EXPECT_GE(second->ProcessMS, 0);

  // The moved picture is now the reference: the same picture again is still.
  auto third = d.Step(moved);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Score, 0);
  EXPECT_FALSE(third->Active);
  d.Close();
}

TEST(DifferenceDetector, ThresholdFollowsSensitivity) {
  // Threshold 0.5 % + (100 - sensitivity) x 0.12 of 14,400 pixels.
  struct Case {
    int sensitivity;
    int changed;
    bool active;
  } cases[] = {
      {100, 71, false}, {100, 72, true},   // 0.5 %
      {60, 763, false}, {60, 764, true},   // 5.3 %
      {1, 1782, false}, {1, 1783, true},   // 12.38 %
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.Sensitivity = c.sensitivity;
    DifferenceDetector d(camera);
    ASSERT_TRUE(d.Step(uniform(100)));
    auto s = d.Step(firstPixels(uniform(100), c.changed, 100));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Active, c.active) << "sensitivity " << c.sensitivity << ", " << c.changed << " pixels";
  }
}

TEST(NewMotionDetector, ChoosesTheEngine) {
  const auto ctx = base::Context::background();
  for (const char* engine : {"difference", ""}) {
    Camera camera;
    camera.MotionEngine = engine;
    auto d = newMotionDetector(ctx, "", camera);
    ASSERT_TRUE(d) << engine << ": " << d.error().message();
    EXPECT_EQ((*d)->PID(), 0);
    EXPECT_TRUE((*d)->Step(uniform(0)));
  }
  struct Case {
    const char* engine;
    const char* helper;
    const char* error;
  } cases[] = {
      {"onvif", "", "unknown motion detector"},
      {"MOG2", "", "unknown motion detector"},
      {"mog2", "", "OpenCV motion helper is unavailable"},
      {"knn", "/nonexistent/morvane-motion", "OpenCV motion helper could not start"},
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.MotionEngine = c.engine;
    auto d = newMotionDetector(ctx, c.helper, camera);
    ASSERT_FALSE(d) << c.engine;
    EXPECT_EQ(d.error().message(), c.error) << c.engine;
  }
}

}  // namespace
}  // namespace morvane::nvr
