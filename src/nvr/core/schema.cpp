/*
 * Holds the recorder's whole SQLite schema as one raw string literal, run as a single batch. The
 * batch opens with connection settings: write-ahead logging, enforced foreign keys and a 5000 ms
 * busy wait. Several tables reference segments(id) with ON DELETE CASCADE, so deleting a segment
 * row also drops its rows in those tables: segment_media, segment_retention, archive_issues,
 * event_segments and artifacts. cold_archives cascades the same way from archives. A single totals
 * row and six triggers keep a running byte count of segment and artifact sizes.
 */
#include "nvr/core/schema.h"

namespace morvane::nvr {

// segment_retention accepts only the reasons buffer, motion, continuous and outage, so an insert
// with any other reason fails. activity_open_key is a partial unique index: an event_key may have
// many resolved entries but at most one open one, and an empty key is exempt. recording_files
// lists each segment without an archive_id as its own file, plus one row per archive that is
// protected when any of its segments is and is always retained. totals row 1 is seeded from
// segment sizes only if it is missing; after that the triggers adjust it, so resizing a segment
// from 100 to 160 adds 60.
const char kSchema[] = R"sql(
PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;

CREATE TABLE IF NOT EXISTS cameras(
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS settings(
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS segments(
  id TEXT PRIMARY KEY,
  camera_id TEXT NOT NULL,
  path TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  size INTEGER NOT NULL,
  protected INTEGER NOT NULL DEFAULT 0,
  retained INTEGER NOT NULL DEFAULT 1);
CREATE INDEX IF NOT EXISTS segments_time ON segments(camera_id,start,end);
CREATE INDEX IF NOT EXISTS segments_cleanup ON segments(protected,retained,end);

CREATE TABLE IF NOT EXISTS archives(
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  camera_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  size INTEGER NOT NULL,
  kind TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS archives_time ON archives(end);

CREATE TABLE IF NOT EXISTS segment_media(
  segment_id TEXT PRIMARY KEY REFERENCES segments(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT '',
  archive_id TEXT REFERENCES archives(id),
  offset REAL NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS segment_media_archive ON segment_media(archive_id);

CREATE TABLE IF NOT EXISTS segment_retention(
  segment_id TEXT PRIMARY KEY REFERENCES segments(id) ON DELETE CASCADE,
  reason TEXT NOT NULL CHECK(reason IN ('buffer','motion','continuous','outage')));

CREATE TABLE IF NOT EXISTS cold_archives(
  archive_id TEXT PRIMARY KEY REFERENCES archives(id) ON DELETE CASCADE);

CREATE TABLE IF NOT EXISTS cold_gc(
  path TEXT PRIMARY KEY);

CREATE TABLE IF NOT EXISTS move_jobs(
  archive_id TEXT PRIMARY KEY,
  path TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS activity_logs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_key TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  occurrences INTEGER NOT NULL DEFAULT 1,
  level TEXT NOT NULL,
  category TEXT NOT NULL,
  message TEXT NOT NULL,
  camera_id TEXT NOT NULL DEFAULT '',
  segment_id TEXT NOT NULL DEFAULT '',
  read_at INTEGER NOT NULL DEFAULT 0,
  resolved_at INTEGER NOT NULL DEFAULT 0,
  resolution TEXT NOT NULL DEFAULT '',
  archived_at INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS activity_open_key ON activity_logs(event_key)
  WHERE resolved_at=0 AND event_key<>'';
CREATE INDEX IF NOT EXISTS activity_unread ON activity_logs(read_at,level,id);

CREATE TABLE IF NOT EXISTS archive_issues(
  segment_id TEXT PRIMARY KEY REFERENCES segments(id) ON DELETE CASCADE,
  reason TEXT NOT NULL,
  detected INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS archive_jobs(
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS file_gc(
  path TEXT PRIMARY KEY);

CREATE TABLE IF NOT EXISTS file_gc_leases(
  path TEXT PRIMARY KEY,
  camera_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL);

CREATE VIEW IF NOT EXISTS recording_files AS SELECT s.id,s.camera_id,s.path,s.start,s.end,s.size,s.protected,s.retained FROM segments s LEFT JOIN segment_media m ON m.segment_id=s.id WHERE m.archive_id IS NULL UNION ALL SELECT a.id,a.camera_id,a.path,a.start,a.end,a.size,EXISTS(SELECT 1 FROM segment_media m JOIN segments s ON s.id=m.segment_id WHERE m.archive_id=a.id AND s.protected=1),1 FROM archives a;

CREATE TABLE IF NOT EXISTS camera_motion_notifications(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera_id TEXT NOT NULL,
  source TEXT NOT NULL,
  operation TEXT NOT NULL,
  active INTEGER NOT NULL,
  camera_time TEXT NOT NULL,
  received INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS camera_motion_notifications_camera
  ON camera_motion_notifications(camera_id,id);

CREATE TABLE IF NOT EXISTS events(
  id TEXT PRIMARY KEY,
  camera_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  score REAL NOT NULL);
CREATE INDEX IF NOT EXISTS events_time ON events(camera_id,start,end);

CREATE TABLE IF NOT EXISTS event_segments(
  event_id TEXT REFERENCES events(id) ON DELETE CASCADE,
  segment_id TEXT REFERENCES segments(id) ON DELETE CASCADE,
  PRIMARY KEY(event_id,segment_id));
CREATE INDEX IF NOT EXISTS event_segments_segment ON event_segments(segment_id);

CREATE TABLE IF NOT EXISTS clip_protections(
  id TEXT PRIMARY KEY,
  camera_id TEXT NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  event_id TEXT NOT NULL DEFAULT '',
  expires INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS clip_protections_time ON clip_protections(camera_id,start,end);

CREATE TABLE IF NOT EXISTS artifacts(
  path TEXT PRIMARY KEY,
  segment_id TEXT REFERENCES segments(id) ON DELETE CASCADE,
  size INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS artifacts_segment ON artifacts(segment_id);

CREATE TABLE IF NOT EXISTS totals(
  id INTEGER PRIMARY KEY,
  bytes INTEGER NOT NULL);
INSERT OR IGNORE INTO totals SELECT 1,COALESCE(SUM(size),0) FROM segments;

CREATE TRIGGER IF NOT EXISTS segments_bytes_insert AFTER INSERT ON segments
BEGIN UPDATE totals SET bytes=bytes+NEW.size WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS segments_bytes_delete AFTER DELETE ON segments
BEGIN UPDATE totals SET bytes=bytes-OLD.size WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS segments_bytes_update AFTER UPDATE OF size ON segments
BEGIN UPDATE totals SET bytes=bytes+NEW.size-OLD.size WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS artifacts_bytes_insert AFTER INSERT ON artifacts
BEGIN UPDATE totals SET bytes=bytes+NEW.size WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS artifacts_bytes_delete AFTER DELETE ON artifacts
BEGIN UPDATE totals SET bytes=bytes-OLD.size WHERE id=1; END;
CREATE TRIGGER IF NOT EXISTS artifacts_bytes_update AFTER UPDATE OF size ON artifacts
BEGIN UPDATE totals SET bytes=bytes+NEW.size-OLD.size WHERE id=1; END;
)sql";

}  // namespace morvane::nvr
