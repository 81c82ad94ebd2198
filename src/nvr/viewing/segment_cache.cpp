// Playback preparation: a segment's copy in cache/ is made once, on its
// first request, by one ffmpeg run, and served from the cache afterwards.
//
// Crash and removal safety, in order:
//   1. Under mediaMu the cache file is looked for and, when missing, the
//      segment row is read and its recorded file opened. Removal and
//      archiving take mediaMu too, so the open descriptor names the right
//      media even if the file is deleted right after the lock is released.
//   2. ffprobe and ffmpeg read that descriptor, outside the lock, and write
//      <cache path>.tmp, which activeFiles lists so storage accounting counts
//      it and cleanup leaves it alone. The copy is flushed before step 3.
//   3. Under mediaMu again the copy is renamed into place, registered as an
//      artifact of the segment (whose row cascades it away on removal) and
//      opened. A crash before the rename leaves a ".tmp" that start-up
//      deletes; one after it leaves a complete file that start-up registers.
//      The directory is not flushed: a lost rename only means preparing the
//      copy again.
#include "nvr/viewing/segment_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

// Preparation, probe included, gives up after this long.
constexpr auto kPreparationLimit = 40s;
// The largest copy ffmpeg writes (-fs).
constexpr const char* kCacheFileLimit = "134217728";

const char* extension(CacheFormat format) {
  switch (format) {
    case CacheFormat::FragmentedMP4:
      return ".fmp4";
    case CacheFormat::MP4:
      return ".mp4";
    case CacheFormat::MPEGTS:
      return ".ts";
  }
  return "";
}

CacheFormat formatOf(Service::PlaybackRoute route) {
  switch (route) {
    case Service::PlaybackRoute::Play:
      return CacheFormat::MP4;
    case Service::PlaybackRoute::StreamTS:
      return CacheFormat::MPEGTS;
    default:
      return CacheFormat::FragmentedMP4;
  }
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

// Runs ffmpeg over fd into tmp, then flushes tmp. The file is registered as
// active for the run, so storage accounting sees it grow.
morvane::Status writeCopy(Service& service, const base::Context& ctx, int fd, const std::vector<std::string>& args,
                 const std::string& key, const std::string& tmp) {
  service.active(key, tmp);
  auto out = base::command(ctx, "ffmpeg", args).nice(15).passFile(fd).output();
  service.active(key, "");
  if (!out) return fail(out.error());
  base::Fd copy(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
  if (!copy.valid()) return failErrno("open " + tmp, errno);
  return base::syncFile(copy.get(), tmp);
}

}  // namespace

std::string cachePath(const std::string& dataDir, const std::string& segmentID, bool compatible,
                      CacheFormat format) {
  return dataDir + "/cache/" + segmentID + (compatible ? "-compat" : "") + extension(format);
}

bool validSegmentID(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

MediaCodecs probeCodecs(const base::Context& ctx, int fd) {
  MediaCodecs codecs;
  auto out = base::command(ctx, "ffprobe",
                           {"-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "json",
                            "/dev/fd/3"})
                 .passFile(fd)
                 .output();
  if (!out) return codecs;
  auto doc = nlohmann::json::parse(*out, nullptr, false);
  if (!doc.is_object() || !doc["streams"].is_array()) return codecs;
  for (const auto& stream : doc["streams"]) {
    std::string type = stream.value("codec_type", ""), name = stream.value("codec_name", "");
    if (type == "video") codecs.Video = name;
    if (type == "audio") codecs.Audio = name;
  }
  return codecs;
}

std::vector<std::string> preparationArgs(const MediaSlice& slice, bool compatible, CacheFormat format,
                                         const MediaCodecs& codecs, const std::string& output) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
  for (auto& a : slice.inputArgs()) args.push_back(a);
  append(args, {"-i", "/dev/fd/3"});
  for (auto& a : slice.outputArgs()) args.push_back(a);
  append(args, {"-map", "0:v:0", "-map", "0:a:0?"});

  if (compatible) {
    append(args, {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "24", "-vf", "scale=w='min(1280,iw)':h=-2",
                  "-pix_fmt", "yuv420p", "-threads", "1"});
  } else {
    append(args, {"-c:v", "copy"});
    // Browsers play HEVC in MP4 only under the "hvc1" sample entry.
    if (codecs.Video == "hevc") append(args, {"-tag:v", "hvc1"});
  }

  if (codecs.Audio == "aac") {
    append(args, {"-c:a", "copy"});
    // ADTS headers must become an MP4 decoder configuration; MPEG-TS
    // carries ADTS as it is.
    if (format != CacheFormat::MPEGTS) append(args, {"-bsf:a", "aac_adtstoasc"});
  } else {
    append(args, {"-c:a", "aac", "-b:a", "64k"});
  }

  switch (format) {
    case CacheFormat::FragmentedMP4:
      append(args, {"-avoid_negative_ts", "make_zero", "-movflags", "+frag_keyframe+empty_moov+default_base_moof"});
      break;
    case CacheFormat::MP4:
      append(args, {"-movflags", "+faststart"});
      break;
    case CacheFormat::MPEGTS:
      append(args, {"-avoid_negative_ts", "make_zero", "-muxdelay", "0", "-mpegts_flags", "resend_headers"});
      break;
  }
  append(args, {"-fs", kCacheFileLimit, "-f", format == CacheFormat::MPEGTS ? "mpegts" : "mp4", output});
  return args;
}

std::optional<Service::PlaybackRefusal> Service::withPlaybackCache(const base::Context& ctx,
                                                                   const std::string& segmentID, bool compatible,
                                                                   PlaybackRoute route,
                                                                   const std::function<void(int fd)>& serve) {
  const CacheFormat format = formatOf(route);
  const std::string path = cachePath(opt.Data, segmentID, compatible, format);
  const PlaybackRefusal couldNotPrepare{500, "Could not prepare recording"};

  base::Fd cached;
  std::optional<base::Slot> slot;
  base::Fd source;
  MediaSlice slice;
  {
    base::MutexLock media(mediaMu);
    cached = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!cached.valid()) {
      if (errno != ENOENT) return couldNotPrepare;
      auto taken = (compatible ? conversions : remuxes).tryTake();
      if (!taken) return PlaybackRefusal{503, "Playback preparation busy; try again shortly", "1"};
      slot.emplace(std::move(*taken));
      auto segment = store->Segment(segmentID);
      if (!segment) return PlaybackRefusal{404, "Recording not found"};
      if (!blockedReason().empty()) {
        return PlaybackRefusal{507, "Storage full; download the original recording instead"};
      }
      auto sliced = mediaSlice(*store, segmentID);
      if (!sliced) return couldNotPrepare;
      slice = *sliced;
      source = base::Fd(::open(segment->Path.c_str(), O_RDONLY | O_CLOEXEC));
    }
  }

  if (!cached.valid()) {
    if (!source.valid()) return PlaybackRefusal{404, "Recording unavailable"};
    const base::Context work = ctx.withTimeout(kPreparationLimit);
    const MediaCodecs codecs = probeCodecs(work, source.get());
    if (::lseek(source.get(), 0, SEEK_SET) != 0) return couldNotPrepare;

    const std::string tmp = path + ".tmp";
    const std::string key = (compatible ? "conversion-" : "remux-") + id();
    if (!writeCopy(*this, work, source.get(), preparationArgs(slice, compatible, format, codecs, tmp), key, tmp)) {
      ::unlink(tmp.c_str());
      return PlaybackRefusal{422, "Playback preparation failed; try compatibility mode or download original"};
    }
    source.reset();

    base::MutexLock media(mediaMu);
    struct stat st {};
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return couldNotPrepare;
    }
    // An unregistered copy would escape storage accounting and cleanup.
    if (::stat(path.c_str(), &st) != 0 || !store->Artifact(path, segmentID, st.st_size)) {
      ::unlink(path.c_str());
      return couldNotPrepare;
    }
    cached = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!cached.valid()) return errno == ENOENT ? PlaybackRefusal{404} : couldNotPrepare;
  }
  slot.reset();
  serve(cached.get());
  return std::nullopt;
}

}  // namespace morvane::nvr
