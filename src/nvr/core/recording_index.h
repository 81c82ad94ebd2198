// The records of the recording index: Segment, Event, RecordingPeriod and
// TimelineCell, as the Store's index queries return them, with their JSON
// forms (lists encode as arrays, "[]" when empty). Plain values;
// thread-compatible.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace morvane::nvr {

namespace sqlite {
class Stmt;
}

struct Segment {
  std::string RetentionReason;  // not serialised
  std::string Mode;             // not serialised
  std::string ID;
  std::string CameraID;
  std::string Path;  // not serialised
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Size = 0;
  bool Protected = false;
  bool Retained = false;
};

struct Event {
  std::string ID;
  std::string CameraID;
  int64_t Start = 0;
  int64_t End = 0;
  double Score = 0;
  std::string SegmentID;  // earliest-starting linked segment, or empty
};

struct RecordingPeriod {
  std::string SegmentID;  // first segment of the period
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Size = 0;
};

struct TimelineCell {
  std::string ID;
  int64_t Start = 0;
  int64_t End = 0;
  bool Protected = false;
  bool Motion = false;
};

// Reads the current row of a "SELECT * FROM segments ..." statement:
// id, camera_id, path, start, end, size, protected, retained.
Segment scanSegment(const sqlite::Stmt& st);

void to_json(nlohmann::ordered_json& j, const Segment& s);
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const RecordingPeriod& p);
void to_json(nlohmann::ordered_json& j, const TimelineCell& c);

}  // namespace morvane::nvr
