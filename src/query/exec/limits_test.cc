// The statement's memory account: charges add up across holders, count
// against the guard together with what an operator is about to hold, go to
// the outermost statement's account, and are released when their holder
// ends.
#include "query/exec/limits.h"

#include <gtest/gtest.h>

#include <optional>

namespace velkor::query {
namespace {

TEST(MemoryAccountTest, ChargesCountAgainstTheGuardUntilReleased) {
  QueryLimits limits;
  limits.memory_guard_bytes = 1000;
  LimitsScope statement(limits);
  EXPECT_EQ(accounted_memory(), 0u);
  {
    MemoryCharge groups;
    EXPECT_FALSE(groups.grow(600));
    EXPECT_FALSE(exceeds_memory_guard(400));
    EXPECT_TRUE(exceeds_memory_guard(401));
    {
      // A statement run inside this one charges the same account.
      LimitsScope inner(QueryLimits{});
      MemoryCharge rows;
      EXPECT_TRUE(rows.grow(401));
      EXPECT_EQ(accounted_memory(), 1001u);
    }
    EXPECT_EQ(accounted_memory(), 600u);
    groups.release_all();
    EXPECT_EQ(accounted_memory(), 0u);
    EXPECT_FALSE(groups.grow(1000));
  }
  EXPECT_EQ(accounted_memory(), 0u);
}

TEST(MemoryAccountTest, WithoutAScopeAHolderTestsItsOwnBytes) {
  MemoryCharge alone;
  EXPECT_EQ(accounted_memory(), 0u);
  EXPECT_FALSE(alone.grow(1));
  EXPECT_EQ(accounted_memory(), 0u);
}

}  // namespace
}  // namespace velkor::query
