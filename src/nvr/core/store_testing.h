// Helpers for the store tests: one-value queries and opening a store in a
// private temporary directory. Not thread-safe; each test owns its directory and store.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "nvr/core/store.h"
#include "support/temp_dir.h"

namespace morvane::nvr::testing {

using morvane::testing::TempDir;

inline std::unique_ptr<Store> mustOpen(const std::string& dir) {
  auto store = openStore(dir, nullptr);
  EXPECT_TRUE(store) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

// The first column of the first row of sql as an integer (-1 when no row).
template <class... A>
int64_t queryInt(Store& store, const std::string& sql, const A&... args) {
  Store::Conn c(store);
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return -1;
  st->bindAll(args...);
  auto row = st->step();
  EXPECT_TRUE(row) << row.error().message();
  return row && *row ? st->int64(0) : -1;
}

template <class... A>
std::string queryText(Store& store, const std::string& sql, const A&... args) {
  Store::Conn c(store);
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return "<error>";
  st->bindAll(args...);
  auto row = st->step();
  EXPECT_TRUE(row) << row.error().message();
  return row && *row ? st->text(0) : "<no row>";
}

template <class... A>
void mustExec(Store& store, const std::string& sql, const A&... args) {
  Store::Conn c(store);
  auto st = c->exec(sql, args...);
  ASSERT_TRUE(st) << sql << ": " << st.error().message();
}

}  // namespace morvane::nvr::testing
