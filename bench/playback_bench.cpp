// Playback benchmark: time to the first byte of a segment's media fragments
// (GET /api/recordings/{id}/stream.m4s) when the segment must first be
// remuxed by ffmpeg (cold) against when its copy is already in the cache,
// on a service of our own over a real socket. Each segment is a copy of one
// ffmpeg-made 4-second 720p H.264/AAC recording. Prints the medians of both
// and their ratio (cold / cached).
//
// Usage: playback_bench [segments [cached repeats]]. Not run by CI.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "http/testing.h"
#include "nvr/core/service.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Sends one GET and returns the milliseconds until the first byte of the
// answer arrived; reads the rest (the connection is closed by the server)
// and checks the status line.
double firstByteMillis(const std::string& address, const std::string& target) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect failed");
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", target);
  auto start = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    die("send failed");
  }
  std::string head;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (; n > 0; n = ::recv(fd, buf, sizeof buf, 0)) {
    if (head.size() < 12) head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!head.starts_with("HTTP/1.1 200")) die(target + " answered " + head.substr(0, 40));
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int segments, int repeats) {
  testing::TempDir dir;
  const std::string clip = dir.file("clip.mkv");
  auto made = base::command(base::Context::background().withTimeout(120s), "ffmpeg",
                            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=s=1280x720:r=25:d=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
                             "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             "-f", "matroska", clip})
                  .output();
  if (!made) die("ffmpeg: " + made.error().message());

  base::Context root = base::Context::background().withCancel();
  Options opt;
  opt.Data = dir.file("data");
  opt.Web = dir.file("web");
  opt.RelayBinary = "/bin/false";
  opt.MotionBinary = "/nonexistent/morvane-motion";
  opt.RelayHTTP = testing::freeAddress();
  opt.RelayRTSP = testing::freeAddress();
  opt.RelayWebRTC = testing::freeAddress();
  auto svc = Service::New(root, opt);
  if (!svc) die("service: " + svc.error().message());

  std::vector<std::string> ids;
  for (int i = 0; i < segments; ++i) {
    Segment s;
    s.ID = fmt::format("1700000000000-benchmrk-{:06d}", i);
    s.CameraID = "bench";
    s.Path = opt.Data + "/recordings/" + s.ID + ".mkv";
    s.Start = 1700000000000 + i * 4000;
    s.End = s.Start + 4000;
    s.Size = static_cast<int64_t>(std::filesystem::file_size(clip));
    s.Retained = true;
    std::filesystem::copy_file(clip, s.Path);
    if (auto st = (*svc)->database().AddSegment(s); !st) die("index: " + st.error().message());
    ids.push_back(s.ID);
  }

  std::vector<double> cold, cached;
  {
    http::testing::ServerThread server((*svc)->Handler());
    for (const std::string& id : ids) {
      const std::string target = "/api/recordings/" + id + "/stream.m4s";
      cold.push_back(firstByteMillis(server.address(), target));
      for (int r = 0; r < repeats; ++r) cached.push_back(firstByteMillis(server.address(), target));
    }
  }
  root.cancel();
  (*svc)->Close();

  const double c = median(cold), w = median(cached);
  std::printf("segments: %d (4 s, 1280x720 H.264 + AAC, %.1f MiB each), cached requests: %zu\n", segments,
              static_cast<double>(std::filesystem::file_size(clip)) / (1 << 20), cached.size());
  std::printf("time to first byte of stream.m4s, median\n");
  std::printf("  cold (ffprobe + ffmpeg remux): %9.3f ms\n", c);
  std::printf("  cached:                        %9.3f ms\n", w);
  std::printf("  ratio cold / cached:           %9.1f\n", c / w);
  return 0;
}

}  // namespace
}  // namespace morvane::nvr

int main(int argc, char** argv) {
  int segments = argc > 1 ? std::atoi(argv[1]) : 8;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (segments < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: playback_bench [segments [cached repeats]]\n");
    return 2;
  }
  return morvane::nvr::run(segments, repeats);
}
