// The packager task of a live session: an upload receiver for the session's
// buffer and, while the session lasts, an ffmpeg packager on the camera's
// relay stream, restarted with back-off when it exits.
#include "nvr/viewing/packager.h"

#include <chrono>

#include "base/process.h"
#include "nvr/viewing/live_session.h"
#include "nvr/viewing/upload_receiver.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

std::vector<std::string> packagerArgs(const PackagerRun& run) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", run.input,
                                "-map", "0:v:0", "-map", "0:a:0?", "-sn"};
  if (run.profile == "compatible") {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-vf",
                       "scale=w='min(1280,iw)':h=-2", "-pix_fmt", "yuv420p", "-g", "24", "-threads", "1"});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
    // Browsers play HEVC in MP4 only under the hvc1 sample entry.
    if (run.videoCodec == "hevc") a.insert(a.end(), {"-tag:v", "hvc1"});
  }
  if (run.audioCodec == "aac") {
    a.insert(a.end(), {"-c:a", "copy", "-bsf:a", "aac_adtstoasc"});
  } else {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k"});
  }
  a.insert(a.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", "12", "-hls_flags",
                     "independent_segments+program_date_time", "-hls_segment_type", "fmp4",
                     "-hls_fmp4_init_filename", run.prefix + "-init.mp4", "-start_number",
                     std::to_string(run.startNumber), "-method", "PUT", "-hls_segment_filename",
                     run.uploadBase + run.prefix + "-%06d.m4s", run.uploadBase + "index.m3u8"});
  return a;
}

namespace {

constexpr int64_t kIdleMs = 20000;  // a session without viewers lasts this long unless warm
constexpr auto kMaxBackoff = 15s;

}  // namespace

bool Service::liveShouldStop(const LiveSession& s) {
  {
    base::MutexLock lock(liveMu);
    if (!s.warm && unixMillis() - s.used > kIdleMs) return true;
  }
  return !blockedReason().empty();
}

void Service::runLiveSession(const std::shared_ptr<LiveSession>& session) {
  packageLive(*session);
  session->ctx.cancel();
  {
    base::MutexLock lock(liveMu);
    auto it = liveSessions.find(session->key());
    if (it != liveSessions.end() && it->second == session) liveSessions.erase(it);
  }
  session->conversion.reset();
}

void Service::packageLive(LiveSession& s) {
  auto receiver = UploadReceiver::start(s.ctx, s.buffer, id());
  if (!receiver) return;

  auto backoff = 1s;
  while (!s.ctx.done()) {
    if (liveShouldStop(s)) return;
    std::optional<Camera> camera = recordingCamera(s.cameraID);
    if (!camera || camera->Removed) return;

    auto format = liveFormat(s.ctx, *camera);
    if (!format) {
      s.ctx.wait(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }

    PackagerRun run{.profile = s.profile,
                    .input = "rtsp://" + opt.RelayRTSP + "/" + s.cameraID,
                    .videoCodec = format->VideoCodec,
                    .audioCodec = format->AudioCodec,
                    .prefix = id().substr(0, 8),
                    .uploadBase = (*receiver)->base(),
                    .startNumber = unixMillis() / 1000};
    base::Context runCtx = s.ctx.withCancel();
    auto packager = base::command(runCtx, "ffmpeg", packagerArgs(run)).nice(10).start();
    if (!packager) return;

    bool stop = false;
    for (;;) {
      if (!s.ctx.wait(1s) || liveShouldStop(s)) {
        stop = true;
        break;
      }
      if (s.buffer.stats().ready) backoff = 1s;
      if (packager->exited()) break;
    }
    // Emptied only once the packager is gone, so the next run (with its new
    // prefix) starts from nothing rather than from the old run's tail.
    runCtx.cancel();
    (void)packager->wait();
    s.buffer.reset();
    if (stop) return;
    s.ctx.wait(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace morvane::nvr
