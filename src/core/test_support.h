// File: core/test_support.h
//
// What many C++ tests share, header-only and for tests alone:
//
//   events(name)         the calls counted so far under one name of the
//                        profiling table (core/profile.h): a count event
//                        such as "walker::path_count.ran" tells which route
//                        answered. The table only grows; read it before and
//                        after the statement and compare.
//   ScopedEnv(name, v)   sets (or with nullptr removes) an environment
//                        variable for one scope, then restores what was
//                        there: the switches the executor reads per call
//                        (VELKOR_SKIP_PATHS, VELKOR_OPTIMIZE, ...).
//
//   const uint64_t before = core::testing::events("walker::path_count.ran");
//   { core::testing::ScopedEnv skip("VELKOR_SKIP_PATHS", "path_count"); ... }
//
// Thread safety: events() may be called from any thread. ScopedEnv changes
// the process's environment, which nothing synchronises with getenv: use it
// only while no other thread of the test reads the environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/profile.h"

namespace velkor::core::testing {

inline uint64_t events(std::string_view name) {
  const auto table = profile::TEST_snapshot();
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second.calls;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value == nullptr) {
      ::unsetenv(name_.c_str());
    } else {
      ::setenv(name_.c_str(), value, 1);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velkor::core::testing
