// Reads a running recorder's database from a test through the sqlite3 shell,
// which waits for the recorder's locks instead of failing. Linked only into
// tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace morvane::testing {

// Runs SQL against <data>/nvr.sqlite; rows come back one per line, fields
// separated by '|'.
inline std::vector<std::string> sql(const std::string& data, const std::string& query) {
  using namespace std::chrono_literals;
  auto out = base::command(base::Context::background().withTimeout(20s), "sqlite3",
                           {"-batch", "-noheader", "-cmd", ".timeout 10000", data + "/nvr.sqlite", query})
                 .output();
  EXPECT_TRUE(out) << query << ": " << out.error().message();
  std::vector<std::string> rows;
  if (!out) return rows;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// The single number a counting query answers; -1 when it answers otherwise.
inline int64_t count(const std::string& data, const std::string& query) {
  auto rows = sql(data, query);
  return rows.size() == 1 ? std::stoll(rows[0]) : -1;
}

}  // namespace morvane::testing
