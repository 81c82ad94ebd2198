// The maintenance pass: file queue, cache trimming, expired protections,
// retention deletion, orphaned events and the storage-full decision. It holds
// storageMu and mediaMu for its whole length, so no event write, clean-up,
// tiering step or media reader interleaves with it; mu is taken only briefly.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nvr/core/service.h"
#include "nvr/storage/deletion_rules.h"
#include "nvr/storage/volume.h"
#include "startup/tracker.h"

namespace morvane::nvr {

namespace {

constexpr uint64_t kLowSpace = 268435456;     // 256 MiB
constexpr int64_t kCacheLimit = 536870912;    // 512 MiB
constexpr int64_t kCacheMaxAge = 600000;      // 10 minutes
constexpr int64_t kBufferGrace = 12;          // seconds past the largest pre-roll
constexpr int64_t kEventGrace = 180000;       // an event may still gain segments
constexpr int kBatch = 256;

const char kStorageFull[] =
    "Recording stopped: storage is full. Cleanup cannot free enough space without deleting protected footage or "
    "the motion buffer. Free space or adjust the storage policy.";

// The limits of one pass and the measurements they are checked against,
// updated after every deletion.
struct Pressure {
  int64_t quota = 0;  // bytes; 0 = no size limit
  bool forever = false;
  int64_t hot = 0;
  uint64_t free = 0;

  bool overQuota() const { return !forever && quota > 0 && hot >= quota; }
  bool lowSpace() const { return free < kLowSpace; }
};

// path as a GLOB pattern matching itself: each metacharacter in a class of
// its own (a lone ']' is literal already).
std::string globLiteral(const std::string& path) {
  std::string out;
  for (char ch : path) {
    if (ch == '*' || ch == '?' || ch == '[') {
      out += '[';
      out += ch;
      out += ']';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void Service::maintenance() {
  base::MutexLock storage(storageMu);
  base::MutexLock media(mediaMu);
  startup::Tracker* tracker = opt.Startup.get();
  const int64_t now = unixMillis();

  collectTierFiles(false);
  const Retention retention = store->Retention();
  startup::Begin(tracker, "storage-accounting");
  Pressure p;
  p.quota = static_cast<int64_t>(retention.MaxGB * 1e9);
  p.forever = retention.Forever;
  p.hot = hotUsage();
  p.free = freeSpace(opt.Data);

  // Cache copies can be made again, so they go first: old ones always, the
  // oldest of the rest while the cache or the disk is too full. A database
  // error here only postpones the work to the next pass.
  {
    struct CacheFile {
      std::string path;
      int64_t size;
      int64_t created;
    };
    std::vector<CacheFile> oldest;
    int64_t cacheTotal = 0;
    const std::string pattern = globLiteral(opt.Data + "/cache") + "/*";
    {
      Store::Conn c(*store);
      if (auto st = c->prepare("SELECT COALESCE(SUM(size),0) FROM artifacts WHERE path GLOB ?")) {
        st->bindAll(pattern);
        if (auto row = st->step(); row && *row) cacheTotal = st->int64(0);
      }
      if (auto st = c->prepare("SELECT path,size,created FROM artifacts WHERE path GLOB ? ORDER BY created LIMIT 128")) {
        st->bindAll(pattern);
        for (auto row = st->step(); row && *row; row = st->step()) {
          oldest.push_back({st->text(0), st->int64(1), st->int64(2)});
        }
      }
    }
    for (const CacheFile& f : oldest) {
      const bool due = f.created < now - kCacheMaxAge || cacheTotal > kCacheLimit || p.overQuota() || p.lowSpace();
      if (!due) continue;
      if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) continue;
      Store::Conn c(*store);
      if (!c->exec("DELETE FROM artifacts WHERE path=?", f.path)) continue;
      cacheTotal -= f.size;
      p.hot = std::max<int64_t>(0, p.hot - f.size);
      p.free = freeSpace(opt.Data);
    }
  }

  // Buffer footage of a removed camera still counts: its pre-roll may be the
  // one that keeps the buffer long enough for an event being written.
  int64_t largestPre = 0;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, cam] : cameras) largestPre = std::max<int64_t>(largestPre, cam.Pre);
  }
  const int64_t bufferCutoff = now - (largestPre + kBufferGrace) * 1000;
  const int64_t ageCutoff = now - static_cast<int64_t>(retention.Days) * 86400000;

  {
    Store::Conn c(*store);
    (void)c->exec("DELETE FROM clip_protections WHERE expires>0 AND expires<?", now);
  }

  startup::Begin(tracker, "retention-cleanup");
  auto candidates = recordingFiles(*store, retentionCandidatesSQL(), now, bufferCutoff, retention.Forever,
                                   p.overQuota() || p.lowSpace(), retention.Days, ageCutoff);
  if (!candidates) return;

  // Pressure is checked again before every deletion, so deleting for space
  // stops once the limits are met while expired footage in the batch still goes.
  int deleted = 0;
  for (const Segment& f : *candidates) {
    const bool buffer = !f.Retained && f.End < bufferCutoff;
    const bool spaceOrAge = f.Retained && !f.Protected && !retention.Forever &&
                            (p.overQuota() || p.lowSpace() || (retention.Days > 0 && f.End < ageCutoff));
    if (!buffer && !spaceOrAge) continue;
    if (!removeSegment(f)) continue;
    ++deleted;
    p.hot = hotUsage();
    p.free = freeSpace(opt.Data);
  }

  (void)deleteOrphanEvents(*store, now - kEventGrace, "");

  p.hot = hotUsage();
  p.free = freeSpace(opt.Data);
  const int64_t used = diskUsage();
  // A full batch that made progress but still left the quota exceeded says
  // nothing yet: the next pass continues where this one stopped.
  const bool undecided = p.overQuota() && !p.lowSpace() && deleted > 0 && candidates->size() == kBatch;
  const bool full = p.lowSpace() || (p.overQuota() && (deleted == 0 || candidates->size() < kBatch));

  std::string before, after;
  {
    base::WriterLock lock(mu);
    before = blocked;
    if (!undecided) blocked = full ? kStorageFull : "";
    after = blocked;
    bytes = used;
    free = p.free;
  }
  if (before == after) return;
  if (!after.empty()) {
    (void)activity("storage-full", "error", "Storage", "", "", after);
  } else {
    resolveActivity("storage-full", "Space is available; recording can resume.");
  }
}

}  // namespace morvane::nvr
