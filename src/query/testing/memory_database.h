// File: query/testing/memory_database.h
//
// The small in-memory graphs query tests build with Cypher text:
//
//   open_memory_database(prefix, cache)  a store of its own (`prefix` and
//                        a number no earlier call in the process used), so
//                        tests never see each other's graphs; the byte
//                        cache holds `cache_bytes` (1 MiB unless given).
//   build_graph(db, statements)  runs each statement in turn: the graph.
//   flush_memtable(db)   moves what is committed into tables, as a flush of
//                        the store does.
//
//   db_ = testing::open_memory_database("step-degrees-", 8 << 20);
//   ASSERT_TRUE(testing::build_graph(*db_, {"UNWIND range(0, 9) AS i CREATE (:V {i: i})"}));
//   ASSERT_TRUE(testing::flush_memtable(*db_));
//
// Each reports a failure as a test failure (with the statement and its
// error) and then gives null or false, for the caller's ASSERT.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "query/runner/run_cypher.h"
#include "storage/database/database.h"

namespace velkor::query::testing {

inline std::shared_ptr<storage::Database> open_memory_database(std::string_view prefix,
                                                               uint64_t cache_bytes = 1 << 20) {
  static std::atomic<int> counter{0};
  const std::string uri = "memory://" + std::string(prefix) + std::to_string(counter++);
  auto opened = storage::Database::open(uri, cache_bytes);
  if (!opened.ok()) {
    ADD_FAILURE() << "could not open " << uri;
    return nullptr;
  }
  return opened.value();
}

inline bool build_graph(storage::Database& db, std::initializer_list<std::string_view> statements) {
  for (std::string_view text : statements) {
    auto outcome = run_cypher(db, text, {});
    if (!outcome.ok()) {
      ADD_FAILURE() << text << ": " << outcome.error().message;
      return false;
    }
  }
  return true;
}

inline bool flush_memtable(storage::Database& db) {
  auto flushed = db.with_session([](storage::WriterSession& s) { return s.flush_memtable(s.manifest().manifest.schema); });
  if (!flushed.ok()) {
    ADD_FAILURE() << "flush failed: " << flushed.error().message();
    return false;
  }
  return true;
}

}  // namespace velkor::query::testing
