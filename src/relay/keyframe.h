// RTP packet inspection for the keyframe cache: the payload and timestamp of
// an RTP packet, and whether an H.264 or H.265 payload carries a NAL unit of a
// random-access picture (H.264 IDR; H.265 IRAP), looking inside aggregation
// packets (STAP-A, AP) and fragmentation units (FU-A, FU). Pure functions,
// safe for concurrent use; called on the publisher's hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvane::relay {

enum class VideoCodec { None, H264, H265 };

// From an rtpmap encoding name: "H264", "H265" (or "HEVC"), else None.
VideoCodec videoCodecFromName(std::string_view encoding);

struct RtpView {
  uint32_t timestamp = 0;
  std::span<const uint8_t> payload;
};

// The timestamp and payload of an RTP packet (version 2; CSRCs, the header
// extension and padding skipped). Nothing when the packet is malformed.
std::optional<RtpView> parseRtp(std::span<const uint8_t> packet);

bool payloadHasKeyframe(VideoCodec codec, std::span<const uint8_t> payload);

}  // namespace morvane::relay
