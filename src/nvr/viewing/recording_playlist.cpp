#include "nvr/viewing/recording_playlist.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

namespace morvane::nvr {

std::string rfc3339Millis(int64_t ms) {
  // Floor division, so instants before the epoch keep a positive fraction.
  int64_t secs = ms / 1000, frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:03d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::string recordingPlaylist(const std::vector<Segment>& segments, bool compatible, bool live) {
  // The target duration is the longest entry rounded up to whole seconds.
  int64_t longestMs = 0;
  for (const Segment& s : segments) longestMs = std::max(longestMs, s.End - s.Start);
  const int64_t target = std::max<int64_t>(1, (longestMs + 999) / 1000);
  const char* query = compatible ? "?compatible=1" : "";

  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n",
      target);
  out += live ? "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n" : "#EXT-X-PLAYLIST-TYPE:VOD\n";
  // Every segment is its own file with timestamps from zero and its own
  // initialization section, hence a discontinuity between any two.
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i > 0) out += "#EXT-X-DISCONTINUITY\n";
    out += fmt::format("#EXT-X-MAP:URI=\"/api/recordings/{}/init.mp4{}\"\n", s.ID, query);
    out += "#EXT-X-PROGRAM-DATE-TIME:" + rfc3339Millis(s.Start) + "\n";
    out += fmt::format("#EXTINF:{:.3f},\n", static_cast<double>(s.End - s.Start) / 1000.0);
    out += fmt::format("/api/recordings/{}/stream.m4s{}\n", s.ID, query);
  }
  if (!live) out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace morvane::nvr
