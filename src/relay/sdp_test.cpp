/*
 * Tests session description parsing on a description with one video and one audio section. It
 * checks the codecs found, both URI-to-track lookups, and the reader version, which must keep
 * media lines, replace control names and drop session-level attributes. The reader version must
 * also parse back to the same track lines. Descriptions with no media, a malformed line or too
 * many sections must be refused.
 */
#include "relay/sdp.h"

#include <gtest/gtest.h>

#include "relay/keyframe.h"

namespace morvane::relay {
namespace {

// What ffmpeg announces when it publishes H.265 and AAC.
const char* kPublished =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat 59.27.100\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H265/90000\r\n"
    "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA/lZgJ; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA/oAoIDxZZZpJMrwE=\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "b=AS:69\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1408\r\n"
    "a=control:streamid=1\r\n";

TEST(Description, ReadsTracksAndRewritesControlsForReaders) {
  auto d = parseDescription(kPublished);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->tracks.size(), 2u);
  EXPECT_EQ(d->tracks[0].media, "video");
  EXPECT_EQ(d->tracks[0].codec, "H265");
  EXPECT_EQ(d->tracks[0].video, VideoCodec::H265);
  EXPECT_EQ(d->tracks[1].codec, "MPEG4-GENERIC");
  EXPECT_EQ(d->tracks[1].video, VideoCodec::None);

  // The control "streamid=1" matches as the last path segment of a full URI.
  EXPECT_EQ(d->trackForPublisherURI("rtsp://127.0.0.1:8554/k-1/cam/streamid=1"), 1);
  EXPECT_EQ(d->trackForPublisherURI("streamid=0"), 0);
  // This URI ends with the control text, but not right after a "/".
  EXPECT_EQ(d->trackForPublisherURI("rtsp://127.0.0.1:8554/k-1/cam/xstreamid=1"), -1);
  // The aggregate URI names no track.
  EXPECT_EQ(d->trackForPublisherURI("rtsp://127.0.0.1:8554/k-1/cam"), -1);

  std::string r = d->forReaders("cam");
  EXPECT_NE(r.find("s=cam\r\n"), std::string::npos);
  EXPECT_NE(r.find("a=control:*\r\n"), std::string::npos);
  EXPECT_NE(r.find("a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps="), std::string::npos);
  // The audio section's last kept line is followed directly by its new control, so the publisher's
  // a=control line was removed.
  EXPECT_NE(r.find("config=1408\r\na=control:trackID=1\r\n"), std::string::npos);
  EXPECT_EQ(r.find("streamid"), std::string::npos);
  // The publisher's session-level a=tool line is dropped with the rest of its session part.
  EXPECT_EQ(r.find("libavformat"), std::string::npos);
  // What readers get parses back to the same tracks.
  auto again = parseDescription(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tracks[1].control, "trackID=1");
  // Track lines exclude a=control, so they match although the controls differ.
  EXPECT_EQ(again->tracks[0].lines, d->tracks[0].lines);
}

TEST(Description, RefusesDocumentsWithoutMediaOrWithTooMany) {
  EXPECT_FALSE(parseDescription(""));
  EXPECT_FALSE(parseDescription("v=0\r\ns=x\r\n"));
  // "nonsense" has no "=" as its second character.
  EXPECT_FALSE(parseDescription("v=0\r\nnonsense\r\nm=video 0 RTP/AVP 96\r\n"));
  std::string many = "v=0\r\n";
  // kMaxTracks + 1 sections, one over the limit.
  for (size_t i = 0; i <= kMaxTracks; i++) many += "m=audio 0 RTP/AVP 0\r\n";
  EXPECT_FALSE(parseDescription(many));
}

TEST(TrackForReaderURI, TakesTheTrailingTrackNumber) {
  EXPECT_EQ(trackForReaderURI("rtsp://h:1/cam/trackID=3"), 3);
  EXPECT_EQ(trackForReaderURI("/cam/trackID=0"), 0);
  EXPECT_EQ(trackForReaderURI("/cam/trackID=x"), -1);
  // The "-" parses as a sign and the negative number is refused.
  EXPECT_EQ(trackForReaderURI("/cam/trackID=-1"), -1);
  EXPECT_EQ(trackForReaderURI("/cam"), -1);
}

}  // namespace
}  // namespace morvane::relay
