/*
 * Tests the SQLite wrapper on a fresh three-row table in a temporary directory: rollback versus
 * commit, reuse and nesting of cached statements, and the message and kind each error carries,
 * including use after close.
 */
#include "nvr/core/sqlite.h"

#include <gtest/gtest.h>

#include "nvr/core/store_testing.h"

namespace morvane::nvr::sqlite {
namespace {

using nvr::testing::TempDir;

// Table t holds a=1, b=2, c=3, which the expected counts and rows below rely on.
std::unique_ptr<Db> openWithTable(const TempDir& dir) {
  auto db = Db::open(dir.file("t.sqlite"));
  EXPECT_TRUE(db) << db.error().message();
  auto st = (*db)->execBatch("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER);"
                             "INSERT INTO t VALUES('a',1),('b',2),('c',3);");
  EXPECT_TRUE(st) << st.error().message();
  return std::move(*db);
}

int64_t count(Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(st && st->step().value_or(false));
  return st->int64(0);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = openWithTable(dir);
  {
    auto tx = Tx::begin(*db);
    ASSERT_TRUE(tx);
    // Leaving this block destroys tx uncommitted, and its destructor rolls the insert back, so the
    // count stays 3.
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(?,?)", "d", 4));
  }
  EXPECT_EQ(count(*db), 3) << "a dropped transaction must roll back";
  {
    auto tx = Tx::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(?,?)", "d", 4));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(*db), 4);
}

TEST(Sqlite, CachedStatementsAreResetAndMayNest) {
  TempDir dir;
  auto db = openWithTable(dir);
  const char* sql = "SELECT k FROM t WHERE v>=? ORDER BY k";

  // Abandoned after one row with a binding: the next borrower must start from
  // the first row with no stale binding.
  {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st);
    st->bindAll(3);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), "c");
  }
  {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st);
    // With the bindings cleared the parameter is NULL, and v>=NULL is never true, so no row is
    // returned.
    EXPECT_FALSE(st->step().value_or(true)) << "the old binding must be cleared";
  }
  {
    auto st = db->prepare(sql);
    ASSERT_TRUE(st);
    st->bindAll(1);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), "a");
  }

  // The same SQL used again while its cached statement is mid-iteration.
  auto outer = db->prepare(sql);
  ASSERT_TRUE(outer);
  // Outer yields a, b, c while its cached statement is still borrowed. Each inner prepare
  // therefore gets a private statement with v>=3, whose first row is c, which gives "ac bc cc ".
  outer->bindAll(1);
  std::string seen;
  while (outer->step().value_or(false)) {
    auto inner = db->prepare(sql);
    ASSERT_TRUE(inner);
    inner->bindAll(3);
    ASSERT_TRUE(inner->step().value_or(false));
    seen += outer->text(0) + inner->text(0) + " ";
  }
  EXPECT_EQ(seen, "ac bc cc ");
}

TEST(Sqlite, ErrorsCarryTheDatabaseMessageAndKind) {
  TempDir dir;
  auto db = openWithTable(dir);
  auto dup = db->exec("INSERT INTO t VALUES('a',9)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(dup.error().is(ErrorKind::Exists));

  auto bad = db->prepare("SELECT missing FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such column: missing");

  ASSERT_TRUE(db->close());
  auto closed = db->exec("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::Closed));
}

}  // namespace
}  // namespace morvane::nvr::sqlite
