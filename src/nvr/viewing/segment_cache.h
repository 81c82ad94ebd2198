// The playback cache: the file names of a segment's prepared copies and the
// ffprobe and ffmpeg runs that make them. Pure functions, safe for
// concurrent use, except probeCodecs, which runs a child process. Called by
// the playback preparation of the service (segment_cache.cpp) and its tests.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "nvr/viewing/media_slice.h"

namespace morvane::nvr {

// The three kinds of prepared copy.
enum class CacheFormat {
  FragmentedMP4,  // ".fmp4": served in two parts, init.mp4 and stream.m4s
  MP4,            // ".mp4": one file with its index at the front
  MPEGTS,         // ".ts"
};

// <data>/cache/<segment id>[-compat].<fmp4|mp4|ts>
std::string cachePath(const std::string& dataDir, const std::string& segmentID, bool compatible,
                      CacheFormat format);

// Segment ids name cache and thumbnail files: 1 to 80 lower-case letters,
// digits, "-" and "_", so nothing that could leave their folder.
bool validSegmentID(const std::string& id);

struct MediaCodecs {
  std::string Video;  // ffprobe's codec name, "h264", "hevc", ...; empty when unknown
  std::string Audio;
};

// The codecs of the open file fd, read by ffprobe as "/dev/fd/3"; the last
// stream of each type wins. A failed probe gives both empty.
MediaCodecs probeCodecs(const base::Context& ctx, int fd);

// The ffmpeg arguments (after "nice -n 15 ffmpeg") that turn the file on
// descriptor 3, cut by slice, into the cache format at output: a stream copy
// (H.264/HEVC as recorded, AAC kept) or, compatible, an H.264 of at most
// 1280 pixels wide; other audio becomes AAC.
std::vector<std::string> preparationArgs(const MediaSlice& slice, bool compatible, CacheFormat format,
                                         const MediaCodecs& codecs, const std::string& output);

}  // namespace morvane::nvr
