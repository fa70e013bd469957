/*
 * Checks both text forms of CoreError, then how the Result macros carry an error out of nested
 * calls into a wrapping error type.
 */
#include "core/core_error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace velkor::core {
namespace {

TEST(CoreError, DisplayFormsPrefixTheCase) {
  EXPECT_EQ(core_error_message(CoreError::schema("x")), "schema error: x");
  EXPECT_EQ(core_error_message(CoreError::type("x")), "type error: x");
  EXPECT_EQ(core_error_message(CoreError::invalid_id("x")), "invalid identifier: x");
  EXPECT_EQ(core_error_message(CoreError::invariant("x")), "invariant violation: x");
}

TEST(CoreError, DisplayKeepsTextButDebugQuotesIt) {
  // A tab and a quote show the difference: display passes them through, debug escapes them.
  CoreError e = CoreError::type("\t\"");
  EXPECT_EQ(core_error_message(e), "type error: \t\"");
  EXPECT_EQ(core_error_debug(e), "Type(\"\\t\\\"\")");
  EXPECT_EQ(core_error_debug(CoreError::invalid_id("ab")), "InvalidId(\"ab\")");
  EXPECT_EQ(core_error_debug(CoreError::invalid_id("ab"), true), "InvalidId(\n    \"ab\",\n)");
}

struct Wrapped {
  Wrapped() = default;
  // Left implicit so that a CoreError can convert to Wrapped when an error is passed on.
  Wrapped(CoreError e) : inner(std::move(e)) {}
  CoreError inner;
};

Result<int, CoreError> half(int n) {
  if (n % 2) return Err{CoreError::invariant("odd")};
  return n / 2;
}

Result<int, Wrapped> quarter(int n) {
  VELKOR_ASSIGN_OR_RETURN(int h, half(n));
  // Reuses h instead of declaring it, so the macro must accept both forms.
  VELKOR_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Result<void, Wrapped> check_even(int n) {
  VELKOR_TRY(half(n));
  return {};
}

TEST(Result, PropagatesAndWrapsErrors) {
  ASSERT_TRUE(quarter(8).ok());
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3 and the second call fails, whereas quarter(3) below fails at the first.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().inner.text(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
  EXPECT_EQ(quarter(3).value_or(-1), -1);
}

}  // namespace
}  // namespace velkor::core
