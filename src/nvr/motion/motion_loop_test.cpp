// The motion loop, its supervisor and the outage report, in process with a
// real database and fake helper programs that note each start: detectors
// that cannot start and their growing retry delay, a blocked store that
// pauses detection without processes, supervisor cycles, and the status and
// activity entries of a camera-event fallback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"
#include "nvr/motion/motion_status.h"
#include "support/nvr_process.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using morvane::testing::eventually;
using testing::queryInt;
using testing::queryText;

// This suffix follows each outage message in the activity log.
constexpr char kRetained[] = " Motion-only footage is retained until detection recovers.";

// A helper that appends the time of each engine start (ns) to a file, then
// answers its handshake with the wrong protocol tag. The service's version
// check at construction is not counted.
class FailingHelper {
 public:
  explicit FailingHelper(const morvane::testing::TempDir& dir)
      : path_(dir.file("helper")), starts_(dir.file("starts")) {
    // The fake helper exits 1 on --version, so the version check fails. On any other start, it
    // appends the time in ns to the starts file and answers with a wrong tag, so each detector
    // start fails after being noted.
    morvane::testing::writeFile(path_, "#!/bin/sh\n[ \"$1\" = --version ] && exit 1\ndate +%s%N >>'" + starts_ +
                                    "'\necho 'other-protocol-v9 1'\n");
    ::chmod(path_.c_str(), 0700);
  }
  const std::string& path() const { return path_; }
  std::vector<int64_t> starts() const {
    std::vector<int64_t> out;
    std::ifstream in(starts_);
    // Nanoseconds are turned into milliseconds to compare against retry delays.
    for (int64_t ns; in >> ns;) out.push_back(ns / 1'000'000);
    return out;
  }

 private:
  std::string path_, starts_;
};

class MotionLoopTest : public ::testing::Test {
 protected:
  MotionLoopTest()
      : helper_(dir_), service_([this](Options& o) { o.MotionBinary = helper_.path(); }) {
    camera_.ID = "cam";
    camera_.Mode = "motion";
    camera_.MotionEngine = "mog2";
  }
  void SetUp() override {
    ASSERT_TRUE(service_.ok());
    ServiceProbe::putCamera(*service_, camera_);
  }
  void TearDown() override {
    loop_.cancel();
    if (task_.joinable()) task_.join();
  }
  void runLoop() {
    task_ = std::thread([this] { service_->motionLoop(loop_, camera_); });
  }
  nvr::Status status() { return ServiceProbe::statusOf(*service_, "cam"); }
  std::string activityText(const std::string& key) {
    return queryText(service_->database(), "SELECT message FROM activity_logs WHERE event_key=? AND resolved_at=0",
                     key);
  }

  morvane::testing::TempDir dir_;
  FailingHelper helper_;
  testing::ServiceFixture service_;
  Camera camera_;
  // TearDown cancels this context and joins the loop thread, so no loop outlives the fixture.
  base::Context loop_ = base::Context::background().withCancel();
  std::thread task_;
};

TEST_F(MotionLoopTest, DetectorThatCannotStartIsRetriedWithGrowingDelay) {
  // Footage waiting in the buffer is retained at the first outage.
  const int64_t now = unixMillis();
  ASSERT_TRUE(service_->database().AddSegment(Segment{.RetentionReason = "buffer", .Mode = "motion", .ID = "seg",
                                                      .CameraID = "cam", .Path = "/x.mkv", .Start = now - 4000,
                                                      .End = now, .Size = 1, .Retained = false}));
  runLoop();
  // Three starts give two gaps: the first should be one 2 s delay and the second one 4 s delay.
  ASSERT_TRUE(eventually(30s, [&] { return helper_.starts().size() >= 3; }));
  auto starts = helper_.starts();
  const int64_t first = starts[1] - starts[0], second = starts[2] - starts[1];
  EXPECT_GE(first, 1900);
  EXPECT_GE(second, 3900);
  // The upper bound on the first gap shows the delay was not doubled before its first use.
  EXPECT_LT(first, 3900);

  nvr::Status s = status();
  EXPECT_EQ(s.MotionState, "unavailable");
  // The detector fails before the decoder is launched, so no decoder pid is ever recorded.
  EXPECT_EQ(s.MotionPID, 0);  // the decoder never started
  EXPECT_GE(s.MotionUncertainUntil, now);
  EXPECT_EQ(activityText("motion-cam"), std::string("Selected motion detector could not start.") + kRetained);
  // Repeated failures count into the same open activity row instead of adding rows.
  EXPECT_GE(queryInt(service_->database(), "SELECT occurrences FROM activity_logs WHERE event_key='motion-cam'"), 2);
  // The buffer segment waiting at the first outage is rescued as "outage" and retained.
  EXPECT_EQ(queryText(service_->database(), "SELECT reason FROM segment_retention WHERE segment_id='seg'"), "outage");
  EXPECT_EQ(queryInt(service_->database(), "SELECT retained FROM segments WHERE id='seg'"), 1);
}

TEST_F(MotionLoopTest, BlockedStoragePausesWithoutStartingAnything) {
  ServiceProbe::setBlocked(*service_, "Storage is full.");
  runLoop();
  ASSERT_TRUE(eventually(10s, [&] { return status().MotionState == "paused"; }));
  // The uncertain moment moves on with every pass of the paused loop; seeing
  // it move proves the loop went round again without starting a process.
  const int64_t firstPass = status().MotionUncertainUntil;
  // MotionUncertainUntil is set to now on each paused pass, so a later value shows the loop went
  // round again.
  ASSERT_TRUE(eventually(10s, [&] { return status().MotionUncertainUntil > firstPass; }));
  EXPECT_EQ(status().MotionState, "paused");
  // No helper start is noted while paused, so the paused loop launched nothing.
  EXPECT_TRUE(helper_.starts().empty());

  ServiceProbe::setBlocked(*service_, "");
  // Once unblocked, the loop starts the fake helper, which fails and leaves the state
  // "unavailable".
  ASSERT_TRUE(eventually(10s, [&] { return !helper_.starts().empty(); }));
  ASSERT_TRUE(eventually(10s, [&] { return status().MotionState == "unavailable"; }));
}

TEST_F(MotionLoopTest, SupervisorAppliesEachUpdateAfterEndingTheLastCycle) {
  auto updates = std::make_shared<base::Handoff<MotionUpdate>>();
  // The supervisor gets its camera updates through the Handoff, one at a time.
  task_ = std::thread([&] { service_->superviseMotion(loop_, updates, camera_); });
  ASSERT_TRUE(eventually(10s, [&] { return status().MotionState == "unavailable"; }));
  EXPECT_EQ(status().MotionSource, "mog2");

  auto apply = [&](const Camera& c) {
    MotionUpdate update{c, base::Context::background().withCancel()};
    ASSERT_TRUE(updates->send(loop_.withTimeout(10s), update));
    // An update counts as applied once its done context is finished. The waits below rely on the
    // previous cycle having ended by then.
    ASSERT_TRUE(eventually(10s, [&] { return update.done.done(); }));
  };

  Camera off = camera_;
  off.Motion = false;
  apply(off);
  // The cycle has ended by the time the update is acknowledged.
  const size_t starts = helper_.starts().size();
  // Turning motion off resolves the open "motion-cam" entry with the disabled text.
  EXPECT_EQ(status().MotionState, "disabled");
  EXPECT_EQ(queryText(service_->database(),
                      "SELECT resolution FROM activity_logs WHERE event_key='motion-cam' AND resolved_at>0"),
            "Motion detection was disabled.");

  Camera events = camera_;
  events.MotionEngine = "onvif";
  // With a camera-event engine, the status shows the camera-event source and connection. No local
  // helper runs, so the start count stays where it was.
  apply(events);
  ASSERT_TRUE(eventually(10s, [&] { return status().MotionState == "unavailable"; }));
  nvr::Status s = status();
  EXPECT_EQ(s.MotionSource, "onvif");
  EXPECT_EQ(s.MotionActiveEngine, "onvif");
  EXPECT_EQ(s.MotionConnection, "connecting");
  EXPECT_EQ(s.CameraMotion, "unknown");
  EXPECT_EQ(helper_.starts().size(), starts);
}

TEST_F(MotionLoopTest, FallbackOutageKeepsTheCameraEventState) {
  service_->status("cam", [](nvr::Status& s) {
    s.MotionSource = "onvif";
    s.MotionState = "degraded";
    s.MotionLastFrame = 111;
    s.MotionFallbackState = "analyzing";
    s.MotionFallbackLastFrame = 222;
  });
  Camera fallback = camera_;
  fallback.localFallback = true;

  // Without a camera-event problem the camera-event entry is left alone.
  service_->motionUnavailable("reconnecting", "Motion analysis was interrupted; retrying automatically.", fallback);
  nvr::Status s = status();
  EXPECT_EQ(s.MotionState, "degraded");
  EXPECT_EQ(s.MotionLastFrame, 111);
  EXPECT_EQ(s.MotionFallbackState, "reconnecting");
  EXPECT_EQ(s.MotionFallbackLastFrame, 222);
  EXPECT_GT(s.MotionUncertainUntil, 0);
  EXPECT_EQ(activityText("motion-fallback-cam"),
            std::string("Motion analysis was interrupted; retrying automatically.") + kRetained);
  // No "motion-cam" entry is open; the empty result is the query helper's no-row marker.
  EXPECT_EQ(activityText("motion-cam"), "<no row>");

  service_->status("cam", [](nvr::Status& s) { s.MotionEventProblem = "Camera events stopped."; });
  service_->refreshFallbackActivity(true, fallback);
  // With a camera-event problem, the camera entry notes that the local fallback is covering for
  // it.
  EXPECT_EQ(activityText("motion-cam"), "Camera events stopped. Local fallback is monitoring motion.");
  service_->motionUnavailable("unavailable", "Selected motion detector could not start.", fallback);
  // After the fallback also fails, the camera entry says footage is retained instead.
  EXPECT_EQ(activityText("motion-cam"), std::string("Camera events stopped.") + kRetained);
}

TEST(MotionStatus, FallbackMappingRoutesStateAndFrameOnly) {
  nvr::Status s;
  s.MotionState = "analyzing";
  s.MotionLastFrame = 1;
  s.MotionFallbackState = "starting";
  s.MotionFallbackLastFrame = 2;
  auto change = [](nvr::Status& st) {
    EXPECT_EQ(st.MotionState, "starting");
    st.MotionState = "warming up";
    st.MotionLastFrame = 3;
    st.MotionScore = 4;
  };
  // With the fallback flag set, the change sees MotionFallbackState as MotionState. Its writes of
  // state and last frame go to the fallback fields, while other fields such as the score land
  // directly.
  applyMotionStatus(s, true, change);
  EXPECT_EQ(s.MotionState, "analyzing");
  EXPECT_EQ(s.MotionLastFrame, 1);
  EXPECT_EQ(s.MotionFallbackState, "warming up");
  EXPECT_EQ(s.MotionFallbackLastFrame, 3);
  EXPECT_EQ(s.MotionScore, 4);

  // Without the flag, the change writes the camera's own fields and the fallback ones are
  // untouched.
  applyMotionStatus(s, false, [](nvr::Status& st) { st.MotionState = "paused"; });
  EXPECT_EQ(s.MotionState, "paused");
  EXPECT_EQ(s.MotionFallbackState, "warming up");
}

}  // namespace
}  // namespace morvane::nvr
