#include "relay/keyframe.h"

namespace morvane::relay {

VideoCodec videoCodecFromName(std::string_view encoding) {
  if (encoding == "H264") return VideoCodec::H264;
  if (encoding == "H265" || encoding == "HEVC") return VideoCodec::H265;
  return VideoCodec::None;
}

std::optional<RtpView> parseRtp(std::span<const uint8_t> p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  size_t offset = 12 + 4 * static_cast<size_t>(p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension: 4-byte header, then length words
    if (p.size() < offset + 4) return std::nullopt;
    offset += 4 + 4 * static_cast<size_t>((p[offset + 2] << 8) | p[offset + 3]);
  }
  size_t end = p.size();
  if (p[0] & 0x20) {  // padding: the last byte counts it
    if (p.back() == 0 || p.back() > end) return std::nullopt;
    end -= p.back();
  }
  if (offset > end) return std::nullopt;
  RtpView v;
  v.timestamp = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  v.payload = p.subspan(offset, end - offset);
  return v;
}

namespace {

bool h264Key(uint8_t nalType) { return nalType == 5; }
// BLA_W_LP .. CRA_NUT, and the two reserved IRAP types.
bool h265Key(uint8_t nalType) { return nalType >= 16 && nalType <= 23; }

// Aggregated units: each a 16-bit size, then the unit, whose first byte
// keyOf judges. A size running past the packet ends the search.
template <class KeyOf>
bool anyAggregated(std::span<const uint8_t> units, KeyOf keyOf) {
  while (units.size() >= 3) {
    size_t size = (size_t{units[0]} << 8) | units[1];
    units = units.subspan(2);
    if (size == 0 || size > units.size()) return false;
    if (keyOf(units[0])) return true;
    units = units.subspan(size);
  }
  return false;
}

}  // namespace

bool payloadHasKeyframe(VideoCodec codec, std::span<const uint8_t> p) {
  if (p.empty()) return false;
  if (codec == VideoCodec::H264) {
    uint8_t type = p[0] & 0x1f;
    if (type >= 1 && type <= 23) return h264Key(type);
    switch (type) {
      case 24:  // STAP-A
        return anyAggregated(p.subspan(1), [](uint8_t h) { return h264Key(h & 0x1f); });
      case 25:  // STAP-B: a 16-bit decoding order number first
        return p.size() > 3 && anyAggregated(p.subspan(3), [](uint8_t h) { return h264Key(h & 0x1f); });
      case 28:  // FU-A
      case 29:  // FU-B
        return p.size() > 1 && h264Key(p[1] & 0x1f);
    }
    return false;
  }
  if (codec == VideoCodec::H265) {
    if (p.size() < 2) return false;
    uint8_t type = (p[0] >> 1) & 0x3f;
    if (type < 48) return h265Key(type);
    if (type == 48) {  // AP: units without decoding order numbers
      return anyAggregated(p.subspan(2), [](uint8_t h) { return h265Key((h >> 1) & 0x3f); });
    }
    if (type == 49) return p.size() > 2 && h265Key(p[2] & 0x3f);  // FU
    return false;
  }
  return false;
}

}  // namespace morvane::relay
