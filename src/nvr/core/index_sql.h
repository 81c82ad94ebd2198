// The statements of the recording index's range queries, shared by the Store
// (index_queries.cpp) and the store benchmark, which prints their query
// plans. Constant data; safe for concurrent use.
#pragma once

namespace morvane::nvr::sql {

// (camera, from, to)
inline constexpr char kSegments[] =
    "SELECT * FROM segments WHERE camera_id=? AND retained=1 AND end>=? AND start<=? ORDER BY "
    "start DESC LIMIT 2000";

// (camera, from, to)
inline constexpr char kEvents[] =
    "SELECT e.id,e.camera_id,e.start,e.end,e.score,COALESCE((SELECT segment_id FROM "
    "event_segments es JOIN segments s ON s.id=es.segment_id WHERE es.event_id=e.id ORDER BY "
    "s.start LIMIT 1),'') FROM events e WHERE camera_id=? AND end>=? AND start<=? ORDER BY "
    "start DESC LIMIT 300";

// (camera, from, to). Periods of continuous recording in three window steps:
// each segment's previous end (the largest end of all earlier segments), the
// running count of period starts (a start more than 1000 ms after the previous
// end opens one), and the first segment of each period. A segment inside a
// longer earlier one therefore never opens a period.
inline constexpr char kRecordingPeriods[] =
    "WITH s AS (SELECT id,start,end,size,"
    "MAX(end) OVER (ORDER BY start,id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_end "
    "FROM segments WHERE camera_id=? AND retained=1 AND end>=? AND start<=?),"
    "p AS (SELECT *,SUM(prev_end IS NULL OR start>prev_end+1000) "
    "OVER (ORDER BY start,id ROWS UNBOUNDED PRECEDING) AS period FROM s),"
    "f AS (SELECT *,FIRST_VALUE(id) OVER (PARTITION BY period ORDER BY start,id) AS first_id FROM p) "
    "SELECT MIN(first_id),MIN(start),MAX(end),SUM(size) FROM f GROUP BY period "
    "ORDER BY MIN(start) DESC LIMIT 300";

// (camera, from, to, cell width)
inline constexpr char kTimeline[] =
    "SELECT MIN(s.id),MIN(s.start),MAX(s.end),MAX(s.protected OR EXISTS(SELECT 1 FROM "
    "clip_protections p WHERE p.camera_id=s.camera_id AND p.start<s.end AND p.end>s.start AND "
    "p.expires=0)),MAX(EXISTS(SELECT 1 FROM event_segments es WHERE es.segment_id=s.id)) FROM "
    "segments s WHERE camera_id=? AND retained=1 AND end>=? AND start<=? GROUP BY "
    "CAST(start/? AS INTEGER) ORDER BY MIN(start) LIMIT 302";

}  // namespace morvane::nvr::sql
