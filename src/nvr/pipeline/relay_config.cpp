/*
 * Builds the stream relay's JSON configuration from the options and the camera list, and writes it
 * to go2rtc.json in the data directory. relayConfig gives each camera that is not removed a main
 * stream, an optional _sub stream and a _compat stream. The _compat source asks the relay's ffmpeg
 * to transcode using the h264 and aac presets defined in the same document. A looped synthetic
 * clip is added when Synthetic is set. writeRelayConfig copies the cameras under the reader lock,
 * then encodes and writes without holding it.
 */
#include "nvr/pipeline/relay_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

// A double-quoted string with backslash escapes, as the relay's command-line
// splitter reads it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // The loop reads unsigned bytes, so UTF-8 bytes of 0x80 and above fall through to the default
  // branch and are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes get a two-digit hex escape, e.g. byte 0x01 becomes \x01 and DEL
        // becomes \x7f.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string compatSource(const std::string& cameraID) { return "ffmpeg:" + cameraID + "#video=h264#audio=aac"; }

std::string syntheticSource(const std::string& clipPath) {
  // Only the path is quoted, so a clip path with spaces or quotes stays one argument when the
  // relay splits this command line.
  return "exec:ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i " + quoted(clipPath) +
         " -c copy -f mpegts -";
}

nlohmann::json relayConfig(const Options& opt, const std::vector<Camera>& cameras) {
  nlohmann::json streams = nlohmann::json::object();
  for (const Camera& c : cameras) {
    if (c.Removed) continue;
    // Streams are keyed by camera ID, so the companion streams are found by the ID plus a fixed
    // suffix, the same names registerCamera and unregister use.
    streams[c.ID] = c.URL;
    if (!c.SubURL.empty()) streams[c.ID + "_sub"] = c.SubURL;
    streams[c.ID + "_compat"] = compatSource(c.ID);
  }
  if (opt.Synthetic) streams["synthetic"] = syntheticSource(opt.Data + "/synthetic.mp4");
  // The WebRTC listen address doubles as the only advertised candidate, and the api origin is set
  // to an empty string.
  return {
      {"api", {{"listen", opt.RelayHTTP}, {"origin", ""}}},
      {"rtsp", {{"listen", opt.RelayRTSP}}},
      {"webrtc", {{"listen", opt.RelayWebRTC}, {"candidates", nlohmann::json::array({opt.RelayWebRTC})}}},
      {"streams", streams},
      {"log", {{"level", "error"}}},
      {"ffmpeg",
       {{"h264", "-codec:v libx264 -g 30 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -threads 1"},
        {"aac", "-codec:a aac -ac 1 -ar 16000 -b:a 32k"}}},
  };
}

// The file makes the streams survive a relay restart. It is written under a
// temporary name and renamed, so the relay never reads half a file.
morvane::Status Service::writeRelayConfig() {
  std::vector<Camera> list;
  {
    // The lock is held only while the map is copied; encoding and file I/O run on the copy.
    base::ReaderLock lock(mu);
    for (const auto& [id, c] : cameras) list.push_back(c);
  }
  const std::string text = base::encodeJSON(relayConfig(opt, list));
  const std::string path = opt.Data + "/go2rtc.json";
  const std::string tmp = path + ".tmp";
  // O_TRUNC discards a leftover temporary file from an earlier failed write, and mode 0600 limits
  // the file to the owner because it holds camera URLs.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open " + tmp, errno);
  auto st = base::writeAll(fd, text, tmp);
  // Syncing before the rename means the name go2rtc.json never points at a file whose data is not
  // yet on disk.
  if (st) st = base::syncFile(fd, tmp);
  ::close(fd);
  if (!st) return st;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return failErrno("rename " + tmp, errno);
  return {};
}

}  // namespace morvane::nvr
