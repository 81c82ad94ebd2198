/*
 * Checks packagerArgs against the whole expected argument list for four combinations of profile
 * and probed codecs. Each expectation is built from four parts in order: the fixed input part, a
 * video part chosen by profile and codec, an audio part chosen by whether the audio is aac, and
 * the fixed HLS upload part.
 */
#include "nvr/viewing/packager.h"

#include <gtest/gtest.h>

namespace morvane::nvr {
namespace {

TEST(PackagerArgs, CopyOrTranscodeByProfileAndProbedCodecs) {
  const std::vector<std::string> input = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                          "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
                                          "rtsp://127.0.0.1:8554/cam1", "-map", "0:v:0", "-map", "0:a:0?", "-sn"};
  // The prefix, start number and upload base passed below appear here unchanged: the init name and
  // the segment pattern start with the prefix, and both upload addresses are the base followed by
  // a name.
  const std::vector<std::string> output = {
      "-f", "hls", "-hls_time", "1", "-hls_list_size", "12", "-hls_flags",
      "independent_segments+program_date_time", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename",
      "ab12cd34-init.mp4", "-start_number", "1760000000", "-method", "PUT", "-hls_segment_filename",
      "http://127.0.0.1:4000/tok/ab12cd34-%06d.m4s", "http://127.0.0.1:4000/tok/index.m3u8"};
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                         "-vf", "scale=w='min(1280,iw)':h=-2", "-pix_fmt", "yuv420p", "-g", "24",
                                         "-threads", "1"};
  const std::vector<std::string> aacCopy = {"-c:a", "copy", "-bsf:a", "aac_adtstoasc"};
  const std::vector<std::string> aacEncode = {"-c:a", "aac", "-b:a", "64k"};
  // The third case has no audio codec at all, so it expects the aac encoding part, which
  // packagerArgs uses for any audio other than aac.
  struct Case {
    std::string profile, video, audio;
    std::vector<std::string> middle;
  } cases[] = {
      {"native", "h264", "aac", {"-c:v", "copy"}},
      {"native", "hevc", "pcm_mulaw", {"-c:v", "copy", "-tag:v", "hvc1"}},
      {"native", "h264", "", {"-c:v", "copy"}},
      {"compatible", "hevc", "aac", x264},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = input;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    const auto& audio = c.audio == "aac" ? aacCopy : aacEncode;
    want.insert(want.end(), audio.begin(), audio.end());
    want.insert(want.end(), output.begin(), output.end());
    auto got = packagerArgs({.profile = c.profile,
                             .input = "rtsp://127.0.0.1:8554/cam1",
                             .videoCodec = c.video,
                             .audioCodec = c.audio,
                             .prefix = "ab12cd34",
                             .uploadBase = "http://127.0.0.1:4000/tok/",
                             .startNumber = 1760000000});
    // The case's fields are printed so that a failure names the combination that differed.
    EXPECT_EQ(got, want) << c.profile << " " << c.video << " " << c.audio;
  }
}

}  // namespace
}  // namespace morvane::nvr
