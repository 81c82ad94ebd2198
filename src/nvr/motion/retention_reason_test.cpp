// Retention reasons: the classification table over hand-set statuses, and the
// service reading the camera's stored status.
#include "nvr/motion/retention_reason.h"

#include <gtest/gtest.h>

#include "nvr/core/service_testing.h"

namespace morvane::nvr {
namespace {

// Every case is classified at this one fixed instant, so the freshness limits can be hit exactly:
// 3000 ms before kNow for pictures and 10000 ms for event pulls.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kStart = kNow - 4000;  // the segment just finished

// Local detection, healthy for this segment.
nvr::Status local() {
  // Each field passes a check in the local path: a picture 2000 ms old is within 3000 ms, and an
  // uncertain moment ending at kStart - 1 is strictly before the start.
  nvr::Status s;
  s.MotionSource = "difference";
  s.MotionActiveEngine = "difference";
  s.MotionState = "analyzing";
  s.MotionLastFrame = kNow - 2000;
  s.MotionUncertainUntil = kStart - 1;
  return s;
}

// Camera events, initialized and fresh, no motion.
nvr::Status events() {
  // Every trust condition holds (pull 1 s old, subscription 60 s ahead); with CameraMotion
  // "inactive" the result comes from the uncertainty check alone.
  nvr::Status s;
  s.MotionSource = "onvif";
  s.MotionActiveEngine = "onvif";
  s.MotionState = "analyzing";
  s.CameraMotion = "inactive";
  s.MotionConnection = "connected";
  s.MotionEventLastPull = kNow - 1000;
  s.MotionEventExpires = kNow + 60000;
  s.MotionUncertainUntil = kStart - 1;
  return s;
}

// Camera events in doubt, a local fallback in charge and healthy.
nvr::Status fallback() {
  // "degraded" and "unknown" would fail the camera-event checks, but an active engine that is
  // neither empty nor "onvif" routes the decision to the fallback's own state and last frame.
  nvr::Status s = events();
  s.MotionActiveEngine = "mog2";
  s.MotionState = "degraded";
  s.CameraMotion = "unknown";
  s.MotionFallbackState = "analyzing";
  s.MotionFallbackLastFrame = kNow - 2000;
  return s;
}

// Takes the base status by value and returns the changed copy, so no case sees another case's
// edits.
template <class F>
nvr::Status with(nvr::Status s, F change) {
  change(s);
  return s;
}

// A default Status falls into the local path (an empty source is not "onvif") with an empty state,
// hence "outage"; any mode other than "motion" or "continuous", even "disabled", gives "buffer"
// without reading the status.
TEST(RetentionReason, Table) {
  struct Case {
    const char* name;
    std::string mode;
    nvr::Status status;
    const char* want;
  } cases[] = {
      {"continuous", "continuous", {}, "continuous"},
      {"disabled", "disabled", local(), "buffer"},
      {"unknown mode", "sometimes", {}, "buffer"},
      {"no status", "motion", {}, "outage"},

      {"local healthy", "motion", local(), "buffer"},
      {"local picture exactly 3 s old", "motion", with(local(), [](auto& s) { s.MotionLastFrame = kNow - 3000; }),
       "buffer"},
      {"local picture 4 s old", "motion", with(local(), [](auto& s) { s.MotionLastFrame = kNow - 4000; }),
       "outage"},
      {"local uncertain at the segment start", "motion",
       with(local(), [](auto& s) { s.MotionUncertainUntil = kStart; }), "outage"},
      {"local warming up", "motion", with(local(), [](auto& s) { s.MotionState = "warming up"; }), "outage"},
      {"local paused", "motion", with(local(), [](auto& s) { s.MotionState = "paused"; }), "outage"},

      {"events quiet", "motion", events(), "buffer"},
      {"events with an empty active engine", "motion", with(events(), [](auto& s) { s.MotionActiveEngine = ""; }),
       "buffer"},
      {"events active", "motion", with(events(), [](auto& s) { s.CameraMotion = "active"; }), "motion"},
      {"events active with an uncertain moment", "motion", with(events(), [](auto& s) {
         // An active camera returns "motion" before the uncertainty check, so a later uncertain
         // moment does not demote it.
         s.CameraMotion = "active";
         s.MotionUncertainUntil = kNow;
       }),
       "motion"},
      {"events uncertain at the segment start", "motion",
       with(events(), [](auto& s) { s.MotionUncertainUntil = kStart; }), "outage"},
      {"events pull 11 s old", "motion", with(events(), [](auto& s) { s.MotionEventLastPull = kNow - 11000; }),
       "outage"},
      {"events pull exactly 10 s old", "motion",
       with(events(), [](auto& s) { s.MotionEventLastPull = kNow - 10000; }), "buffer"},
      {"events subscription lapsed", "motion", with(events(), [](auto& s) { s.MotionEventExpires = kNow; }),
       "outage"},
      {"events disconnected", "motion", with(events(), [](auto& s) { s.MotionConnection = "disconnected"; }),
       "outage"},
      {"events state unknown", "motion", with(events(), [](auto& s) { s.CameraMotion = "unknown"; }), "outage"},
      {"events degraded", "motion", with(events(), [](auto& s) { s.MotionState = "degraded"; }), "outage"},

      {"fallback healthy", "motion", fallback(), "buffer"},
      {"fallback picture 4 s old", "motion",
       with(fallback(), [](auto& s) { s.MotionFallbackLastFrame = kNow - 4000; }), "outage"},
      {"fallback warming up", "motion", with(fallback(), [](auto& s) { s.MotionFallbackState = "warming up"; }),
       "outage"},
      {"fallback uncertain at the segment start", "motion",
       with(fallback(), [](auto& s) { s.MotionUncertainUntil = kStart; }), "outage"},
  };
  for (const auto& c : cases) {
    // The case name is printed with any mismatch, since the cases share one loop.
    EXPECT_EQ(retentionReason(c.mode, c.status, kStart, kNow), c.want) << c.name;
  }
}

TEST(RetentionReason, ServiceReadsTheCamerasStatus) {
  testing::ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Camera cam;
  cam.ID = "cam1";
  cam.Mode = "motion";
  ServiceProbe::putCamera(*s, cam);
  const int64_t start = unixMillis() - 4000;
  // No status has been stored for the camera yet, so the service classifies a default status,
  // which is "outage".
  EXPECT_EQ(s->recordingRetentionReason(start, cam), "outage");

  s->status(cam.ID, [&](nvr::Status& st) {
    st.MotionSource = "difference";
    st.MotionState = "analyzing";
    st.MotionLastFrame = unixMillis();
    // Fresh picture and uncertainty ending just before start satisfy every local check.
    st.MotionUncertainUntil = start - 1;
  });
  EXPECT_EQ(s->recordingRetentionReason(start, cam), "buffer");
  // Now the uncertain moment equals the segment start, which fails the strict "before start" test.
  EXPECT_EQ(s->recordingRetentionReason(start - 1, cam), "outage");
  cam.Mode = "continuous";
  // Continuous mode is decided before any status lookup.
  EXPECT_EQ(s->recordingRetentionReason(start, cam), "continuous");
}

}  // namespace
}  // namespace morvane::nvr
