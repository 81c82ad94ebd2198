// removeSegment: deletes one recording file from the index. The file itself is
// only queued: the transaction moves its bytes from the segment rows to an
// artifact row, so storage use stays counted until the collector has really
// deleted the file, and a crash at any point leaves either the old index or a
// queued path, never an indexed recording without its file.
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

morvane::Status removeRows(sqlite::Db& db, const Segment& row, int64_t now) {
  // The row itself when it is a segment, every packed segment when it is an
  // archive.
  std::vector<std::string> ids;
  {
    auto st = db.prepare(
        "SELECT id FROM segments WHERE id=? OR id IN (SELECT segment_id FROM segment_media WHERE archive_id=?)");
    if (!st) return fail(st.error());
    st->bindAll(row.ID, row.ID);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      ids.push_back(st->text(0));
    }
  }

  auto tx = sqlite::Tx::begin(db);
  if (!tx) return fail(tx.error());
  if (auto st = db.exec("INSERT OR IGNORE INTO cold_gc(path) SELECT a.path FROM archives a "
                        "JOIN cold_archives c ON c.archive_id=a.id WHERE a.id=?",
                        row.ID);
      !st) {
    return st;
  }
  if (auto st = db.exec("INSERT OR IGNORE INTO file_gc(path) VALUES(?)", row.Path); !st) return st;
  if (auto st = db.exec("INSERT OR IGNORE INTO artifacts(path,segment_id,size,created) VALUES(?,NULL,?,?)",
                        row.Path, row.Size, now);
      !st) {
    return st;
  }
  for (const std::string& id : ids) {
    if (auto st = db.exec("INSERT OR IGNORE INTO file_gc(path) SELECT path FROM artifacts WHERE segment_id=?", id);
        !st) {
      return st;
    }
    if (auto st = db.exec("UPDATE artifacts SET segment_id=NULL WHERE segment_id=?", id); !st) return st;
    if (auto st = db.exec("DELETE FROM segments WHERE id=?", id); !st) return st;
  }
  if (auto st = db.exec("DELETE FROM archives WHERE id=?", row.ID); !st) return st;
  return tx->commit();
}

}  // namespace

morvane::Status Service::removeSegment(const Segment& row) {
  {
    Store::Conn c(*store);
    if (auto st = removeRows(*c, row, unixMillis()); !st) return st;
  }
  collectTierFiles(false);
  return {};
}

}  // namespace morvane::nvr
