// The recorder task of one camera: ffmpeg cuts the camera's relay stream
// into four-second Matroska files without re-encoding and lists each finished
// file on its standard output; every listed file is dated on the wall clock,
// classified, and handed to indexing. ffmpeg is restarted with back-off, and
// stopped by a watchdog when storage is blocked or the stream stalls.
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "nvr/core/service.h"
#include "nvr/pipeline/recording_files.h"
#include "nvr/pipeline/recording_policy.h"
#include "nvr/pipeline/segment_list.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

constexpr auto kLongestBackoff = 15s;
constexpr int64_t kStallSeconds = 45;
constexpr int64_t kThumbnailEveryMs = 60000;

int64_t unixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// "YYYY-MM-DD" of the UTC day holding the Unix millisecond ms.
std::string utcDay(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm day;
  ::gmtime_r(&t, &day);
  return fmt::format("{:04d}-{:02d}-{:02d}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

std::vector<std::string> segmenterArgs(const std::string& input, bool audio, const std::string& pattern) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin",
                                   "-rtsp_transport", "tcp", "-timeout", "10000000",
                                   "-i", input, "-map", "0:v:0"};
  // The audio map is optional ("?"), so a camera without an audio stream
  // still records.
  if (audio) args.insert(args.end(), {"-map", "0:a:0?"});
  args.insert(args.end(), {"-c", "copy", "-f", "segment", "-segment_time", "4", "-reset_timestamps", "1",
                           "-segment_format", "matroska", "-segment_format_options", "live=1",
                           "-segment_list_type", "csv", "-segment_list", "pipe:1", pattern});
  return args;
}

// The segment id: the file name without ".mkv".
std::string segmentID(const std::string& name) {
  return name.ends_with(".mkv") ? name.substr(0, name.size() - 4) : name;
}

// The file the segmenter writes after the listed one "<prefix>-NNNNNN.mkv";
// nothing when the name does not end in a counter.
std::optional<std::string> nextSegmentName(const std::string& listed) {
  const std::string id = segmentID(listed);
  const size_t dash = id.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  int counter = 0;
  const char* end = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(id.data() + dash + 1, end, counter);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return fmt::format("{}-{:06d}.mkv", id.substr(0, dash), counter + 1);
}

// What one ffmpeg run shares between its segment loop and its watchdog.
struct Run {
  Run(base::Context c, std::string dir) : ctx(std::move(c)), dayDir(std::move(dir)) {}
  const base::Context ctx;  // child of the recorder context; cancelling it stops ffmpeg
  const std::string dayDir;
  std::atomic<int64_t> lastProgress{unixSeconds()};  // Unix seconds
  std::atomic<bool> storageRetry{false};             // indexing had to be retried
  SegmentClock clock;                                // segment loop only
};

// recordLoop's state across runs. Not thread-safe: only the recorder task
// uses it, apart from the Run it shares with a watchdog.
class CameraRecorder {
 public:
  CameraRecorder(Service& service, base::Context ctx, std::shared_ptr<RecordingPolicy> policy, Camera camera)
      : service_(service),
        ctx_(std::move(ctx)),
        policy_(std::move(policy)),
        camera_(std::move(camera)),
        activeKey_("record-" + camera_.ID) {}
  CameraRecorder(const CameraRecorder&) = delete;
  CameraRecorder& operator=(const CameraRecorder&) = delete;

  void loop();

 private:
  enum class RunEnd { NotStarted, Interrupted, StorageRetried };
  // One ffmpeg run from start to exit.
  RunEnd run(const std::string& dayDir, const std::string& prefix);
  void watchdog(Run& run);
  // One line of the segment list; false when the recorder is stopping.
  bool segment(Run& run, const std::string& line);
  void setStatus(const std::string& state, const std::string& message) {
    service_.status(camera_.ID, [&](nvr::Status& s) {
      s.State = state;
      s.Message = message;
    });
  }

  Service& service_;
  const base::Context ctx_;
  const std::shared_ptr<RecordingPolicy> policy_;
  const Camera camera_;
  const std::string activeKey_;
  std::chrono::seconds backoff_ = 1s;
  int64_t lastThumbnail_ = 0;  // Unix ms of the last render started
};

void CameraRecorder::loop() {
  const std::string data = service_.options().Data;
  const std::string cameraDir = data + "/buffer/" + camera_.ID;
  if (!base::makeDirs(cameraDir)) {
    setStatus("error", "Cannot create recording directory");
    return;
  }
  while (!ctx_.done()) {
    if (std::string reason = service_.blockedReason(); !reason.empty()) {
      service_.status(camera_.ID, [&](nvr::Status& s) {
        s.State = "storage_full";
        s.Message = reason;
        s.RecorderPID = 0;
      });
      ctx_.wait(1s);
      continue;
    }
    setStatus("connecting", "Connecting to camera");

    // A run stays in the day it started in, even past midnight: its files
    // share one prefix and one directory.
    const int64_t startMs = unixMillis();
    const std::string prefix = fmt::format("{}-{}", startMs, Service::id().substr(0, 8));
    const std::string dayDir = cameraDir + "/" + utcDay(startMs);
    // Durability step 1: the directory entries exist on disk before any
    // segment is written into them.
    if (auto st = prepareRecordingDirectory(dayDir, data); !st) {
      setStatus("error", "Recording paused: could not prepare durable storage. " + st.error().message());
      ctx_.wait(5s);
      continue;
    }
    const RunEnd end = run(dayDir, prefix);
    if (end == RunEnd::NotStarted) {
      setStatus("error", "FFmpeg could not start");
      ctx_.wait(5s);
      continue;
    }
    if (ctx_.done()) return;
    setStatus("reconnecting", end == RunEnd::StorageRetried
                                  ? "Storage recovered; restarting recording"
                                  : "Stream interrupted; reconnecting automatically");
    ctx_.wait(backoff_);
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
  }
}

CameraRecorder::RunEnd CameraRecorder::run(const std::string& dayDir, const std::string& prefix) {
  Run run(ctx_.withCancel(), dayDir);
  // Cleanup and tiering leave the file being written alone.
  service_.active(activeKey_, dayDir + "/" + prefix + "-000000.mkv");
  const std::string input = "rtsp://" + service_.options().RelayRTSP + "/" + camera_.ID;
  auto proc = base::command(run.ctx, "ffmpeg",
                            segmenterArgs(input, camera_.Audio, dayDir + "/" + prefix + "-%06d.mkv"))
                  .stdoutPipe(64 * 1024)
                  .start();
  if (!proc) {
    service_.active(activeKey_, "");
    return RunEnd::NotStarted;
  }
  service_.status(camera_.ID, [pid = proc->pid()](nvr::Status& s) { s.RecorderPID = pid; });
  std::thread dog([this, &run] { watchdog(run); });

  std::string line;
  for (;;) {
    auto more = proc->readLine(&line);
    if (!more || !*more) {
      // An overlong line ends the reading for good; ffmpeg must not be left
      // blocked on a pipe nobody reads.
      if (!more) run.ctx.cancel();
      break;
    }
    if (!segment(run, line)) {
      run.ctx.cancel();
      break;
    }
  }
  (void)proc->wait();
  service_.active(activeKey_, "");
  run.ctx.cancel();
  dog.join();
  service_.status(camera_.ID, [](nvr::Status& s) { s.RecorderPID = 0; });
  return run.storageRetry ? RunEnd::StorageRetried : RunEnd::Interrupted;
}

// Stops the run within a second of a storage block, or once no segment has
// arrived for more than 45 whole seconds (a stalled stream).
void CameraRecorder::watchdog(Run& run) {
  while (run.ctx.wait(1s)) {
    if (!service_.blockedReason().empty() || unixSeconds() - run.lastProgress > kStallSeconds) {
      run.ctx.cancel();
      return;
    }
  }
}

bool CameraRecorder::segment(Run& run, const std::string& line) {
  auto entry = parseSegmentListLine(line);
  if (!entry) return true;
  const int64_t now = unixMillis();
  const int64_t endMs = secondsToMillis(entry->End);
  const int64_t base = run.clock.observe(now, endMs);
  const std::string name = std::filesystem::path(entry->File).filename().string();
  const std::string path = run.dayDir + "/" + name;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return true;  // vanished: not indexed by this run

  Segment seg;
  seg.Start = base + secondsToMillis(entry->Start);
  seg.End = base + endMs;
  // The mode that held while the segment was recorded, not the mode of now.
  Camera camera = service_.effectiveCamera(now, camera_);
  camera.Mode = policy_->mode(seg.Start, seg.End);
  seg.RetentionReason = service_.recordingRetentionReason(seg.Start, camera);
  seg.Mode = camera.Mode;
  seg.ID = segmentID(name);
  seg.CameraID = camera_.ID;
  seg.Path = path;
  seg.Size = info.st_size;
  seg.Retained = seg.RetentionReason != "buffer";
  // Durability steps 3 to 5. A storage failure stops ffmpeg (its files stay
  // where they are) while publishing keeps retrying this segment.
  auto published = service_.publishRecording(
      ctx_, flushRecording,
      [&run] {
        run.storageRetry = true;
        run.ctx.cancel();
      },
      seg);
  if (!published) return false;

  if (auto next = nextSegmentName(name)) service_.active(activeKey_, run.dayDir + "/" + *next);
  run.lastProgress = unixSeconds();

  service_.status(camera_.ID, [&seg](nvr::Status& s) {
    const bool motionMode = seg.Mode == "motion";
    s.State = motionMode && !seg.Retained ? "buffering" : "recording";
    s.Message = "Original video · no encoding";
    const bool cameraReportsMotion =
        s.MotionSource == "onvif" && s.MotionState == "analyzing" && s.CameraMotion == "active";
    if (motionMode && seg.Retained && !cameraReportsMotion) {
      s.Message = "Motion detection recovering · retaining footage";
    }
    s.LastSegment = seg.End;
  });
  if (service_.warmCamera(camera_)) (void)service_.ensureLive("native", true, camera_);
  if (seg.Retained && unixMillis() - lastThumbnail_ >= kThumbnailEveryMs && service_.thumbnail(seg)) {
    lastThumbnail_ = unixMillis();
  }
  backoff_ = 1s;
  return true;
}

}  // namespace

void Service::recordLoop(base::Context ctx, std::shared_ptr<RecordingPolicy> policy, Camera camera) {
  CameraRecorder(*this, std::move(ctx), std::move(policy), std::move(camera)).loop();
}

}  // namespace morvane::nvr
