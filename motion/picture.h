// The picture format the recorder feeds the helper and the zone grid laid
// over it. Constants only; safe for concurrent use.
#pragma once

#include <cstddef>

namespace morvane::motion {

// One picture: 90 rows of 160 grey bytes, top row first.
constexpr int kWidth = 160;
constexpr int kHeight = 90;
constexpr size_t kPictureBytes = kWidth * kHeight;

// Zones: 8 columns by 6 rows of 20 x 15 pixel cells, numbered row by row.
constexpr int kZoneColumns = 8;
constexpr int kCellWidth = kWidth / kZoneColumns;
constexpr int kCellHeight = 15;
constexpr size_t kZoneCells = kZoneColumns * (kHeight / kCellHeight);

// The cell pixel (x, y) belongs to.
constexpr int zoneCell(int x, int y) { return (y / kCellHeight) * kZoneColumns + x / kCellWidth; }

}  // namespace morvane::motion
