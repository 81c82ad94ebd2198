// A thin RAII layer over the SQLite C API: one connection (Db) with a cache of
// prepared statements keyed by their SQL text, borrowed statements (Stmt) with
// typed bind and column access, and a transaction guard (Tx).
// Not thread-safe; the caller serialises (the Store holds its lock around
// every use). Used by the Store and, through Store::Conn, by other subsystems.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace morvane::nvr::sqlite {

// The error of a query that expected one row and found none.
Error noRows();

// A statement borrowed from the Db's cache (or, when the cached one is already
// in use further up the stack, a private one). Destroying it resets the
// statement and clears its bindings so the next borrower starts clean.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1. A failed bind is remembered and returned
  // by the next step().
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, std::nullptr_t);

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  Stmt& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> step();
  // Steps until done, discarding any rows.
  morvane::Status run();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool boolean(int col) const { return int64(col) != 0; }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const;
  int columns() const { return sqlite3_column_count(stmt_); }

 private:
  friend class Db;
  // inUse: the cache's borrowed flag to clear on destruction, or null for a
  // private statement that is finalised instead.
  Stmt(sqlite3_stmt* stmt, bool* inUse) : stmt_(stmt), inUse_(inUse) {}

  sqlite3_stmt* stmt_;
  bool* inUse_;
  int bindError_ = SQLITE_OK;
};

// One open connection and its statement cache.
class Db {
 public:
  // Opens (creating if needed) the database file at path; a read-only
  // connection needs the file to exist and can never write to it.
  static Result<std::unique_ptr<Db>> open(const std::string& path, bool readOnly = false);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A statement for sql, prepared once and reused from then on. Every distinct
  // text stays cached for the connection's life, so build SQL from constant
  // text and pass values as parameters.
  Result<Stmt> prepare(std::string_view sql);

  // Prepares sql, binds args and runs it to completion.
  template <class... A>
  morvane::Status exec(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bindAll(args...);
    return st->run();
  }

  // Runs several ';'-separated statements without parameters (schema batches).
  morvane::Status execBatch(const char* sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const { return sqlite3_changes64(db_); }

  // Finalises every cached statement and closes the connection; no Stmt may
  // be alive. Later calls fail with a Closed error. Closing twice is harmless.
  morvane::Status close();

  // The error SQLite reports for the last failed call on this connection.
  Error lastError() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };

  sqlite3* db_;
  // Node-based, so the address of Cached::inUse that a Stmt keeps stays valid.
  std::unordered_map<std::string, Cached> cache_;
};

// A transaction that rolls back on destruction unless committed.
class Tx {
 public:
  static Result<Tx> begin(Db& db);
  Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // After a failed commit the transaction is still rolled back on destruction.
  morvane::Status commit();

 private:
  explicit Tx(Db& db) : db_(&db) {}
  Db* db_;  // null once committed or moved from
};

}  // namespace morvane::nvr::sqlite
