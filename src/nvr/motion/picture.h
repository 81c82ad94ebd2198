// The analysis picture every motion detector consumes and the zone grid laid
// over it: 160 x 90 grey bytes, rows top to bottom, and 8 x 6 cells of
// 20 x 15 pixels numbered row by row. Constants only; safe for concurrent
// use. Used by the detectors and the motion loop that feeds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nvr/core/camera.h"

namespace morvane::nvr {

inline constexpr int kPictureWidth = 160;
inline constexpr int kPictureHeight = 90;
inline constexpr size_t kPictureBytes = kPictureWidth * kPictureHeight;

inline constexpr int kZoneColumns = 8;
inline constexpr int kCellWidth = kPictureWidth / kZoneColumns;
inline constexpr int kCellHeight = 15;
static_assert(kZoneColumns * (kPictureHeight / kCellHeight) == kZoneCells);

// One picture as handed to a detector; it is not kept beyond the call.
using Picture = std::span<const uint8_t>;

// The zone cell that pixel (x, y) lies in.
constexpr int zoneCell(int x, int y) { return (y / kCellHeight) * kZoneColumns + x / kCellWidth; }

}  // namespace morvane::nvr
