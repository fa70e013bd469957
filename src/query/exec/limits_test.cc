// The statement's memory account: charges add up across holders, count
// against the guard together with what an operator is about to hold, go to
// the outermost statement's account, and are released when their holder
// ends.
#include "query/exec/limits.h"

#include "query/exec/built_memory.h"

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

// A value being built is charged in steps while it is built, refused with
// the guard's error (carried as the cause, so it reaches the caller as that
// error), and let go when its builder ends.
TEST(BuiltMemoryTest, ChargesWhileBuildingAndRefusesPastTheGuard) {
  QueryLimits limits;
  limits.memory_guard_bytes = 1 << 20;
  LimitsScope statement(limits);
  const Span span{3, 9};
  {
    BuiltMemory built("list", span);
    EXPECT_FALSE(built.grow(1000).has_value());
    EXPECT_EQ(accounted_memory(), 0u);  // below a step: not yet charged
    EXPECT_FALSE(built.reserve(1000).has_value());
    EXPECT_EQ(accounted_memory(), 2000u);
    std::optional<EvalError> refused = built.reserve(1 << 20);
    ASSERT_TRUE(refused.has_value());
    ASSERT_NE(refused->cause, nullptr);
    EXPECT_EQ(refused->cause->text().rfind("runtime: query exceeded its memory guard of 1048576 bytes (`list`", 0),
              0u)
        << refused->cause->text();
    EXPECT_EQ(refused->span.start, 3u);
  }
  EXPECT_EQ(accounted_memory(), 0u);
}

}  // namespace
}  // namespace velkor::query
