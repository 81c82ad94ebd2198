// The synthetic test source: the "demo" camera seeded into an empty database
// and the clip the relay loops as the stream "synthetic".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

namespace {

bool flushFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = base::syncFile(fd, path).has_value();
  ::close(fd);
  return ok;
}

}  // namespace

morvane::Status Service::seedSyntheticCamera() {
  Camera c;  // the creation defaults
  c.ID = "demo";
  c.Name = "Studio · synthetic";
  c.URL = "rtsp://" + opt.RelayRTSP + "/synthetic";
  c.VideoCodec = "h264";
  c.AudioCodec = "aac";
  c.Width = 640;
  c.Height = 360;
  if (auto st = store->SaveCamera(c); !st) return st;
  base::WriterLock lock(mu);
  cameras[c.ID] = c;
  return {};
}

// 30 s of a plain dark-blue picture, then 8 s of a moving test pattern, at 10
// frames per second with a quiet 440 Hz tone. The clip is generated under a
// temporary name and renamed into place, so an interrupted run never leaves a
// truncated clip that later starts would take as finished.
morvane::Status Service::makeSynthetic() {
  const std::string path = opt.Data + "/synthetic.mp4";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  const std::string partial = opt.Data + "/synthetic.partial.mp4";
  auto out = base::command(ctx.withTimeout(45s), "ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-y",
                            "-f", "lavfi", "-i", "color=c=0x142437:s=640x360:r=10:d=30",
                            "-f", "lavfi", "-i", "testsrc2=s=640x360:r=10:d=8",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=38",
                            "-filter_complex_threads", "1",
                            "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v];[2:a]volume=0.03[a]",
                            "-map", "[v]", "-map", "[a]",
                            "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
                            "-pix_fmt", "yuv420p", "-g", "20", "-bf", "0",
                            "-c:a", "aac", "-movflags", "+faststart", partial})
                 .output();
  if (!out || !flushFile(partial) || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::filesystem::remove(partial, ec);
    return fail("could not generate synthetic stream");
  }
  (void)base::syncDir(opt.Data);
  return {};
}

}  // namespace morvane::nvr
