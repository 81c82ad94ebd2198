// FakeCamera: a stand-in IP camera for tests and benchmarks: the relay
// program run as a child on two loopback ports chosen once, serving "exec:"
// streams that ffmpeg produces. It can be stopped and started again on the
// same ports, as a camera that loses power comes back at its old address.
// Also the source texts of the usual test streams. Not thread-safe; each
// test owns its camera. Linked only into tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "http/client.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::testing {

// ---- stream sources ----

struct Pattern {
  int width = 320;
  int height = 240;
  int rate = 10;       // frames per second; also the keyframe interval
  bool audio = false;  // a 440 Hz tone as AAC
};

// A live ffmpeg test pattern encoded as H.264 in real time.
inline std::string testPattern(const Pattern& p = {}) {
  std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
  std::string s = "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=" + size +
                  ":rate=" + std::to_string(p.rate);
  if (p.audio) s += " -f lavfi -i sine=frequency=440:sample_rate=16000";
  s += " -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -threads 1 -g " + std::to_string(p.rate);
  if (p.audio) s += " -c:a aac";
  return s + " -f mpegts -";
}

// Sound without a picture.
inline std::string audioOnly() {
  return "exec:ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=16000 "
         "-c:a aac -f mpegts -";
}

// Two H.264 video streams of different sizes in one source, first a then b.
inline std::string twoVideoStreams(const Pattern& a, const Pattern& b) {
  auto input = [](const Pattern& p) {
    return " -f lavfi -i testsrc2=size=" + std::to_string(p.width) + "x" + std::to_string(p.height) +
           ":rate=10";
  };
  return "exec:ffmpeg -hide_banner -loglevel error -re" + input(a) + input(b) +
         " -map 0:v -map 1:v -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -threads 1 -g 10"
         " -f mpegts -";
}

// A clip stream-copied in a loop in real time: a camera whose own encoding
// costs nothing.
inline std::string clipLoop(const std::string& path) {
  return "exec:ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i \"" + path + "\" -c copy -f mpegts -";
}

// Encodes seconds of test pattern (and tone) into path once, at a camera's
// bit rate and a 1 s keyframe interval, without B-frames as most IP cameras
// send, for clipLoop.
inline Status encodeClip(const std::string& path, const Pattern& p, int seconds, const std::string& bitrate) {
  std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(p.rate)};
  if (p.audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000"});
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-b:v", bitrate,
                           "-maxrate", bitrate, "-bufsize", bitrate, "-g", std::to_string(p.rate), "-keyint_min",
                           std::to_string(p.rate), "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p"});
  if (p.audio) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(path);
  auto out = base::command(base::Context::background(), "ffmpeg", args).output();
  if (!out) return fail(out.error());
  return {};
}

// ---- the camera ----

class FakeCamera {
 public:
  // streams: stream name → source text. Starts at once; ok() tells whether
  // it answered.
  explicit FakeCamera(std::map<std::string, std::string> streams, std::vector<std::string> args = {})
      : streams_(std::move(streams)), args_(std::move(args)), rtsp_(freeAddress()), api_(freeAddress()) {
    writeConfig();
    start();
  }
  ~FakeCamera() { stop(); }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  bool ok() const { return process_ != nullptr; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Starts the relay program on the camera's ports and waits up to 10 s for
  // its API; false when it did not come up.
  bool start() {
    if (process_) return true;
    ctx_ = base::Context::background().withCancel();
    auto p = base::command(ctx_, std::string(MORVANE_BIN_DIR) + "/morvane-relay", arguments()).start();
    if (!p) return false;
    process_ = std::make_unique<base::Process>(std::move(*p));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (get("/api").status != 200) {
      if (std::chrono::steady_clock::now() > until || process_->exited()) {
        stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Interrupts the relay (which ends its sources and readers) and waits for it.
  void stop() {
    if (!process_) return;
    ctx_.cancel();
    (void)process_->wait();
    process_.reset();
  }

  std::string url(const std::string& stream) const { return "rtsp://" + rtsp_ + "/" + stream; }
  const std::string& rtspAddress() const { return rtsp_; }
  const std::string& apiAddress() const { return api_; }

  // One request to the relay API; status 0 when it failed.
  http::ClientResponse request(const std::string& method, const std::string& target) const {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + api_ + target;
    auto r = client_.send(base::Context::background().withTimeout(std::chrono::seconds(5)), req);
    return r ? *r : http::ClientResponse{};
  }
  http::ClientResponse get(const std::string& target) const { return request("GET", target); }
  // GET /api/streams: name → {"kind", "state", "readers", "playing"}.
  nlohmann::json streams() const {
    auto j = nlohmann::json::parse(get("/api/streams").body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

 private:
  void writeConfig() {
    nlohmann::json config = {{"api", {{"listen", api_}, {"origin", ""}}},
                             {"rtsp", {{"listen", rtsp_}}},
                             {"webrtc", {{"listen", "127.0.0.1:0"}, {"candidates", {"127.0.0.1:0"}}}},
                             {"log", {{"level", "error"}}},
                             {"streams", streams_}};
    writeFile(dir_.file("camera.json"), config.dump());
  }
  std::vector<std::string> arguments() const {
    std::vector<std::string> a = {"-config", dir_.file("camera.json")};
    a.insert(a.end(), args_.begin(), args_.end());
    return a;
  }

  TempDir dir_;
  std::map<std::string, std::string> streams_;
  std::vector<std::string> args_;
  std::string rtsp_, api_;
  base::Context ctx_ = base::Context::background();
  std::unique_ptr<base::Process> process_;
  mutable http::Client client_;
};

}  // namespace morvane::testing
