// File: query/plan/testing/lower_suites.h
//
// The two table-driven suites of the lowering tests: statements that lower
// to a plan text, and statements whose lowering fails with a message. A
// test file defines each suite once and instantiates it with its cases:
//
//   VELKOR_LOWER_SHAPE_SUITE(MatchShape)   // MatchShape.LowersToPlan
//   INSTANTIATE_TEST_SUITE_P(Patterns, MatchShape, ::testing::Values(
//       Case{"MATCH (n) RETURN n", "Project n=n\n  NodeScan n\n"}));
//   VELKOR_LOWER_ERROR_SUITE(MatchError)   // MatchError.FailsWithMessage
//
// where an error case's second text is the LowerError text (without the
// "error: " that lower_text puts before it).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "query/plan/testing/plan_text.h"

namespace velkor::query::plan::testing {

// A statement and its expected plan text, or its expected error text.
struct LowerCase {
  const char* statement;
  const char* plan;
};

}  // namespace velkor::query::plan::testing

#define VELKOR_LOWER_SHAPE_SUITE(Suite)                                                               \
  class Suite : public ::testing::TestWithParam<::velkor::query::plan::testing::LowerCase> {};       \
  TEST_P(Suite, LowersToPlan) {                                                                       \
    EXPECT_EQ(::velkor::query::plan::testing::lower_text(GetParam().statement), GetParam().plan)     \
        << GetParam().statement;                                                                      \
  }

#define VELKOR_LOWER_ERROR_SUITE(Suite)                                                               \
  class Suite : public ::testing::TestWithParam<::velkor::query::plan::testing::LowerCase> {};       \
  TEST_P(Suite, FailsWithMessage) {                                                                   \
    EXPECT_EQ(::velkor::query::plan::testing::lower_text(GetParam().statement),                      \
              std::string("error: ") + GetParam().plan)                                               \
        << GetParam().statement;                                                                      \
  }
