/*
 * Wraps SQLite for this program. Db::open makes a connection, and prepare hands out a Stmt that
 * either borrows a cached statement, marked busy by a flag in cache_, or owns a private one.
 * Destroying a Stmt returns a borrowed statement reset and unbound. Bind failures wait until step,
 * and SQLite's extended codes become ErrorKinds. Tx pairs BEGIN IMMEDIATE with COMMIT, or with
 * ROLLBACK on destruction.
 */
#include "nvr/core/sqlite.h"

namespace morvane::nvr::sqlite {

namespace {

// Only primary-key and unique violations become Exists, so a duplicate insert can be told apart;
// other constraint failures, such as NOT NULL, stay Other.
ErrorKind kindOf(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      return ErrorKind::Exists;
    default:
      return ErrorKind::Other;
  }
}

Error closedError() { return Error("database is closed", ErrorKind::Closed); }

}  // namespace

Error noRows() { return Error("no rows", ErrorKind::NotFound); }

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(other.stmt_), inUse_(other.inUse_), bindError_(other.bindError_) {
  // Nulling the source stops its destructor from finalising or releasing the statement a second
  // time.
  other.stmt_ = nullptr;
  other.inUse_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  // A private statement is owned and finalised. A cached one is only reset and unbound, so the
  // next prepare of the same SQL starts at row one with no stale values.
  if (inUse_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *inUse_ = false;
}

Stmt& Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failure is kept, so later binds cannot hide the code that step reports.
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length means the view needs no
  // NUL terminator.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bindError_ != SQLITE_OK) {
    return fail(std::string("bind parameter: ") + sqlite3_errstr(bindError_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  return fail(Error(sqlite3_errmsg(db), kindOf(sqlite3_extended_errcode(db))));
}

morvane::Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::string Stmt::text(int col) const {
  // A NULL column reads as an empty string. The length comes from column_bytes after column_text,
  // so embedded NULs survive.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Db ----

Result<std::unique_ptr<Db>> Db::open(const std::string& path, bool readOnly) {
  sqlite3* handle = nullptr;
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // open_v2 may return a handle even on failure; its message is more specific than the code's
    // text, and the handle still has to be closed.
    Error e(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return fail(std::move(e));
  }
  return std::unique_ptr<Db>(new Db(handle));
}

Db::~Db() { (void)close(); }

Error Db::lastError() const {
  if (db_ == nullptr) return closedError();
  return Error(sqlite3_errmsg(db_), kindOf(sqlite3_extended_errcode(db_)));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(closedError());
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(it->second.stmt, &it->second.inUse);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first preparation of a text is persistent, since it stays cached; a nested private
  // copy is not.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(lastError());
  }
  if (stmt == nullptr) return fail("empty statement");
  // The cached copy is busy further up this caller's stack (a nested use of the
  // same SQL): hand out a private statement that dies with its Stmt.
  if (it != cache_.end()) return Stmt(stmt, nullptr);
  Cached& slot = cache_[std::string(sql)];
  slot.stmt = stmt;
  slot.inUse = true;
  return Stmt(stmt, &slot.inUse);
}

morvane::Status Db::execBatch(const char* sql) {
  if (db_ == nullptr) return fail(closedError());
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(lastError());
  return {};
}

morvane::Status Db::close() {
  if (db_ == nullptr) return {};
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = lastError();
    // A statement still borrowed somewhere keeps the handle busy; let SQLite
    // close it once that statement is finalised rather than leak it.
    sqlite3_close_v2(db_);
    // db_ is cleared even when the close fails, so later calls report Closed instead of using the
    // handle.
    db_ = nullptr;
    return fail(std::move(e));
  }
  db_ = nullptr;
  return {};
}

// ---- Tx ----

Result<Tx> Tx::begin(Db& db) {
  // IMMEDIATE takes the write lock at once, so a transaction never fails
  // half-way on a lock upgrade that the busy timeout cannot wait out.
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return fail(st.error());
  return Tx(db);
}

Tx::~Tx() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

morvane::Status Tx::commit() {
  if (db_ == nullptr) return fail("transaction already committed");
  if (auto st = db_->exec("COMMIT"); !st) return st;
  // Clearing db_ only after COMMIT succeeds is what disarms the destructor's rollback.
  db_ = nullptr;
  return {};
}

}  // namespace morvane::nvr::sqlite
