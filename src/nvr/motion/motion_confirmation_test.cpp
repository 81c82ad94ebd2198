// The confirmation state machine fed by hand: runs of active pictures, the
// Pre reach-back, extension within Post and a new event after a longer gap.
#include "nvr/motion/motion_confirmation.h"

#include <gtest/gtest.h>

#include <optional>

namespace morvane::nvr {
namespace {

constexpr int64_t kT0 = 1'700'000'000'000;

MotionSample sample(bool active, double score = 10, bool ready = true) {
  MotionSample s;
  s.Active = active;
  s.Ready = ready;
  s.Score = score;
  return s;
}

Camera settings(int confirm = 2) {
  Camera c;
  c.MotionConfirm = confirm;
  c.Pre = 8;
  c.Post = 12;
  return c;
}

TEST(MotionConfirmation, NeedsConsecutiveTrustworthyActivePictures) {
  MotionConfirmation m(settings());
  // One active picture between quiet ones, and active pictures that are not
  // ready yet, open nothing.
  EXPECT_FALSE(m.observe(sample(false), kT0));
  EXPECT_FALSE(m.observe(sample(true), kT0 + 500));
  EXPECT_FALSE(m.observe(sample(false), kT0 + 1000));
  EXPECT_FALSE(m.observe(sample(true, 10, false), kT0 + 1500));
  EXPECT_FALSE(m.observe(sample(true, 10, false), kT0 + 2000));

  // The second of two consecutive ones opens an event reaching Pre seconds
  // back from the first.
  EXPECT_FALSE(m.observe(sample(true, 5), kT0 + 2500));
  auto opened = m.observe(sample(true, 7), kT0 + 3000);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->ID.size(), 24u);
  EXPECT_EQ(opened->Start, kT0 + 2500 - 8000);
  EXPECT_EQ(opened->End, kT0 + 3000 + 12000);
  EXPECT_DOUBLE_EQ(opened->Score, 7);

  // Every further active picture of the run writes again.
  auto again = m.observe(sample(true, 3), kT0 + 3500);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, opened->ID);
  EXPECT_EQ(again->End, kT0 + 3500 + 12000);
  EXPECT_DOUBLE_EQ(again->Score, 7);  // the score only rises
}

TEST(MotionConfirmation, ExtendsWithinPostAndOpensAnewAfterALongerGap) {
  MotionConfirmation m(settings());
  m.observe(sample(true), kT0);
  auto first = m.observe(sample(true, 4), kT0 + 500);
  ASSERT_TRUE(first);

  // Quiet for exactly Post seconds after the last write: still the same event,
  // its start unchanged, and a higher score taken.
  m.observe(sample(false), kT0 + 1000);
  m.observe(sample(true), kT0 + 12000);
  auto extended = m.observe(sample(true, 9), kT0 + 12500);
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->ID, first->ID);
  EXPECT_EQ(extended->Start, first->Start);
  EXPECT_EQ(extended->End, kT0 + 12500 + 12000);
  EXPECT_DOUBLE_EQ(extended->Score, 9);

  // A gap longer than Post: a new event with its own start and score.
  m.observe(sample(false), kT0 + 13000);
  m.observe(sample(true, 2), kT0 + 25000);
  auto fresh = m.observe(sample(true, 3), kT0 + 25501);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, first->ID);
  EXPECT_EQ(fresh->Start, kT0 + 25000 - 8000);
  EXPECT_DOUBLE_EQ(fresh->Score, 3);
}

TEST(MotionConfirmation, ConfirmOfOneOpensOnTheFirstActivePicture) {
  MotionConfirmation m(settings(1));
  auto opened = m.observe(sample(true), kT0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Start, kT0 - 8000);
}

}  // namespace
}  // namespace morvane::nvr
