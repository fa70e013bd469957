/*
 * Tests the profiling counters, the environment switch and the scope timer. The table is
 * process-wide and is never cleared, so tests that record use names of their own and check exact
 * totals; a second run in the same process would find the earlier counts. The two span tests share
 * one name, but the switch is fixed for the process, so only one of them runs and the other skips
 * itself.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace velkor::core::profile {
namespace {

ProfileCounter counter_of(std::string_view name) {
  auto table = TEST_snapshot();
  // An unknown name reads as zero calls, which a recorded one cannot, since record adds a call
  // each time.
  auto it = table.find(name);
  return it == table.end() ? ProfileCounter{} : it->second;
}

TEST(Profile, RecordAddsCallsAndNanos) {
  record("test::record", 5);
  record("test::record", 7);
  EXPECT_EQ(counter_of("test::record"), (ProfileCounter{2, 12}));
  // Equal texts share one entry, whatever their storage.
  std::string same = "test::record";
  record(same, 0);
  EXPECT_EQ(counter_of("test::record").calls, 3u);
}

TEST(Profile, CountersSaturate) {
  const Nanos max_nanos = ~Nanos{0};
  // Only 1 nanosecond of room is left, so adding 5 must clamp to the maximum instead of wrapping
  // to 3.
  ProfileCounter full{UINT64_MAX, max_nanos - 1};
  add_sample(full, 5);
  EXPECT_EQ(full, (ProfileCounter{UINT64_MAX, max_nanos}));
  add_sample(full, max_nanos);
  EXPECT_EQ(full, (ProfileCounter{UINT64_MAX, max_nanos}));
}

TEST(Profile, TimerStartingAfterNowRecordsZero) {
  auto now = std::chrono::steady_clock::now();
  // The call still counts; only its time is taken as 0.
  record_since({"test::future", now + std::chrono::seconds(5)}, now);
  EXPECT_EQ(counter_of("test::future"), (ProfileCounter{1, 0}));
  record_since({"test::elapsed", now}, now + std::chrono::seconds(3) + std::chrono::nanoseconds(7));
  EXPECT_EQ(counter_of("test::elapsed"), (ProfileCounter{1, 3'000'000'007}));
}

TEST(Profile, ConcurrentRecordsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) record("test::concurrent", 1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter_of("test::concurrent"), (ProfileCounter{40000, 40000}));
}

TEST(ProfileSwitch, OnlyExactlyOneTurnsItOn) {
  EXPECT_TRUE(switch_value_is_on("1"));
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "01", "1 ", " 1"}) {
    EXPECT_FALSE(switch_value_is_on(value)) << (value ? value : "(unset)");
  }
}

TEST(ProfileSwitch, ReadsTheEnvironmentOnce) {
  const char* value = std::getenv("VELKOR_PROFILE_DUMP");
  const bool expected = switch_value_is_on(value);
  EXPECT_EQ(enabled(), expected);
  // Copied because setenv may overwrite or free the text value points to.
  std::string saved = value ? value : "";
  // Sets the opposite answer, so a second read of the environment would show.
  setenv("VELKOR_PROFILE_DUMP", expected ? "0" : "1", 1);
  EXPECT_EQ(enabled(), expected);
  if (value) {
    setenv("VELKOR_PROFILE_DUMP", saved.c_str(), 1);
  } else {
    unsetenv("VELKOR_PROFILE_DUMP");
  }
}

bool work_that_fails_early(bool fail) {
  ProfileSpan span("test::span");
  if (fail) return false;
  return true;
}

TEST(ProfileSpan, RecordsNothingWhenOff) {
  if (enabled()) GTEST_SKIP() << "profiling switch is on";
  work_that_fails_early(true);
  EXPECT_EQ(counter_of("test::span").calls, 0u);
}

// Runs with the switch on from tests/test_core_tools.py.
TEST(ProfileSpan, RecordsOnEveryExitWhenOn) {
  if (!enabled()) GTEST_SKIP() << "profiling switch is off";
  work_that_fails_early(true);
  work_that_fails_early(false);
  EXPECT_EQ(counter_of("test::span").calls, 2u);
}

}  // namespace
}  // namespace velkor::core::profile
