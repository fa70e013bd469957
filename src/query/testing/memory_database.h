// File: query/testing/memory_database.h
//
// open_memory_database: the in-memory database a query test runs against,
// with a 1 MiB cache. Each call opens a store of its own (`prefix` and a
// number no earlier call in the process used), so tests never see each
// other's graphs. A failed open is reported as a test failure and gives
// null.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "storage/database/database.h"

namespace velkor::query::testing {

inline std::shared_ptr<storage::Database> open_memory_database(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const std::string uri = "memory://" + std::string(prefix) + std::to_string(counter++);
  auto opened = storage::Database::open(uri, 1 << 20);
  if (!opened.ok()) {
    ADD_FAILURE() << "could not open " << uri;
    return nullptr;
  }
  return opened.value();
}

}  // namespace velkor::query::testing
