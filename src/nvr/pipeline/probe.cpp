// Stream probing: Probe checks a camera's stream before it is saved and learns
// its codecs and picture size; liveFormat re-reads a running camera's format
// for the live packager and keeps the stored camera up to date. Both read
// through the relay, never from the camera, and share the two probe slots.
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "base/process.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

namespace {

struct ProbedStream {
  std::string type;  // "video", "audio", ...
  std::string codec;
  int width = 0;
  int height = 0;
};

// A size field as ffprobe prints it: a number, or a decimal number in a
// string. Absent counts as 0.
bool readSize(const nlohmann::json& entry, const char* key, int& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (!std::in_range<int>(v)) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  out = v;
  return true;
}

// The "streams" array of ffprobe's JSON output, in order; nothing when the
// output is not that document.
std::optional<std::vector<ProbedStream>> parseStreams(const std::string& output) {
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return std::nullopt;
  std::vector<ProbedStream> out;
  for (const auto& entry : *streams) {
    if (!entry.is_object()) return std::nullopt;
    ProbedStream s;
    auto type = entry.find("codec_type");
    auto codec = entry.find("codec_name");
    if (type != entry.end()) {
      if (!type->is_string()) return std::nullopt;
      s.type = type->get<std::string>();
    }
    if (codec != entry.end()) {
      if (!codec->is_string()) return std::nullopt;
      s.codec = codec->get<std::string>();
    }
    if (!readSize(entry, "width", s.width) || !readSize(entry, "height", s.height)) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> rtspInput(const std::string& timeoutMicros) {
  return {"-v", "error", "-rtsp_transport", "tcp", "-timeout", timeoutMicros};
}

}  // namespace

Result<Camera> Service::Probe(const base::Context& ctx, Camera camera) {
  camera.motionDefaults();
  {
    base::ReaderLock lock(mu);
    if (!camera.ScheduleID.empty() && !schedules.contains(camera.ScheduleID)) {
      return fail("schedule not found", ErrorKind::Invalid);
    }
  }
  if (auto st = motionHelperRequirement(camera); !st) return fail(st.error());
  if (auto st = camera.validate(); !st) return fail(st.error());

  auto slot = probes.tryTake();
  if (!slot) return fail("probe busy; try again shortly");

  // A saved camera whose address is unchanged is already served by the relay
  // under its own name; anything else is read through a temporary stream,
  // removed again however the probe ends.
  std::string stream = camera.ID;
  {
    base::ReaderLock lock(mu);
    auto it = cameras.find(camera.ID);
    if (it == cameras.end() || it->second.Removed || it->second.URL != camera.URL) stream.clear();
  }
  struct TemporaryStream {
    Service* service;
    std::string name;
    ~TemporaryStream() {
      if (!name.empty()) (void)service->unregisterStream(name);
    }
  } temporary{this, ""};
  if (stream.empty()) {
    stream = camera.ID + "_probe";
    if (auto st = registerStream(stream, camera.URL); !st) return fail(st.error());
    temporary.name = stream;
  }

  auto args = rtspInput("8000000");
  args.insert(args.end(), {"-show_streams", "-of", "json", "rtsp://" + opt.RelayRTSP + "/" + stream});
  auto output = base::command(ctx.withTimeout(14s), "ffprobe", args).output();
  if (!output) return fail("stream unavailable: check the RTSP URL, camera power and LAN connection");
  auto streams = parseStreams(*output);
  if (!streams) return fail("invalid probe response");

  camera.VideoCodec.clear();
  camera.AudioCodec.clear();
  bool video = false;
  // A later stream of a kind overrides an earlier one.
  for (const ProbedStream& s : *streams) {
    if (s.type == "video") {
      video = true;
      camera.VideoCodec = s.codec;
      camera.Width = s.width;
      camera.Height = s.height;
    } else if (s.type == "audio") {
      camera.AudioCodec = s.codec;
    }
  }
  if (!video) return fail("stream contains no video");
  return camera;
}

Result<Service::StreamFormat> Service::liveFormat(const base::Context& ctx, const Camera& camera) {
  auto slot = probes.tryTake();
  if (!slot) return fail("stream probe busy");

  auto args = rtspInput("5000000");
  args.insert(args.end(), {"-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json",
                           "rtsp://" + opt.RelayRTSP + "/" + camera.ID});
  auto output = base::command(ctx.withTimeout(10s), "ffprobe", args).output();
  if (!output) return fail("stream format unavailable");
  auto streams = parseStreams(*output);
  if (!streams) return fail("invalid stream format");

  // The first stream of each kind is the one the live packager maps.
  StreamFormat f;
  bool video = false, audio = false;
  for (const ProbedStream& s : *streams) {
    if (s.type == "video" && !video) {
      video = true;
      f.VideoCodec = s.codec;
      f.Width = s.width;
      f.Height = s.height;
    } else if (s.type == "audio" && !audio) {
      audio = true;
      f.AudioCodec = s.codec;
    }
  }
  if (!video) return fail("stream contains no video");
  updateStreamFormat(f, camera);
  return f;
}

// Never waits for changeMu: a live packager start must not queue behind a
// camera save, and a save in progress will store its own probe result.
void Service::updateStreamFormat(const StreamFormat& f, const Camera& camera) {
  auto apply = [&] {
    std::optional<Camera> stored = recordingCamera(camera.ID);
    if (!stored || stored->Removed || stored->URL != camera.URL) return;
    if (stored->VideoCodec == f.VideoCodec && stored->AudioCodec == f.AudioCodec && stored->Width == f.Width &&
        stored->Height == f.Height) {
      return;
    }
    stored->VideoCodec = f.VideoCodec;
    stored->AudioCodec = f.AudioCodec;
    stored->Width = f.Width;
    stored->Height = f.Height;
    if (!store->SaveCamera(*stored)) return;
    base::WriterLock lock(mu);
    cameras[stored->ID] = std::move(*stored);
  };
  if (!changeMu.try_lock()) return;
  apply();
  changeMu.unlock();
}

}  // namespace morvane::nvr
