/*
 * Opens the recorder database and implements the camera and retention-setting operations. Every
 * operation takes a Conn, which holds mu_ for its lifetime, counts contended waits and their
 * length in figures_, and flags the connection as in use. openStore creates the directory, opens
 * nvr.sqlite, then runs the schema batch and migrate, each under its own Conn. Reads copy rows out
 * under the lock and decode JSON after releasing it.
 */
#include "nvr/core/store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "nvr/core/schema.h"
#include "startup/tracker.h"

namespace morvane::nvr {

using nlohmann::ordered_json;

// ---- the connection ----

Store::Store(std::string path, std::unique_ptr<sqlite::Db> db)
    : db_(std::move(db)), figures_(std::make_shared<PoolFigures>()), path_(std::move(path)) {}

// The error is dropped; if the Store is already closed, Db::close just returns success.
Store::~Store() { (void)Close(); }

// try_lock comes first so that an uncontended checkout is not counted; only a blocking wait is
// timed and added.
Store::Conn::Conn(Store& store) : store_(store) {
  if (!store.mu_.try_lock()) {
    auto began = std::chrono::steady_clock::now();
    store.mu_.lock();
    auto waited = std::chrono::steady_clock::now() - began;
    store.figures_->waitCount.fetch_add(1, std::memory_order_relaxed);
    store.figures_->waitNanos.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count(),
        std::memory_order_relaxed);
  }
  store.figures_->inUse.store(1, std::memory_order_relaxed);
}

Store::Conn::~Conn() {
  store_.figures_->inUse.store(0, std::memory_order_relaxed);
  // The flag is cleared before unlocking; clearing it afterwards could overwrite the 1 stored by
  // the next holder.
  store_.mu_.unlock();
}

// Holding a Conn is holding mu_; the analysis cannot see that through store_.
sqlite::Db& Store::Conn::operator*() const NO_THREAD_SAFETY_ANALYSIS { return *store_.db_; }

morvane::Status Store::Close() {
  Conn c(*this);
  return c->close();
}

// ---- opening ----

namespace {

// The archived_at column is added only when table_info lacks it, and INSERT OR IGNORE skips
// segments that already have media rows, so this can run on every open.
morvane::Status migrate(sqlite::Db& db) {
  auto info = db.prepare("PRAGMA table_info(activity_logs)");
  if (!info) return fail(info.error());
  bool archivedAt = false;
  for (;;) {
    auto row = info->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (info->text(1) == "archived_at") archivedAt = true;
  }
  if (!archivedAt) {
    auto st = db.exec("ALTER TABLE activity_logs ADD COLUMN archived_at INTEGER NOT NULL DEFAULT 0");
    if (!st) return st;
  }
  // Databases from before segment_media get one row per segment: empty mode,
  // no archive.
  return db.exec("INSERT OR IGNORE INTO segment_media(segment_id) SELECT id FROM segments");
}

}  // namespace

Result<std::unique_ptr<Store>> openStore(const std::string& dataDir, startup::Tracker* tracker) {
  startup::Begin(tracker, "database-open");
  // SQLite creates the file but not missing parent directories, so the directory is made first.
  if (auto st = base::makeDirs(dataDir); !st) return fail(st.error());
  std::string path = (std::filesystem::path(dataDir) / "nvr.sqlite").string();
  auto db = sqlite::Db::open(path);
  if (!db) return fail(db.error());
  std::unique_ptr<Store> store(new Store(path, std::move(*db)));

  // The observer holds the figures, not the Store, so a tracker that keeps
  // publishing after the Store is gone reads valid memory.
  startup::ObserveDatabase(tracker, [figures = store->figures_] {
    // Nanoseconds are truncated to whole milliseconds, so 2,500,000 ns reports as 2.
    return startup::Database{
        .InUse = figures->inUse.load(std::memory_order_relaxed),
        .WaitCount = figures->waitCount.load(std::memory_order_relaxed),
        .WaitMS = figures->waitNanos.load(std::memory_order_relaxed) / 1'000'000,
    };
  });

  // On any failure below, destroying store closes the database.
  startup::Begin(tracker, "database-schema");
  {
    Store::Conn c(*store);
    if (auto st = c->execBatch(kSchema); !st) return fail(st.error());
  }
  startup::Begin(tracker, "database-migrations");
  {
    Store::Conn c(*store);
    if (auto st = migrate(*c); !st) return fail(st.error());
  }
  (void)::chmod(path.c_str(), 0600);  // best effort: the umask already keeps it private
  return store;
}

// ---- cameras and settings ----

Result<std::vector<Camera>> Store::Cameras() {
  // Rows are copied under the lock and decoded after the Conn is released.
  std::vector<std::pair<std::string, std::string>> rows;  // id, config
  {
    Conn c(*this);
    auto st = c->prepare("SELECT id,config FROM cameras ORDER BY rowid");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.emplace_back(st->text(0), st->text(1));
    }
  }
  std::vector<Camera> cameras;
  cameras.reserve(rows.size());
  for (const auto& [id, config] : rows) {
    // Parsing with exceptions off returns a discarded value instead of throwing.
    ordered_json j = ordered_json::parse(config, nullptr, false);
    if (j.is_discarded()) return wrapped("camera " + id, Error("invalid JSON"));
    // Decode over a zero camera: only the motion defaults are filled in for
    // keys a stored document lacks.
    Camera cam{.Mode = "", .Audio = false, .Motion = false, .MotionEngine = "",
               .MotionMinArea = 0, .MotionConfirm = 0, .Sensitivity = 0, .Zones = {},
               .Pre = 0, .Post = 0};
    if (auto st = fromJSON(j, cam); !st) return wrapped("camera " + id, st.error());
    cam.motionDefaults();
    cameras.push_back(std::move(cam));
  }
  return cameras;
}

morvane::Status Store::SaveCamera(const Camera& cam) {
  std::string config = base::encodeJSON(ordered_json(cam));
  Conn c(*this);
  // Updating in place, rather than replacing the row, keeps its rowid and so the camera's place in
  // the Cameras order.
  return c->exec(
      "INSERT INTO cameras VALUES(?,?) ON CONFLICT(id) DO UPDATE SET config=excluded.config",
      cam.ID, config);
}

nvr::Retention Store::Retention() {
  const nvr::Retention unreadable{.Days = 7, .MaxGB = 20, .Forever = true};
  std::string value;
  {
    Conn c(*this);
    auto st = c->prepare("SELECT value FROM settings WHERE id='retention'");
    if (!st) return unreadable;
    auto row = st->step();
    if (!row) return unreadable;
    // A missing row is not an error and yields the default Retention; only an unreadable one gives
    // the keep-forever fallback.
    if (!*row) return nvr::Retention{};
    value = st->text(0);
  }
  nvr::Retention r;
  ordered_json j = ordered_json::parse(value, nullptr, false);
  if (j.is_discarded() || !fromJSON(j, r)) return unreadable;
  return r;
}

morvane::Status Store::SaveRetention(const nvr::Retention& r) {
  std::string value = base::encodeJSON(ordered_json(r));
  Conn c(*this);
  return c->exec(
      "INSERT INTO settings VALUES('retention',?) ON CONFLICT(id) DO UPDATE SET "
      "value=excluded.value",
      value);
}

}  // namespace morvane::nvr
