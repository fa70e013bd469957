// File: query/exec/expr_test_support.h
//
// Test helper: evaluates an expression text and gives its outcome as one
// text, the value's debug form (Integer(3), String("a")) or "error: " and
// the message, so tables of cases read as text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/value_debug.h"
#include "query/exec/expr_eval.h"
#include "query/exec/expr_text.h"

namespace velkor::query::testing {

// The parsed form of an expression text; a text that does not parse fails
// the test.
inline Expr expr(std::string_view text) {
  auto parsed = parse_expression_text(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Expr{};
}

inline std::string outcome(const EvalResult& result) {
  if (!result.ok()) return "error: " + result.error().message;
  return core::runtime_value_debug(result.value());
}

inline std::string eval_text(std::string_view text, const Row& row, EvalContext& ctx) {
  auto expr = parse_expression_text(text);
  if (!expr.ok()) return "parse error: " + expr.error().message;
  return outcome(evaluate(expr.value(), row, ctx));
}

inline std::string eval_text(std::string_view text, const Row& row = {},
                             const Params& params = {}) {
  EvalContext ctx(params);
  return eval_text(text, row, ctx);
}

}  // namespace velkor::query::testing
