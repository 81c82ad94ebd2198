// The Store's recording index operations: the one writer of new segment rows
// (AddSegment) and the range queries behind recording lists, event lists,
// recording periods and the timeline. Each list query is a single statement
// whose range condition the segments_time / events_time index carries.
#include <algorithm>
#include <chrono>

#include "nvr/core/index_sql.h"
#include "nvr/core/store.h"

namespace morvane::nvr {

using nlohmann::ordered_json;

Segment scanSegment(const sqlite::Stmt& st) {
  Segment s;
  s.ID = st.text(0);
  s.CameraID = st.text(1);
  s.Path = st.text(2);
  s.Start = st.int64(3);
  s.End = st.int64(4);
  s.Size = st.int64(5);
  s.Protected = st.boolean(6);
  s.Retained = st.boolean(7);
  return s;
}

void to_json(ordered_json& j, const Segment& s) {
  j = ordered_json{{"id", s.ID},     {"cameraId", s.CameraID},   {"start", s.Start},
                   {"end", s.End},   {"size", s.Size},           {"protected", s.Protected},
                   {"retained", s.Retained}};
}

void to_json(ordered_json& j, const Event& e) {
  j = ordered_json{{"id", e.ID},   {"cameraId", e.CameraID}, {"start", e.Start},
                   {"end", e.End}, {"score", e.Score},       {"segmentId", e.SegmentID}};
}

void to_json(ordered_json& j, const RecordingPeriod& p) {
  j = ordered_json{
      {"segmentId", p.SegmentID}, {"start", p.Start}, {"end", p.End}, {"size", p.Size}};
}

void to_json(ordered_json& j, const TimelineCell& c) {
  j = ordered_json{{"id", c.ID},
                   {"start", c.Start},
                   {"end", c.End},
                   {"protected", c.Protected},
                   {"motion", c.Motion}};
}

namespace {

// Runs a bound query to the end, scanning each row; a failing step discards
// the rows read so far.
template <class T, class Scan>
Result<std::vector<T>> collect(sqlite::Stmt& st, Scan scan) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(scan(st));
  }
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

constexpr int64_t kMinCellMS = 4000;

}  // namespace

morvane::Status Store::AddSegment(const nvr::Segment& s) {
  Conn c(*this);
  auto tx = sqlite::Tx::begin(*c);
  if (!tx) return fail(tx.error());
  if (auto st = c->exec("INSERT INTO segments VALUES(?,?,?,?,?,?,?,?)", s.ID, s.CameraID, s.Path,
                        s.Start, s.End, s.Size, s.Protected, s.Retained);
      !st) {
    return st;
  }
  if (auto st = c->exec("INSERT INTO segment_media(segment_id,mode) VALUES(?,?)", s.ID, s.Mode);
      !st) {
    return st;
  }
  if (!s.RetentionReason.empty()) {
    if (auto st = c->exec("INSERT INTO segment_retention VALUES(?,?)", s.ID, s.RetentionReason);
        !st) {
      return st;
    }
  }
  // Events touching the segment count as overlapping it.
  if (auto st = c->exec(
          "INSERT OR IGNORE INTO event_segments SELECT id,? FROM events WHERE camera_id=? AND "
          "start<=? AND end>=?",
          s.ID, s.CameraID, s.End, s.Start);
      !st) {
    return st;
  }
  if (auto st = c->exec(
          "UPDATE segments SET retained=1 WHERE id=? AND EXISTS(SELECT 1 FROM event_segments "
          "WHERE segment_id=?)",
          s.ID, s.ID);
      !st) {
    return st;
  }
  if (auto st = c->exec(
          "UPDATE segment_retention SET reason='motion' WHERE segment_id=? AND reason IN "
          "('buffer','outage') AND EXISTS(SELECT 1 FROM event_segments WHERE segment_id=?)",
          s.ID, s.ID);
      !st) {
    return st;
  }
  // Only lasting protections keep footage; temporary holds (expires > 0)
  // protect files while they are read, not the recording.
  if (auto st = c->exec(
          "UPDATE segments SET retained=1 WHERE id=? AND EXISTS(SELECT 1 FROM clip_protections p "
          "WHERE p.camera_id=segments.camera_id AND p.start<segments.end AND "
          "p.end>segments.start AND p.expires=0)",
          s.ID);
      !st) {
    return st;
  }
  return tx->commit();
}

Result<nvr::Segment> Store::Segment(const std::string& id) {
  Conn c(*this);
  auto st = c->prepare("SELECT * FROM segments WHERE id=?");
  if (!st) return fail(st.error());
  st->bindAll(id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite::noRows());
  return scanSegment(*st);
}

Result<std::vector<nvr::Segment>> Store::Segments(const std::string& cameraID, int64_t from,
                                                  int64_t to) {
  Conn c(*this);
  auto st = c->prepare(sql::kSegments);
  if (!st) return fail(st.error());
  st->bindAll(cameraID, from, to);
  return collect<nvr::Segment>(*st, scanSegment);
}

Result<int64_t> Store::EventCount(int64_t from, int64_t to) {
  Conn c(*this);
  auto st = c->prepare("SELECT COUNT(*) FROM events WHERE end>=? AND start<=?");
  if (!st) return fail(st.error());
  st->bindAll(from, to);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->int64(0) : 0;
}

Result<std::vector<Event>> Store::Events(const std::string& cameraID, int64_t from, int64_t to) {
  Conn c(*this);
  auto st = c->prepare(sql::kEvents);
  if (!st) return fail(st.error());
  st->bindAll(cameraID, from, to);
  return collect<Event>(*st, [](const sqlite::Stmt& r) {
    return Event{.ID = r.text(0),
                 .CameraID = r.text(1),
                 .Start = r.int64(2),
                 .End = r.int64(3),
                 .Score = r.real(4),
                 .SegmentID = r.text(5)};
  });
}

Result<std::vector<RecordingPeriod>> Store::RecordingPeriods(const std::string& cameraID,
                                                             int64_t from, int64_t to) {
  Conn c(*this);
  auto st = c->prepare(sql::kRecordingPeriods);
  if (!st) return fail(st.error());
  st->bindAll(cameraID, from, to);
  return collect<RecordingPeriod>(*st, [](const sqlite::Stmt& r) {
    return RecordingPeriod{
        .SegmentID = r.text(0), .Start = r.int64(1), .End = r.int64(2), .Size = r.int64(3)};
  });
}

Result<std::vector<TimelineCell>> Store::Timeline(const std::string& cameraID, int64_t from,
                                                  int64_t to) {
  // About 300 cells over the range, never narrower than one segment.
  const int64_t w = std::max(kMinCellMS, (to - from + 299) / 300);
  Result<std::vector<TimelineCell>> cells;
  {
    Conn c(*this);
    auto st = c->prepare(sql::kTimeline);
    if (!st) return fail(st.error());
    st->bindAll(cameraID, from, to, w);
    cells = collect<TimelineCell>(*st, [](const sqlite::Stmt& r) {
      return TimelineCell{.ID = r.text(0),
                          .Start = r.int64(1),
                          .End = r.int64(2),
                          .Protected = r.boolean(3),
                          .Motion = r.boolean(4)};
    });
  }
  // Wide cells are drawn as their whole bucket, cut to the range; at the
  // minimum width they keep the segments' own bounds.
  if (cells && w > kMinCellMS) {
    for (TimelineCell& cell : *cells) {
      int64_t bucket = cell.Start / w * w;
      cell.Start = std::max(from, bucket);
      cell.End = std::min(to, bucket + w);
    }
  }
  return cells;
}

morvane::Status Store::Artifact(const std::string& path, const std::string& segmentID,
                                int64_t size) {
  Conn c(*this);
  return c->exec(
      // No segment is NULL: the column references segments.
      "INSERT INTO artifacts VALUES(?,NULLIF(?,''),?,?) ON CONFLICT(path) DO UPDATE SET "
      "size=excluded.size,created=excluded.created",
      path, segmentID, size, nowMillis());
}

Result<std::vector<nvr::Segment>> Store::PlaybackSegments(const std::string& cameraID, int64_t start,
                                                          int64_t end) {
  // One row past the limit tells a full window from an over-full one.
  constexpr size_t kLimit = 25000;
  Result<std::vector<nvr::Segment>> rows;
  {
    Conn c(*this);
    auto st = c->prepare(
        "SELECT * FROM segments WHERE camera_id=? AND retained=1 AND end>? AND start<? ORDER BY start,id "
        "LIMIT 25001");
    if (!st) return fail(st.error());
    st->bindAll(cameraID, start, end);
    rows = collect<nvr::Segment>(*st, scanSegment);
  }
  if (rows && rows->size() > kLimit) return fail("choose a shorter playback window");
  return rows;
}

}  // namespace morvane::nvr
