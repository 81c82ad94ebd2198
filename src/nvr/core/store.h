// Store: the recorder's database nvr.sqlite behind one connection, with the
// typed operations on cameras, the retention setting and the recording index.
// Safe for concurrent use: every operation checks the connection out under
// one lock, so all statements of the process run one at a time. The service
// owns the one Store and closes it last; other subsystems run their own
// statements through Conn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "nvr/core/camera.h"
#include "nvr/core/recording_index.h"
#include "nvr/core/sqlite.h"

namespace morvane::startup {
class Tracker;
}

namespace morvane::nvr {

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection, checked out for the Conn's lifetime; every other task
  // that needs the database waits meanwhile. Keep it short and never take a
  // service lock while holding it: the database lock is always innermost.
  // Statements and transactions made through it must end before it does.
  class SCOPED_CAPABILITY Conn {
   public:
    explicit Conn(Store& store) ACQUIRE(store.mu_);
    ~Conn() RELEASE();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    sqlite::Db* operator->() const { return &**this; }
    sqlite::Db& operator*() const;

   private:
    Store& store_;
  };

  // Full path of nvr.sqlite.
  const std::string& path() const { return path_; }

  // Closes the connection; every later operation fails with a Closed error.
  morvane::Status Close() EXCLUDES(mu_);

  // ---- cameras and settings ----

  // Every camera row in insertion order, with the motion defaults filled in.
  // The first row that does not decode fails the whole call.
  Result<std::vector<Camera>> Cameras() EXCLUDES(mu_);
  // Inserts or replaces the camera's row; an update keeps its place in order.
  morvane::Status SaveCamera(const Camera& c) EXCLUDES(mu_);
  // The stored retention over the defaults. Never fails: when the setting
  // cannot be read it reports "keep forever", so nothing is deleted on a guess.
  nvr::Retention Retention() EXCLUDES(mu_);
  morvane::Status SaveRetention(const nvr::Retention& r) EXCLUDES(mu_);

  // ---- recording index ----

  // Inserts the segment with its media mode and retention reason and links it
  // to the overlapping motion events and lasting protections, all in one
  // transaction. A duplicate id fails with an Exists error and changes nothing.
  morvane::Status AddSegment(const nvr::Segment& s) EXCLUDES(mu_);
  // The row by id (reason and mode left empty); NotFound when there is none.
  Result<nvr::Segment> Segment(const std::string& id) EXCLUDES(mu_);
  // Kept segments overlapping or touching [from, to], newest first, at most 2000.
  Result<std::vector<nvr::Segment>> Segments(const std::string& cameraID, int64_t from,
                                             int64_t to) EXCLUDES(mu_);
  // Motion events of all cameras overlapping or touching [from, to].
  Result<int64_t> EventCount(int64_t from, int64_t to) EXCLUDES(mu_);
  // The camera's events overlapping or touching [from, to], newest first, at most 300.
  Result<std::vector<Event>> Events(const std::string& cameraID, int64_t from, int64_t to)
      EXCLUDES(mu_);
  // Kept segments merged into runs with gaps of at most 1000 ms, newest first,
  // at most 300.
  Result<std::vector<RecordingPeriod>> RecordingPeriods(const std::string& cameraID, int64_t from,
                                                        int64_t to) EXCLUDES(mu_);
  // Kept segments grouped into about 300 cells of at least 4000 ms.
  Result<std::vector<TimelineCell>> Timeline(const std::string& cameraID, int64_t from,
                                             int64_t to) EXCLUDES(mu_);
  // Records a derived file; an existing row keeps its segment and gets the new
  // size and time.
  morvane::Status Artifact(const std::string& path, const std::string& segmentID, int64_t size)
      EXCLUDES(mu_);

  // ---- playback ----

  // The camera's retained segments overlapping (start, end), by start then id;
  // more than 25000 gives "choose a shorter playback window".
  Result<std::vector<nvr::Segment>> PlaybackSegments(const std::string& cameraID, int64_t start,
                                                     int64_t end) EXCLUDES(mu_);

  // ---- motion events ----

  // Opens or extends a motion event and links and retains the footage it
  // overlaps, in one transaction. The caller holds the service's storageMu.
  morvane::Status MotionEvent(const std::string& eventID, const std::string& cameraID, int64_t start,
                              int64_t end, const std::string& segmentID, double score) EXCLUDES(mu_);

  // ---- storage ----

  // Stored bytes of one camera, tier ("primary" or "archive") and reason.
  struct RetentionUsageRow {
    std::string CameraID;
    std::string Tier;
    std::string Reason;
    int64_t Bytes = 0;
  };
  struct RetentionUsage {
    int64_t CheckedAt = 0;                // Unix ms
    std::vector<RetentionUsageRow> Rows;  // by camera id, tier, reason
  };
  // The breakdown of every segment and artifact, read in pages of 512 rows
  // on a second, read-only connection inside one read transaction, so the
  // main connection stays free and the figures are one consistent view.
  // Ends with ctx's error when ctx ends between pages.
  Result<RetentionUsage> retentionUsage(const base::Context& ctx) EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<Store>> openStore(const std::string& dataDir,
                                                  startup::Tracker* tracker);

  // How callers fared waiting for the connection. Shared with the startup
  // tracker's observer, which may outlive the Store.
  struct PoolFigures {
    std::atomic<int> inUse{0};
    std::atomic<int64_t> waitCount{0};
    std::atomic<int64_t> waitNanos{0};
  };

  Store(std::string path, std::unique_ptr<sqlite::Db> db);

  base::Mutex mu_;
  const std::unique_ptr<sqlite::Db> db_ PT_GUARDED_BY(mu_);
  const std::shared_ptr<PoolFigures> figures_;
  const std::string path_;
};

// Creates dataDir (0700) if needed, opens dataDir/nvr.sqlite, runs the schema
// batch, the activity_logs migration and the segment_media backfill, and
// reports the phases "database-open", "database-schema" and
// "database-migrations" and the connection figures to tracker (may be null).
Result<std::unique_ptr<Store>> openStore(const std::string& dataDir, startup::Tracker* tracker);

}  // namespace morvane::nvr
