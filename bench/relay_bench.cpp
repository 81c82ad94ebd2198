// relay_bench: what the relay costs and what its keyframe cache buys.
//
// A fake camera (a relay program without keyframe cache, publishing a
// pre-encoded 1080p H.264 clip at about 4 Mbit/s with a 1 s GOP in real
// time) is read by 1, 4 and 16 readers, first directly and then through the
// relay under test. Printed: the CPU seconds per reader-minute of the
// process serving the readers (the camera directly, or the relay; each also
// ingests the stream once), and the time from PLAY to the first keyframe
// packet through the relay with and without its cache and directly from the
// camera, with ratios against the direct baseline.
//
// Run from the repository root after building: build/<dir>/bench/relay_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "proc_cpu.h"
#include "base/process.h"
#include "relay/keyframe.h"
#include "relay/relay_program.h"
#include "relay/rtsp_client.h"
#include "support/temp_dir.h"

using namespace morvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kMeasure = 20s;
constexpr int kRepeats = 3;  // direct and relay alternate; medians are printed
constexpr int kKeyframeSamples = 12;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}
struct ReadResult {
  double cpuPerReaderMinute = 0;
  double mbitPerReader = 0;
};

// N readers on url for kMeasure, while the CPU of `server` is watched.
ReadResult readFor(const std::string& url, int readers, pid_t server) {
  std::atomic<bool> stop{false};
  std::atomic<int> playing{0};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; i++) {
    threads.emplace_back([&] {
      auto c = relay::RtspClient::connect(url);
      if (!c || !c->play()) die("a reader could not play " + url);
      playing++;
      uint64_t mine = 0;
      bool counting = false;
      while (!stop) {
        auto f = c->next();
        if (!f) die("a reader lost " + url + ": " + f.error().message());
        if (counting) mine += f->data.size();
        // Bytes count once every reader plays, so a cache burst is left out.
        if (!counting && playing == readers) counting = true;
      }
      bytes += mine;
    });
  }
  while (playing < readers) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(2s);  // settle: the cache bursts are through
  double cpu0 = morvane::bench::processCPUSeconds(server);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  double cpu = morvane::bench::processCPUSeconds(server) - cpu0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  double minutes = seconds / 60;
  ReadResult r;
  r.cpuPerReaderMinute = cpu / (readers * minutes);
  r.mbitPerReader = static_cast<double>(bytes) * 8 / 1e6 / (readers * (seconds + 2));
  return r;
}

// Milliseconds from sending PLAY to the first packet of a video keyframe.
double playToKeyframe(const std::string& url) {
  auto c = relay::RtspClient::connect(url);
  if (!c) die("cannot connect to " + url);
  auto d = c->request("DESCRIBE", url, {{"Accept", "application/sdp"}});
  if (!d || d->status != 200) die("DESCRIBE failed for " + url);
  auto desc = relay::parseDescription(d->body);
  if (!desc || desc->tracks.empty()) die("no description for " + url);
  auto s = c->request("SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  if (!s || s->status != 200) die("SETUP failed for " + url);
  auto t0 = std::chrono::steady_clock::now();
  auto p = c->request("PLAY", url);
  if (!p || p->status != 200) die("PLAY failed for " + url);
  for (;;) {
    auto f = c->next();
    if (!f) die("lost " + url);
    if (f->channel != 0) continue;
    auto rtp = relay::parseRtp(f->data);
    if (rtp && relay::payloadHasKeyframe(relay::VideoCodec::H264, rtp->payload)) break;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
  double median, mean;
};

Spread keyframeTimes(const std::string& url, std::mt19937& rng) {
  std::vector<double> ms;
  for (int i = 0; i < kKeyframeSamples; i++) {
    // A random pause puts each PLAY at another point of the GOP.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    ms.push_back(playToKeyframe(url));
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  return {ms[ms.size() / 2], sum / static_cast<double>(ms.size())};
}

}  // namespace

int main() {
  testing::TempDir tmp;
  fs::path dir = tmp.path();
  std::string clip = tmp.file("camera.mp4");

  std::fprintf(stderr, "encoding the 1080p test clip...\n");
  auto encoded = base::command(base::Context::background(), "ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=1920x1080:rate=25", "-t", "12", "-c:v", "libx264", "-preset",
                                "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "2M", "-g", "25",
                                "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", clip})
                     .output();
  if (!encoded) die("cannot encode the clip: " + encoded.error().message());

  std::string binary = MORVANE_BIN_DIR "/morvane-relay";
  std::string source = "exec:ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i \"" + clip +
                       "\" -c copy -f mpegts -";
  // The camera starts every reader at the live edge, like a real camera.
  auto camera = relay::RelayProgram::start({binary, dir, "camera", {{"cam", source}}, {"-no-keyframe-cache"}});
  if (!camera) die(camera.error().message());
  auto cached = relay::RelayProgram::start({binary, dir, "relay", {{"cam", camera->url("cam")}}, {}});
  if (!cached) die(cached.error().message());

  std::printf("relay benchmark: 1080p H.264 at about 4 Mbit/s, 1 s GOP; CPU: median of %d runs of %lld s\n\n",
              kRepeats, static_cast<long long>(kMeasure.count()));
  std::printf("CPU seconds per reader-minute of the serving process\n");
  std::printf("%8s %16s %16s %8s %14s\n", "readers", "camera direct", "through relay", "ratio", "Mbit/s/reader");
  auto median = [](std::vector<ReadResult> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.cpuPerReaderMinute < b.cpuPerReaderMinute; });
    return v[v.size() / 2];
  };
  for (int n : {1, 4, 16}) {
    std::vector<ReadResult> directRuns, relayRuns;
    for (int i = 0; i < kRepeats; i++) {
      directRuns.push_back(readFor(camera->url("cam"), n, camera->pid()));
      relayRuns.push_back(readFor(cached->url("cam"), n, cached->pid()));
    }
    ReadResult direct = median(directRuns), relayed = median(relayRuns);
    std::printf("%8d %16.4f %16.4f %8.2f %14.2f\n", n, direct.cpuPerReaderMinute, relayed.cpuPerReaderMinute,
                relayed.cpuPerReaderMinute / direct.cpuPerReaderMinute, relayed.mbitPerReader);
    std::fflush(stdout);
  }

  auto uncached = relay::RelayProgram::start(
      {binary, dir, "relay-nocache", {{"cam", camera->url("cam")}}, {"-no-keyframe-cache"}});
  if (!uncached) die(uncached.error().message());
  // Hold both relays' sources running while keyframe times are taken, so no
  // sample sees a source start.
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (std::string url : {cached->url("cam"), uncached->url("cam")}) {
    holders.emplace_back([url, &done] {
      auto c = relay::RtspClient::connect(url);
      if (!c || !c->play()) die("cannot hold " + url);
      while (!done && c->next()) {
      }
    });
  }
  std::this_thread::sleep_for(3s);

  std::mt19937 rng(1);
  Spread direct = keyframeTimes(camera->url("cam"), rng);
  Spread withCache = keyframeTimes(cached->url("cam"), rng);
  Spread withoutCache = keyframeTimes(uncached->url("cam"), rng);
  std::printf("\nTime from PLAY to the first keyframe packet, %d samples each (ms)\n", kKeyframeSamples);
  std::printf("%-26s %10s %10s %16s\n", "", "median", "mean", "mean vs direct");
  std::printf("%-26s %10.1f %10.1f %16.2f\n", "camera direct", direct.median, direct.mean, 1.0);
  std::printf("%-26s %10.1f %10.1f %16.3f\n", "relay with keyframe cache", withCache.median, withCache.mean,
              withCache.mean / direct.mean);
  std::printf("%-26s %10.1f %10.1f %16.2f\n", "relay without cache", withoutCache.median, withoutCache.mean,
              withoutCache.mean / direct.mean);

  done = true;
  for (auto& t : holders) t.join();
  uncached->stop();
  cached->stop();
  camera->stop();
  return 0;
}
