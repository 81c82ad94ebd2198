// Recording clean-up: the preview and the deletion of retained footage older
// than a cutoff, for one camera or all, and the registration of the storage
// routes. Deletion holds storageMu then mediaMu like a maintenance pass and
// removes at most 128 recordings per request; the client repeats it while
// "remaining" is true.
#include "auth/reply.h"
#include "http/router.h"
#include "nvr/core/service.h"
#include "nvr/storage/deletion_rules.h"
#include "nvr/storage/volume.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

using nlohmann::ordered_json;

// Retained rows ended before ?2, of camera ?3 (any when empty).
const char kInRange[] = "f.retained=1 AND f.end<?2 AND (?3='' OR f.camera_id=?3)";

const std::string kDeletable = std::string(kInRange) + " AND f.protected=0 AND " + kNotUnderClipProtection;

const std::string kNextBatch = std::string("SELECT ") + kRecordingFileColumns + " FROM recording_files f WHERE " +
                               kDeletable + " ORDER BY f.end,f.id LIMIT 128";

const std::string kRemaining = "SELECT EXISTS(SELECT 1 FROM recording_files f WHERE " + kDeletable + ")";

// Rows in range split into those a deletion would take and those it keeps.
const std::string kPreview =
    std::string("SELECT COALESCE(SUM(1-k),0),COALESCE(SUM(CASE WHEN k THEN 0 ELSE size END),0),"
    "COALESCE(SUM(CASE WHEN k THEN 0 ELSE d END),0),COALESCE(SUM(k),0),"
    "COALESCE(SUM(CASE WHEN k THEN size ELSE 0 END),0) FROM (SELECT f.size AS size,f.end-f.start AS d,"
    "(f.protected=1 OR NOT ") +
    kNotUnderClipProtection + ") AS k FROM recording_files f WHERE " + kInRange + ")";

}  // namespace

void Service::storageRoutes(http::Router& router) {
  using W = http::ResponseWriter;
  using R = http::Request;
  router.handle("DELETE /api/cameras/{id}", [this](W& w, R& r) { removeCameraHTTP(w, r); });
  router.handle("GET /api/recordings/cleanup", [this](W& w, R& r) { cleanupRecordings(w, r); });
  router.handle("DELETE /api/recordings/cleanup", [this](W& w, R& r) { cleanupRecordings(w, r); });
}

void Service::cleanupRecordings(http::ResponseWriter& w, http::Request& r) {
  auto before = parseInt64(r.query("before"));
  if (!before || *before <= 0 || *before > unixMillis()) {
    return auth::Error(w, 400, "Choose a cutoff date in the past");
  }
  const std::string cameraID = r.query("camera");
  if (!cameraID.empty() && !recordingCamera(cameraID)) return auth::Error(w, 404, "Camera not found");
  // Only DELETE deletes: a HEAD, which the GET route also answers, must not.
  if (r.method() != "DELETE") return previewCleanup(w, *before, cameraID);
  clearRecordings(w, r, *before, cameraID);
}

void Service::previewCleanup(http::ResponseWriter& w, int64_t before, const std::string& cameraID) {
  ordered_json summary;
  {
    Store::Conn c(*store);
    auto st = c->prepare(kPreview);
    std::optional<bool> row;
    if (st) {
      st->bindAll(unixMillis(), before, cameraID);
      if (auto more = st->step()) row = *more;
    }
    if (!row || !*row) return auth::Error(w, 500, "Could not review recordings for cleanup");
    summary = {{"count", st->int64(0)},          {"bytes", st->int64(1)},
               {"duration", st->int64(2)},       {"protectedCount", st->int64(3)},
               {"protectedBytes", st->int64(4)}};
  }
  reply(w, 200, summary);
}

void Service::clearRecordings(http::ResponseWriter& w, const http::Request& r, int64_t before,
                              const std::string& cameraID) {
  bool failed = false;
  int64_t count = 0, size = 0;
  std::optional<bool> remaining;
  {
    base::MutexLock storage(storageMu);
    base::MutexLock media(mediaMu);
    auto batch = recordingFiles(*store, kNextBatch, unixMillis(), before, cameraID);
    failed = !batch;
    // Each removal is its own transaction, so stopping between two leaves
    // nothing half-done.
    for (size_t i = 0; batch && i < batch->size() && !r.context().done(); ++i) {
      const Segment& f = (*batch)[i];
      if (!removeSegment(f)) {
        failed = true;
        break;
      }
      ++count;
      size += f.Size;
    }
    collectTierFiles(true);
    failed = !deleteOrphanEvents(*store, before, cameraID) || failed;
    const int64_t used = diskUsage();
    const uint64_t space = freeSpace(opt.Data);
    {
      base::WriterLock lock(mu);
      bytes = used;
      free = space;
    }
    if (!failed) {
      Store::Conn c(*store);
      if (auto st = c->prepare(kRemaining)) {
        st->bindAll(unixMillis(), before, cameraID);
        if (auto row = st->step(); row && *row) remaining = st->boolean(0);
      }
    }
  }
  if (failed) {
    return auth::Error(w, 500,
                       "Cleanup stopped. Some footage may have been removed; review the remaining recordings "
                       "before retrying.");
  }
  if (!remaining) {
    return auth::Error(w, 500,
                       "Cleanup ran but its result could not be read. Review the remaining recordings before "
                       "retrying.");
  }
  reply(w, 200, ordered_json{{"deletedCount", count}, {"deletedBytes", size}, {"remaining", *remaining}});
}

}  // namespace morvane::nvr
