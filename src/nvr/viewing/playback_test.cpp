// The pure parts of playback: the playlist text, the walk over MP4 boxes,
// the ffmpeg arguments of preparation, cache names and archive slices.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fd.h"
#include "nvr/core/store_testing.h"
#include "nvr/viewing/media_slice.h"
#include "nvr/viewing/mp4_init_size.h"
#include "nvr/viewing/recording_playlist.h"
#include "nvr/viewing/segment_cache.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using morvane::testing::TempDir;

// Builds a Segment with only its ID, start and end set, in Unix milliseconds; every other field
// keeps its default.
Segment segment(const std::string& id, int64_t start, int64_t end) {
  Segment s;
  s.ID = id;
  s.Start = start;
  s.End = end;
  return s;
}

// ---- playlist ----

TEST(RecordingPlaylist, FinishedWindowIsVODWithOneDiscontinuityPerJoin) {
  // 1700000000000 is 2023-11-14T22:13:20Z; the second segment lasts 4.2 s.
  std::vector<Segment> segs = {segment("a-000000", 1700000000000, 1700000004000),
                               segment("a-000001", 1700000004120, 1700000008320)};
  // The two segments are 120 ms apart. The join gets a discontinuity and its own map, the target
  // is 5 because the 4.2 s segment rounds up, and the finished window closes with ENDLIST.
  EXPECT_EQ(recordingPlaylist(segs, false, false),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MAP:URI=\"/api/recordings/a-000000/init.mp4\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:20Z\n"
            "#EXTINF:4.000,\n"
            "/api/recordings/a-000000/stream.m4s\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXT-X-MAP:URI=\"/api/recordings/a-000001/init.mp4\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:24.12Z\n"
            "#EXTINF:4.200,\n"
            "/api/recordings/a-000001/stream.m4s\n"
            "#EXT-X-ENDLIST\n");
}

// A live, compatible playlist is of type EVENT, starts at offset zero, has no ENDLIST, and adds
// compatible=1 to both the map URI and the media URI; 300 ms rounds up to a target of 1.
TEST(RecordingPlaylist, LiveCompatibleEventHasNoEnd) {
  std::string text = recordingPlaylist({segment("b", 1700000000000, 1700000000300)}, true, true);
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n"
            "#EXT-X-START:TIME-OFFSET=0,PRECISE=YES\n"
            "#EXT-X-MAP:URI=\"/api/recordings/b/init.mp4?compatible=1\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:20Z\n"
            "#EXTINF:0.300,\n"
            "/api/recordings/b/stream.m4s?compatible=1\n");
}

TEST(RecordingPlaylist, TargetDurationRoundsUpToWholeSeconds) {
  struct Case {
    int64_t lengthMs;
    const char* want;
  } cases[] = {{0, "1"}, {1, "1"}, {1000, "1"}, {1001, "2"}, {4000, "4"}, {4001, "5"}};
  for (const Case& c : cases) {
    // Each case is a single segment starting at 1000 ms, so its length alone sets the target.
    std::string text = recordingPlaylist({segment("s", 1000, 1000 + c.lengthMs)}, false, false);
    EXPECT_NE(text.find(std::string("#EXT-X-TARGETDURATION:") + c.want + "\n"), std::string::npos)
        << c.lengthMs << "\n"
        << text;
  }
}

// Milliseconds are written with at most three digits and trailing zeros are cut: 500 gives .5, 120
// gives .12, 1 gives .001, and 0 gives no fraction.
TEST(RecordingPlaylist, ProgramDateTimeDropsTrailingZeros) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000500, "2023-11-14T22:13:20.5Z"},
      {1700000000120, "2023-11-14T22:13:20.12Z"},
      {1700000000001, "2023-11-14T22:13:20.001Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339Millis(c.ms), c.want) << c.ms;
}

// ---- MP4 initialization size ----

std::string box(const std::string& type, size_t payload) {
  // Builds a box in the 32-bit size form: big-endian, with the size counting the 8-byte header
  // plus the zero-filled payload.
  uint32_t size = static_cast<uint32_t>(8 + payload);
  std::string b = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  return b + type + std::string(payload, '\0');
}

// A box with the 64-bit size form; declared overrides the real size.
std::string largeBox(const std::string& type, size_t payload, uint64_t declared = 0) {
  // Without a declared size, the size is the true 16-byte header (marker, type, 64-bit size) plus
  // the payload.
  uint64_t size = declared ? declared : 16 + payload;
  // A size field of 1 is what mp4InitSize takes as a sign that the real size follows as 64 bits.
  std::string b = std::string("\0\0\0\1", 4) + type;
  for (int shift = 56; shift >= 0; shift -= 8) b += char(size >> shift);
  return b + std::string(payload, '\0');
}

// A bare 8-byte header whose size field may disagree with the bytes that follow, for the
// size-error cases.
std::string header(uint32_t size, const std::string& type) {
  return std::string{char(size >> 24), char(size >> 16), char(size >> 8), char(size)} + type;
}

// Concatenates n copies, for files made of many small boxes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Expected offsets are sums of box sizes. ftyp is 8+16=24 and moov is 8+100=108, so the plain
// file's moof is at 132; a 64-bit moov adds 8 more header bytes (116), and a 64-bit free box with
// 3 payload bytes takes 19. Sixty-two empty free boxes of 8 bytes each put the moof at
// 108+496=604. A size of 0 is rejected because it is below the 8-byte header.
TEST(Mp4InitSize, WalksTopLevelBoxes) {
  TempDir dir;
  const std::string ftyp = box("ftyp", 16), moov = box("moov", 100), moof = box("moof", 40),
                    mdat = box("mdat", 300);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t want;       // -1: an error
    const char* error;  // when want is -1
  } cases[] = {
      {"plain", ftyp + moov + moof + mdat, 24 + 108, ""},
      {"moov with 64-bit size", ftyp + largeBox("moov", 100) + moof + mdat, 24 + 116, ""},
      {"mdat with 64-bit size before moof", ftyp + moov + largeBox("free", 3) + moof, 24 + 108 + 19, ""},
      {"moof before moov", ftyp + moof + moov + mdat, -1, "missing MP4 initialization"},
      {"no moof", ftyp + moov + mdat, -1, "missing MP4 media fragments"},
      {"empty file", "", -1, "missing MP4 media fragments"},
      {"box beyond the file", ftyp + header(200, "moov") + std::string(100, '\0'), -1, "invalid MP4 box size"},
      {"box below its header", ftyp + header(7, "moov") + moof, -1, "invalid MP4 box size"},
      {"size zero (to the end)", ftyp + header(0, "mdat") + moof, -1, "invalid MP4 box size"},
      {"64-bit size below its header", ftyp + largeBox("moov", 0, 15) + moof, -1, "invalid MP4 box size"},
      {"64-bit size beyond int64", ftyp + largeBox("moov", 0, ~0ULL) + moof, -1, "invalid MP4 box size"},
      {"header cut short", ftyp + moov + std::string("\0\0\0", 3), -1, "invalid MP4 box size"},
      {"64-bit header cut short", ftyp + moov + std::string("\0\0\0\1moov\0\0", 10), -1, "invalid MP4 box size"},
      // The 64th box is still read; a moof as the 65th is not.
      {"moof as 64th box", moov + repeat(box("free", 0), 62) + moof, 108 + 62 * 8, ""},
      {"moof as 65th box", moov + repeat(box("free", 0), 63) + moof, -1, "missing MP4 media fragments"},
  };
  // Each case rewrites the same file and opens it again, passing the case's byte count as the
  // size, so the walk sees exactly those bytes.
  for (const Case& c : cases) {
    const std::string path = dir.file("f.mp4");
    morvane::testing::writeFile(path, c.bytes);
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto n = mp4InitSize(fd.get(), static_cast<int64_t>(c.bytes.size()));
    if (c.want >= 0) {
      ASSERT_TRUE(n) << c.name << ": " << n.error().message();
      EXPECT_EQ(*n, c.want) << c.name;
    } else {
      // On an unexpected success, the message prints the offset that was returned.
      ASSERT_FALSE(n) << c.name << " gave " << *n;
      EXPECT_EQ(n.error().message(), c.error) << c.name;
    }
  }
}

// ---- preparation ----

bool contains(const std::vector<std::string>& args, std::vector<std::string> seq) {
  // True when seq appears in args as one contiguous run, in order.
  return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
}

TEST(PreparationArgs, ArchivedHEVCSegmentAsFragmentedMP4) {
  MediaSlice slice{.ArchiveID = "arc", .Offset = 12.5, .Duration = 4.25};
  EXPECT_EQ(preparationArgs(slice, false, CacheFormat::FragmentedMP4, {"hevc", "aac"}, "/c/x.fmp4.tmp"),
            (std::vector<std::string>{
                "-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-ss", "12.500000", "-i",
                "/dev/fd/3", "-t", "4.250000", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-tag:v",
                "hvc1", "-c:a", "copy", "-bsf:a", "aac_adtstoasc", "-avoid_negative_ts", "make_zero", "-movflags",
                "+frag_keyframe+empty_moov+default_base_moof", "-fs", "134217728", "-f", "mp4",
                "/c/x.fmp4.tmp"}));
}

// Checks only runs that must or must not appear, not the whole list. Every case passes an empty
// MediaSlice, which is an own-file segment.
TEST(PreparationArgs, CodecAndContainerRules) {
  struct Case {
    const char* name;
    bool compatible;
    CacheFormat format;
    MediaCodecs codecs;
    std::vector<std::vector<std::string>> present;
    std::vector<std::vector<std::string>> absent;
  } cases[] = {
      {"native h264", false, CacheFormat::FragmentedMP4, {"h264", "aac"}, {{"-c:v", "copy"}}, {{"-tag:v"}}},
      {"compatible hevc",
       true,
       CacheFormat::FragmentedMP4,
       {"hevc", ""},
       {{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "24", "-vf", "scale=w='min(1280,iw)':h=-2", "-pix_fmt",
         "yuv420p", "-threads", "1"},
        {"-c:a", "aac", "-b:a", "64k"}},
       {{"-tag:v"}, {"-c:v", "copy"}}},
      {"aac into MPEG-TS",
       false,
       CacheFormat::MPEGTS,
       {"h264", "aac"},
       {{"-c:a", "copy"},
        {"-avoid_negative_ts", "make_zero", "-muxdelay", "0", "-mpegts_flags", "resend_headers", "-fs", "134217728",
         "-f", "mpegts"}},
       {{"-bsf:a"}}},
      {"hevc into MPEG-TS", false, CacheFormat::MPEGTS, {"hevc", "aac"}, {{"-tag:v", "hvc1"}}, {{"-bsf:a"}}},
      {"aac into whole MP4",
       false,
       CacheFormat::MP4,
       {"h264", "aac"},
       {{"-c:a", "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart", "-fs", "134217728", "-f", "mp4"}},
       {{"-avoid_negative_ts"}}},
      {"pcm audio", false, CacheFormat::MP4, {"h264", "pcm_mulaw"}, {{"-c:a", "aac", "-b:a", "64k"}}, {{"-bsf:a"}}},
      {"own file: no cut", false, CacheFormat::MP4, {"h264", "aac"}, {{"-y", "-threads", "1", "-i", "/dev/fd/3", "-map"}},
       {{"-ss"}, {"-t"}}},
  };
  for (const Case& c : cases) {
    auto args = preparationArgs(MediaSlice{}, c.compatible, c.format, c.codecs, "out");
    for (const auto& seq : c.present) EXPECT_TRUE(contains(args, seq)) << c.name << ": missing " << seq[0];
    for (const auto& seq : c.absent) EXPECT_FALSE(contains(args, seq)) << c.name << ": has " << seq[0];
    // Every case requires the output path to come last.
    EXPECT_EQ(args.back(), "out") << c.name;
  }
}

// Cache names add -compat for the compatible profile and take their extension from the format
// (.fmp4, .mp4 or .ts), all under the given directory's cache folder.
TEST(SegmentCache, NamesAndIDs) {
  EXPECT_EQ(cachePath("/d", "1-ab-000001", false, CacheFormat::FragmentedMP4), "/d/cache/1-ab-000001.fmp4");
  EXPECT_EQ(cachePath("/d", "s", true, CacheFormat::FragmentedMP4), "/d/cache/s-compat.fmp4");
  EXPECT_EQ(cachePath("/d", "s", false, CacheFormat::MP4), "/d/cache/s.mp4");
  EXPECT_EQ(cachePath("/d", "s", true, CacheFormat::MPEGTS), "/d/cache/s-compat.ts");

  // The accepted IDs cover lowercase letters, digits, hyphens, underscores and the 80-character
  // limit.
  for (const std::string& id : std::vector<std::string>{"a", "1700000000000-0a1b2c3d-000007", "x_y", std::string(80, 'z')}) {
    EXPECT_TRUE(validSegmentID(id)) << id;
  }
  // Rejected here: empty, uppercase, a dot, a slash, "..", a space, a non-ASCII letter, and one
  // character past the limit.
  for (const std::string& id : std::vector<std::string>{"", "A", "a.b", "a/b", "..", "a b", "é", std::string(81, 'z')}) {
    EXPECT_FALSE(validSegmentID(id)) << id;
  }
}

TEST(MediaSlice, ReadsWhereTheMediaLies) {
  TempDir dir;
  auto store = testing::mustOpen(dir.path());
  ASSERT_TRUE(store);
  // Both segments are added the same way; only "packed" is then pointed at an archive through
  // segment_media, at 12.5 s for 4 s.
  Segment s = segment("own", 1000, 5000);
  s.CameraID = "cam";
  s.Path = "/x/own.mkv";
  ASSERT_TRUE(store->AddSegment(s));
  s.ID = "packed";
  ASSERT_TRUE(store->AddSegment(s));
  testing::mustExec(*store, "INSERT INTO archives VALUES('arc','/x/arc.mkv','cam',0,9000,10,'hour')");
  testing::mustExec(*store, "UPDATE segment_media SET archive_id='arc',offset=12.5,duration=4 WHERE segment_id='packed'");

  auto own = mediaSlice(*store, "own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ArchiveID, "");
  // A segment in its own file reads as an empty ArchiveID and produces no cut arguments.
  EXPECT_TRUE(own->inputArgs().empty());
  EXPECT_TRUE(own->outputArgs().empty());

  auto packed = mediaSlice(*store, "packed");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->ArchiveID, "arc");
  // Offset and duration come back in the six-decimal form: 12.5 and 4 become "12.500000" and
  // "4.000000".
  EXPECT_EQ(packed->inputArgs(), (std::vector<std::string>{"-ss", "12.500000"}));
  EXPECT_EQ(packed->outputArgs(), (std::vector<std::string>{"-t", "4.000000"}));

  // A segment ID with no segment_media row is not an error; it reads as an own-file slice.
  auto missing = mediaSlice(*store, "nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ArchiveID, "");
}

}  // namespace
}  // namespace morvane::nvr
