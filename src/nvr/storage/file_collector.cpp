// The file collector: deletes the files that removals queued in file_gc.
// Crash safety: a file is unlinked before its rows go, so a crash in between
// leaves a queued path whose file is already gone, which the next run finds
// missing and forgets. A path is never forgotten while its file exists.
#include <unistd.h>

#include <cerrno>

#include "nvr/core/service.h"
#include "nvr/storage/volume.h"

namespace morvane::nvr {

namespace {

struct Queued {
  std::string path;
  bool cold;
};

// Queued paths whose leases no unexpired temporary protection of their
// camera overlaps (a running export or move still reads them otherwise).
constexpr char kQueued[] =
    "SELECT g.path,EXISTS(SELECT 1 FROM cold_gc c WHERE c.path=g.path) FROM file_gc g "
    "WHERE (?1 OR NOT EXISTS(SELECT 1 FROM cold_gc c WHERE c.path=g.path)) "
    "AND NOT EXISTS(SELECT 1 FROM file_gc_leases l JOIN clip_protections p ON p.camera_id=l.camera_id "
    "AND p.start<l.end AND p.end>l.start AND p.expires>?2 WHERE l.path=g.path) LIMIT 2000";

}  // namespace

void Service::collectTierFiles(bool includeCold) {
  std::vector<Queued> queued;
  {
    Store::Conn c(*store);
    auto st = c->prepare(kQueued);
    if (!st) return;
    st->bindAll(includeCold, unixMillis());
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      queued.push_back({st->text(0), st->boolean(1)});
    }
  }

  std::vector<std::string> gone;
  for (const Queued& q : queued) {
    if (q.cold && !coldMounted(q.path)) continue;
    // unlink, not a recursive remove: a directory at a queued path is not
    // ours to delete, and its failure keeps the path queued and counted.
    if (::unlink(q.path.c_str()) == 0 || errno == ENOENT) gone.push_back(q.path);
  }
  if (gone.empty()) return;

  // Failures leave rows for paths whose files are gone; the next run finds
  // them missing and retries.
  Store::Conn c(*store);
  auto tx = sqlite::Tx::begin(*c);
  if (!tx) return;
  for (const std::string& path : gone) {
    for (const char* sql : {"DELETE FROM artifacts WHERE path=?", "DELETE FROM file_gc WHERE path=?",
                            "DELETE FROM file_gc_leases WHERE path=?", "DELETE FROM cold_gc WHERE path=?"}) {
      if (!c->exec(sql, path)) return;
    }
  }
  (void)tx->commit();
}

}  // namespace morvane::nvr
