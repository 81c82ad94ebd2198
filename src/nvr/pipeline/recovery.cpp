// Start-up recovery (step 7 of docs/design/durability.md): segment files
// that a crash or power loss left on disk without an index row are probed
// and indexed, or set aside as ".partial" when nothing playable is in them.
// It runs before any recorder starts, so no other task writes segment rows
// or segment files meanwhile. No file is ever deleted here.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/process.h"
#include "nvr/core/service.h"
#include "nvr/pipeline/recording_files.h"
#include "startup/tracker.h"

namespace morvane::nvr {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ffprobe prints numbers as text; anything unreadable counts as 0.
double number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

double jsonNumber(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return number(v.get_ref<const std::string&>());
  return 0;
}

// The container's duration in seconds; 0 when it states none.
Result<double> containerDuration(const base::Context& ctx, const std::string& path) {
  auto out =
      base::command(ctx.withTimeout(3s), "ffprobe",
                    {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path})
          .output();
  if (!out) return fail(out.error());
  return number(*out);
}

// How far the video packets reach, in seconds: a file cut off before the
// segmenter wrote its duration can still hold playable media.
Result<double> packetDuration(const base::Context& ctx, const std::string& path) {
  auto out = base::command(ctx.withTimeout(5s), "ffprobe",
                           {"-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                            "packet=pts_time,duration_time", "-of", "json", path})
                 .output();
  if (!out) return fail(out.error());
  auto doc = nlohmann::json::parse(*out, nullptr, false);
  if (doc.is_discarded()) return fail("ffprobe: unreadable packet list");
  double reach = 0;
  if (auto packets = doc.find("packets"); packets != doc.end() && packets->is_array()) {
    for (const auto& p : *packets) {
      if (!p.is_object()) continue;
      reach = std::max(reach, jsonNumber(p.value("pts_time", nlohmann::json())) +
                                  jsonNumber(p.value("duration_time", nlohmann::json())));
    }
  }
  return reach;
}

// The media span of a file in seconds: the container's duration or, when it
// states none, how far the video packets reach. An error when the last probe
// run failed.
Result<double> probeDuration(const base::Context& ctx, const std::string& path) {
  auto duration = containerDuration(ctx, path);
  if (duration && *duration <= 0) duration = packetDuration(ctx, path);
  return duration;
}

// The file is listed for deletion; also true when that cannot be read, so a
// doubtful file is left alone.
bool claimedByCleanup(Store& store, const std::string& path) {
  Store::Conn c(store);
  auto st = c->prepare("SELECT EXISTS(SELECT 1 FROM file_gc WHERE path=?)");
  if (!st) return true;
  st->bindAll(path);
  auto row = st->step();
  return !row || !*row || st->boolean(0);
}

int64_t mtimeMillis(const struct stat& info) {
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Keeps a fragment without playable media as "<path>.partial", which no
// later pass considers, and accounts for it as an artifact so cleanup sees
// its size. False when it could not be renamed.
bool setAsidePartial(Service& s, const std::string& path, const std::string& cameraID, const std::string& id,
                     int64_t size) {
  const std::string partial = path + ".partial";
  if (::rename(path.c_str(), partial.c_str()) != 0) return false;
  {
    Store::Conn c(s.database());
    (void)c->exec(
        "INSERT INTO artifacts(path,segment_id,size,created) VALUES(?,NULL,?,?) ON CONFLICT(path) DO NOTHING",
        partial, size, unixMillis());
  }
  (void)s.activity("partial-" + id, "warning", "Recordings", cameraID, "",
                   fmt::format("An interrupted recording could not be recovered. The partial original was "
                               "retained for inspection. Fragment: {}; observed size: {} bytes.",
                               id, size));
  return true;
}

}  // namespace

void Service::recoverSegments() {
  startup::Tracker* tracker = opt.Startup.get();
  for (const char* folder : {"recordings", "buffer"}) {
    const fs::path root = fs::path(opt.Data) / folder;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code typeEc;
      if (it->is_directory(typeEc) || typeEc) continue;
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos || name.compare(dot, std::string::npos, ".mkv") != 0) continue;

      startup::Count(tracker, "scanned");
      const std::string id = name.substr(0, dot);
      if (store->Segment(id)) {
        startup::Count(tracker, "skipped");
        continue;
      }
      // Only files of known cameras that cleanup has not claimed are
      // touched; anything else is not ours to judge.
      const std::string cameraID = it->path().lexically_relative(root).begin()->string();
      if (!recordingCamera(cameraID) || claimedByCleanup(*store, path)) continue;
      struct stat info;
      if (::stat(path.c_str(), &info) != 0) continue;

      auto duration = probeDuration(ctx, path);
      // A probe cut short by shutdown says nothing about the file.
      if (ctx.done()) return;
      if (!duration || *duration <= 0) {
        if (setAsidePartial(*this, path, cameraID, id, info.st_size)) startup::Count(tracker, "partial");
        continue;
      }
      Segment segment;
      segment.ID = id;
      segment.CameraID = cameraID;
      segment.Path = path;
      segment.End = mtimeMillis(info);
      segment.Start = segment.End - static_cast<int64_t>(*duration * 1000);
      segment.Size = info.st_size;
      segment.Retained = true;
      if (auto st = indexRecording(flushRecording, segment); st) {
        startup::Count(tracker, "recovered");
      } else {
        (void)activity("recording-recovery-" + id, "error", "Recordings", cameraID, "",
                       "Could not recover recording index; original kept. " + st.error().message());
      }
    }
  }
}

}  // namespace morvane::nvr
