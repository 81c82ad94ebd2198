// Live sessions: finding and starting them, keeping the sessions of
// recording cameras warm, ending them, and their summary for the status.
// Lock order: liveMu before mu; a buffer's own lock is taken with neither.
#include <set>
#include <vector>

#include "nvr/viewing/live_session.h"

namespace morvane::nvr {

namespace {

// A recording camera wrote a segment this recently.
constexpr int64_t kWarmSegmentMs = 20000;

}  // namespace

bool Service::warmCamera(const Camera& camera) {
  const int64_t now = unixMillis();
  base::ReaderLock lock(mu);
  if (!blocked.empty()) return false;
  auto it = cameras.find(camera.ID);
  if (it == cameras.end() || it->second.Removed) return false;
  if (effectiveCameraLocked(now, it->second).Mode == "disabled") return false;
  auto st = statuses.find(camera.ID);
  if (st == statuses.end()) return false;
  const nvr::Status& s = st->second;
  if (s.RecorderPID < 1 || (s.State != "recording" && s.State != "buffering")) return false;
  if (s.LastSegment <= now - kWarmSegmentMs) return false;
  return it->second.VideoCodec == "h264" || it->second.VideoCodec == "hevc";
}

std::shared_ptr<Service::LiveSession> Service::liveSession(const std::string& key) {
  base::MutexLock lock(liveMu);
  auto it = liveSessions.find(key);
  if (it == liveSessions.end() || it->second->ctx.done()) return nullptr;
  return it->second;
}

Result<std::shared_ptr<Service::LiveSession>> Service::ensureLive(const std::string& profile, bool warm,
                                                                  const Camera& camera) {
  base::MutexLock lock(liveMu);
  if (ctx.done()) return fail("recorder is stopping");
  auto stored = recordingCamera(camera.ID);
  if (!stored || stored->Removed) return fail("camera removed");

  const std::string key = camera.ID + "-" + profile;
  // A cancelled session still in the map is on its way out; its task only
  // removes the entry while it holds that session, so replacing it is safe.
  if (auto it = liveSessions.find(key); it != liveSessions.end() && !it->second->ctx.done()) {
    if (warm) it->second->warm = true;
    return it->second;
  }

  const bool compatible = profile == "compatible";
  std::optional<base::Slot> conversion = compatible ? conversions.tryTake() : std::nullopt;
  if (compatible && !conversion) return fail("Compatibility worker busy; retry shortly");
  auto session = std::make_shared<LiveSession>(camera.ID, profile, ctx.withCancel(), unixMillis(), warm);
  if (conversion) session->conversion.emplace(std::move(*conversion));
  liveSessions[key] = session;
  // Started under liveMu: a stopLiveSessions after this sees the session,
  // and one before it ran once the root context was cancelled, so the check
  // above refused. Close's wait on wg therefore covers every session.
  wg.go([this, session] { runLiveSession(session); });
  return session;
}

void Service::maintainLive() {
  std::vector<Camera> all;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, c] : cameras) all.push_back(c);
  }
  std::set<std::string> warmKeys;
  for (const Camera& c : all) {
    if (!warmCamera(c)) continue;
    (void)ensureLive("native", true, c);
    warmKeys.insert(c.ID + "-native");
  }
  base::MutexLock lock(liveMu);
  for (auto& [key, s] : liveSessions) s->warm = warmKeys.contains(key);
}

void Service::stopLiveSessions() {
  base::MutexLock lock(liveMu);
  for (auto& [key, s] : liveSessions) s->ctx.cancel();
}

void Service::cancelLiveSessions(const std::string& cameraID) {
  base::MutexLock lock(liveMu);
  for (auto& [key, s] : liveSessions) {
    if (key.starts_with(cameraID + "-")) s->ctx.cancel();
  }
}

nlohmann::ordered_json Service::liveBufferStatus() {
  std::vector<std::shared_ptr<LiveSession>> sessions;
  int64_t warm = 0;
  {
    base::MutexLock lock(liveMu);
    for (const auto& [key, s] : liveSessions) {
      sessions.push_back(s);
      if (s->warm) ++warm;
    }
  }
  uint64_t bytes = 0;
  int64_t ready = 0;
  for (const auto& s : sessions) {
    LiveBuffer::Stats st = s->buffer.stats();
    bytes += st.bytes;
    if (st.ready) ++ready;
  }
  return nlohmann::ordered_json{{"bytes", bytes},
                                {"sessions", sessions.size()},
                                {"warm", warm},
                                {"ready", ready},
                                {"maxBytesPerCamera", LiveBuffer::kMaxBytes}};
}

}  // namespace morvane::nvr
