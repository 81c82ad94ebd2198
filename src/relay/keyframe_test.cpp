/*
 * Tests payloadHasKeyframe on single units, aggregation packets and fragmentation units of both
 * codecs, and on truncated and empty input. It also tests parseRtp on a packet that uses every
 * optional header part and on several malformed ones. Each keyframe case carries a label that is
 * streamed into the failure message.
 */
#include "relay/keyframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::relay {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PayloadHasKeyframe, FindsRandomAccessPicturesInEveryPacketisation) {
  struct Case {
    VideoCodec codec;
    Bytes payload;
    bool key;
    const char* what;
  };
  // The codes trace through the masks. 0x78 & 0x1f is 24 (STAP-A), and a unit size of 9 with one
  // byte left stops the search as false. 0x7c is 28 (FU-A), and its second byte 0x85 & 0x1f is 5
  // (IDR) whatever the start or end bits. For H.265, (0x26 >> 1) & 0x3f is 19, inside 16–23. 0x62
  // gives 49 (FU), whose third byte 0x93 & 0x3f is again 19.
  const Case cases[] = {
      {VideoCodec::H264, {0x65, 0x88, 0x80}, true, "single IDR slice"},
      {VideoCodec::H264, {0x41, 0x9a}, false, "single non-IDR slice"},
      {VideoCodec::H264, {0x67, 0x42}, false, "parameter set alone"},
      {VideoCodec::H264, {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce, 0, 2, 0x65, 0x88}, true, "STAP-A with IDR"},
      {VideoCodec::H264, {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}, false, "STAP-A without IDR"},
      {VideoCodec::H264, {0x78, 0, 9, 0x65}, false, "STAP-A unit running past the packet"},
      {VideoCodec::H264, {0x7c, 0x85, 0x88}, true, "FU-A start of an IDR"},
      {VideoCodec::H264, {0x7c, 0x45, 0x88}, true, "FU-A end of an IDR"},
      {VideoCodec::H264, {0x7c, 0x81, 0x9a}, false, "FU-A of a non-IDR slice"},
      {VideoCodec::H264, {0x7c}, false, "truncated FU-A"},
      {VideoCodec::H265, {0x26, 0x01, 0xaf}, true, "IDR_W_RADL"},
      {VideoCodec::H265, {0x2a, 0x01, 0xaf}, true, "CRA"},
      {VideoCodec::H265, {0x02, 0x01, 0xd0}, false, "TRAIL_R"},
      {VideoCodec::H265, {0x40, 0x01, 0x0c}, false, "VPS alone"},
      {VideoCodec::H265, {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0c, 0, 3, 0x26, 0x01, 0xaf}, true, "AP with IDR"},
      {VideoCodec::H265, {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0c}, false, "AP without IRAP"},
      {VideoCodec::H265, {0x62, 0x01, 0x93, 0xaf}, true, "FU start of IDR_W_RADL"},
      {VideoCodec::H265, {0x62, 0x01, 0x81, 0xaf}, false, "FU of TRAIL_R"},
      {VideoCodec::H265, {0x26}, false, "truncated NAL header"},
      {VideoCodec::None, {0x65, 0x88}, false, "not a known video codec"},
      {VideoCodec::H264, {}, false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(payloadHasKeyframe(c.codec, c.payload), c.key) << c.what;
}

TEST(ParseRtp, SkipsCsrcsExtensionAndPadding) {
  // V=2, P=1, X=1, CC=1; marker+PT; seq; timestamp 0x01020304; SSRC; one
  // CSRC; extension header with one word; payload 0x65 0x88; 2 padding bytes.
  Bytes p = {0xb1, 0xe0, 0, 1, 1, 2, 3, 4, 9, 9, 9, 9, 7, 7, 7, 7, 0xbe, 0xde, 0, 1, 5, 5, 5, 5, 0x65, 0x88, 0, 2};
  auto v = parseRtp(p);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timestamp, 0x01020304u);
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{0x65, 0x88}));

  EXPECT_FALSE(parseRtp(Bytes{0x80, 0x60, 0, 1}));                                      // short
  EXPECT_FALSE(parseRtp(Bytes{0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));              // version 1
  // 0x8f has CC=15, so the payload would start at 12+60=72, past the 13 bytes given.
  EXPECT_FALSE(parseRtp(Bytes{0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}));           // CSRCs past end
  // The padding count of 200 exceeds the 14-byte packet.
  EXPECT_FALSE(parseRtp(Bytes{0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x65, 200}));  // padding past end
}

}  // namespace
}  // namespace morvane::relay
