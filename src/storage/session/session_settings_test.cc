/*
 * Covers the number rule and the MiB conversion by direct calls, then their combined effect on
 * SessionSettings through real environment variables.
 */
#include "storage/session/session_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velkor::storage {
namespace {

TEST(SessionSettingsTest, NumberRuleAcceptsOnlyPlusAndDigits) {
  EXPECT_EQ(parse_env_number("+64"), 64u);
  EXPECT_EQ(parse_env_number("0"), 0u);
  EXPECT_EQ(parse_env_number("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", " 64", "64 ", "64MB", "-1", "1.5", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(parse_env_number(bad).has_value()) << bad;
  }
}

TEST(SessionSettingsTest, MibSaturateInsteadOfOverflowing) {
  // 2^44 - 1 MiB is the largest size that fits, giving 2^64 - 2^20 bytes; one MiB more would be
  // 2^64 and saturates.
  EXPECT_EQ(mib_to_bytes((uint64_t{1} << 44) - 1), ~uint64_t{0} - (uint64_t{1} << 20) + 1);
  EXPECT_EQ(mib_to_bytes(uint64_t{1} << 44), ~uint64_t{0});
}

TEST(SessionSettingsTest, SwitchesAndBudgetsFromTheEnvironment) {
  // The text "false" is not "0", so this cache stays on and its budget of 0 is what gets tested.
  setenv("VELKOR_NODE_CACHE", "false", 1);
  setenv("VELKOR_NODE_CACHE_BUDGET_MIB", "0", 1);
  setenv("VELKOR_SST_CACHE", "0", 1);
  setenv("VELKOR_ADJACENCY_BUDGET_MIB", " 64", 1);
  setenv("VELKOR_MEMTABLE_SNAPSHOT_EVERY", "+3", 1);
  SessionSettings s = read_session_settings();
  EXPECT_EQ(s.node_cache_budget_bytes, 1u);  // on, and 0 bytes become 1
  EXPECT_FALSE(s.sst_cache_budget_bytes.has_value());
  EXPECT_EQ(s.adjacency_budget_bytes, uint64_t{512} << 20);  // default
  EXPECT_EQ(s.snapshot_every, 3u);
  // The environment belongs to the whole process, so values left set would reach later tests; a
  // failed EXPECT does not skip this loop.
  for (const char* name : {"VELKOR_NODE_CACHE", "VELKOR_NODE_CACHE_BUDGET_MIB", "VELKOR_SST_CACHE",
                           "VELKOR_ADJACENCY_BUDGET_MIB", "VELKOR_MEMTABLE_SNAPSHOT_EVERY"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace velkor::storage
