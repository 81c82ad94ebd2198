// motion_pipeline_bench: the CPU the whole motion pipeline of one camera
// costs, as a share of one core.
//
// A fake camera (the relay program looping an H.264 test clip in real time)
// serves one stream; each run reads it exactly as the recorder's motion loop
// does, with the decoder's own arguments, for a fixed time:
//   - decode only: the decoder, its pictures read and dropped (the baseline);
//   - difference: the decoder and the built-in frame-difference engine;
//   - mog2, knn: the decoder and the helper program through its client.
// Counted per run: the decoder's CPU, the helper's CPU and the reading
// thread's own CPU (the in-process engine and the pipe reads), from the
// first picture on, divided by the wall time. Printed per run with the
// ratio against the decode-only baseline measured in the same run.
//
// Usage: motion_pipeline_bench [seconds per run, default 20] [WxH, default 640x360]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proc_cpu.h"
#include "base/process.h"
#include "nvr/motion/motion_decoder.h"
#include "nvr/motion/motion_detector.h"
#include "support/fake_camera.h"

using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "motion_pipeline_bench: %s\n", message.c_str());
  std::exit(1);
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
  double decoder = 0;   // CPU share of one core, percent
  double detector = 0;  // the helper process or the reading thread
  int pictures = 0;
  double total() const { return decoder + detector; }
};

// One pipeline for seconds; engine empty for decode only.
Run measure(const std::string& relayRTSP, const std::string& engine, int seconds) {
  nvr::Camera camera;
  camera.ID = "cam";
  camera.MotionEngine = engine.empty() ? "difference" : engine;
  base::Context ctx = base::Context::background().withCancel();
  std::unique_ptr<nvr::MotionDetector> detector;
  if (!engine.empty()) {
    auto d = nvr::newMotionDetector(ctx, MORVANE_BIN_DIR "/morvane-motion", camera);
    if (!d) die(engine + ": " + d.error().message());
    detector = std::move(*d);
  }
  auto decoder =
      base::command(ctx, "ffmpeg", nvr::motionDecoderArguments(relayRTSP, camera)).stdoutPipe().start();
  if (!decoder) die(decoder.error().message());
  (void)decoder->renice(10);

  std::vector<uint8_t> picture(nvr::kPictureBytes);
  auto next = [&] {
    if (!nvr::readPicture(decoder->stdoutFd(), picture)) die("the decoder stopped");
    if (detector) {
      auto s = detector->Step(picture);
      if (!s) die(engine + ": " + s.error().message());
    }
  };
  // Start-up (connecting, the first keyframe, the helper's start) is left out.
  next();
  const pid_t helper = detector ? detector->PID() : 0;
  const auto started = Clock::now();
  const double decoder0 = bench::processCPUSeconds(decoder->pid());
  const double helper0 = helper > 0 ? bench::processCPUSeconds(helper) : 0;
  const double thread0 = threadCPUSeconds();
  Run run;
  while (Clock::now() - started < std::chrono::seconds(seconds)) {
    next();
    run.pictures++;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  run.decoder = (bench::processCPUSeconds(decoder->pid()) - decoder0) / wall * 100;
  const double helperCPU = helper > 0 ? bench::processCPUSeconds(helper) - helper0 : 0;
  run.detector = (helperCPU + (threadCPUSeconds() - thread0)) / wall * 100;
  ctx.cancel();
  (void)decoder->wait();
  if (detector) detector->Close();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  testing::Pattern pattern{.width = 640, .height = 360, .rate = 10};
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &pattern.width, &pattern.height) != 2) die("size must be WxH");
  if (seconds <= 0) die("seconds must be positive");

  testing::TempDir tmp;
  const std::string clip = tmp.file("camera.mp4");
  std::fprintf(stderr, "encoding the %dx%d test clip...\n", pattern.width, pattern.height);
  if (auto st = testing::encodeClip(clip, pattern, 20, "1M"); !st) die("cannot encode: " + st.error().message());
  testing::FakeCamera camera({{"cam", testing::clipLoop(clip)}});
  if (!camera.ok()) die("the fake camera did not start");

  std::printf("motion pipeline per camera: %dx%d H.264 at %d fps through the relay, %d s per run\n", pattern.width,
              pattern.height, pattern.rate, seconds);
  std::printf("CPU as %% of one core (decoder niced to 10)\n\n");
  std::printf("%-12s %10s %10s %10s %10s %12s\n", "pipeline", "decoder", "detector", "total", "pictures",
              "vs decode");
  const Run base = measure(camera.rtspAddress(), "", seconds);
  auto print = [&](const char* name, const Run& r) {
    std::printf("%-12s %9.2f%% %9.2f%% %9.2f%% %10d %11.2fx\n", name, r.decoder, r.detector, r.total(),
                r.pictures, r.total() / base.total());
    std::fflush(stdout);
  };
  print("decode only", base);
  for (const char* engine : {"difference", "mog2", "knn"}) print(engine, measure(camera.rtspAddress(), engine, seconds));
  return 0;
}
