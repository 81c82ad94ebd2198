// Store::retentionUsage: the stored bytes by camera, tier and reason, read on
// a connection of its own so that a slow breakdown never holds up recording.
#include <chrono>
#include <map>
#include <tuple>

#include "nvr/core/store.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

constexpr int kPage = 512;

using Key = std::tuple<std::string, std::string, std::string>;  // camera, tier, reason

// A segment's reason: unretained footage is buffer; kept footage by its
// recorded reason, with protection ranking above "outage" and anything the
// recorder could not classify.
std::string reasonOf(bool retained, bool hasReason, const std::string& reason, bool isProtected) {
  if (!retained) return "buffer";
  if (reason == "continuous" || reason == "motion") return reason;
  if (!hasReason) return "unclassified";
  if (isProtected) return "protected";
  if (reason == "outage") return "outage";
  return "unclassified";
}

// Runs a paged scan: page(after) reads up to kPage rows with row id > after
// and returns how many it read and the last row id. A full page is followed
// by a 1 ms pause, which is also where cancellation ends the scan.
template <class Page>
morvane::Status scanPages(const base::Context& ctx, Page page) {
  int64_t after = 0;
  for (;;) {
    auto read = page(after);
    if (!read) return fail(read.error());
    if (read->first < kPage) return {};
    after = read->second;
    if (!ctx.wait(1ms)) return ctx.err();
    // The deadline's timer may fire late on a busy machine; the clock decides.
    if (auto deadline = ctx.deadline(); deadline && base::Clock::now() >= *deadline) {
      return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
    }
  }
}

}  // namespace

Result<Store::RetentionUsage> Store::retentionUsage(const base::Context& ctx) {
  auto opened = sqlite::Db::open(path_, /*readOnly=*/true);
  if (!opened) return fail(opened.error());
  sqlite::Db& db = **opened;
  for (const char* pragma : {"PRAGMA busy_timeout=1000", "PRAGMA cache_size=-2048", "BEGIN"}) {
    if (auto st = db.exec(pragma); !st) return fail(st.error());
  }

  std::map<Key, int64_t> sums;
  auto segments = scanPages(ctx, [&](int64_t after) -> Result<std::pair<int, int64_t>> {
    auto st = db.prepare(
        "SELECT s.rowid,s.camera_id,s.size,s.retained,"
        "EXISTS(SELECT 1 FROM segment_media m JOIN cold_archives c ON c.archive_id=m.archive_id "
        "WHERE m.segment_id=s.id),r.segment_id IS NOT NULL,COALESCE(r.reason,''),"
        "s.protected=1 OR EXISTS(SELECT 1 FROM clip_protections p WHERE p.camera_id=s.camera_id "
        "AND p.expires=0 AND p.start<s.end AND p.end>s.start) "
        "FROM segments s LEFT JOIN segment_retention r ON r.segment_id=s.id "
        "WHERE s.rowid>? ORDER BY s.rowid LIMIT 512");
    if (!st) return fail(st.error());
    st->bindAll(after);
    std::pair<int, int64_t> read{0, after};
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return read;
      ++read.first;
      read.second = st->int64(0);
      Key key{st->text(1), st->boolean(4) ? "archive" : "primary",
              reasonOf(st->boolean(3), st->boolean(5), st->text(6), st->boolean(7))};
      sums[key] += st->int64(2);
    }
  });
  if (!segments) return fail(segments.error());

  auto artifacts = scanPages(ctx, [&](int64_t after) -> Result<std::pair<int, int64_t>> {
    auto st = db.prepare(
        "SELECT a.rowid,a.size,EXISTS(SELECT 1 FROM cold_gc g WHERE g.path=a.path) FROM artifacts a "
        "WHERE a.rowid>? ORDER BY a.rowid LIMIT 512");
    if (!st) return fail(st.error());
    st->bindAll(after);
    std::pair<int, int64_t> read{0, after};
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return read;
      ++read.first;
      read.second = st->int64(0);
      sums[Key{"", st->boolean(2) ? "archive" : "primary", "temporary"}] += st->int64(1);
    }
  });
  if (!artifacts) return fail(artifacts.error());

  if (auto st = db.exec("COMMIT"); !st) return fail(st.error());
  RetentionUsage usage;
  usage.CheckedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  for (const auto& [key, total] : sums) {
    usage.Rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), total});
  }
  return usage;
}

}  // namespace morvane::nvr
