// File: query/exec/expr_eval_test.cc
#include "query/exec/expr_eval.h"

#include <gtest/gtest.h>

#include "query/exec/expr_test_support.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;
using testing::eval_text;

// Tables of expression texts, each paired with the outcome it must give, parsed, evaluated and
// compared as text, so a case fixes the kind as well as the value, or the exact error message.
// run_cases gives each case a fresh EvalContext built from the shared row and parameters, so no
// compiled pattern passes from one case to the next. Tests about the regex cache, the list bound
// or a hook build their own context and pass it to eval_text or evaluate.
struct Case {
  const char* expr;
  const char* want;
};

// A mismatch is reported with its expression and the loop goes on, so one run shows all failing
// cases. A text that does not parse comes back as "parse error: ..." and so cannot match an
// expected value by accident.
void run_cases(const std::vector<Case>& cases, const Row& row = {}, const Params& params = {}) {
  for (const Case& c : cases) {
    EXPECT_EQ(eval_text(c.expr, row, params), c.want) << c.expr;
  }
}

// Integer `/` truncates toward zero (-7 / 2 is -3) while Integer `%` is never negative (-7 % 3 is
// 2), so quotient times divisor plus remainder need not give the dividend back. Float `%` keeps
// the dividend's sign. The check for an Integer 0 divisor comes before the check of kinds, so 'a'
// / 0 reports the division, but a null dividend wins over both. Unary minus on a wrong kind gives
// Null where the binary operators fail.
TEST(ExprEval, Arithmetic) {
  run_cases({
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"7 / 2.0", "Float(3.5)"},
      {"1 / 0", "error: integer division by zero"},
      {"1.5 / 0", "error: integer division by zero"},
      {"'a' / 0", "error: integer division by zero"},
      {"null / 0", "Null"},
      {"1 / 0.0", "Float(inf)"},
      {"-7 % 3", "Integer(2)"},
      {"7 % -3", "Integer(1)"},
      {"-7.0 % 3", "Float(-1.0)"},
      {"7 % 0", "error: integer division by zero"},
      {"2 ^ 3", "Float(8.0)"},
      {"'a' ^ 2", "error: cannot apply `^` between STRING and INTEGER"},
      {"1 - 'a'", "error: cannot apply `-` between INTEGER and STRING"},
      {"[1] - [1]", "error: cannot apply `-` between LIST and LIST"},
      {"[1] * 2", "error: cannot apply `*` between LIST and INTEGER"},
      {"{a: 1} % 2", "error: cannot apply `%` between MAP and INTEGER"},
      {"true / 1", "error: cannot apply `/` between BOOLEAN and INTEGER"},
      {"1 + 2.5", "Float(3.5)"},
      {"0.0 * -1", "Float(-0.0)"},
      {"-(0.0)", "Float(-0.0)"},
      {"-(0.0 / 0.0)", "Float(NaN)"},
      {"-'a'", "Null"},
      {"-null", "Null"},
  });
}

// INT64_MIN is written as -9223372036854775807 - 1 because its magnitude is one past INT64_MAX.
// 4611686018427387904 is 2^62, so doubling it gives 2^63, the first value that no longer fits. The
// non-negative remainder of -5 by INT64_MIN is -5 + 9223372036854775808 = 9223372036854775803.
TEST(ExprEval, IntegerOverflowIsAnErrorNotAWrap) {
  run_cases({
      {"9223372036854775807 + 1", "error: integer overflow in `+`"},
      {"-9223372036854775807 - 2", "error: integer overflow in `-`"},
      {"4611686018427387904 * 2", "error: integer overflow in `*`"},
      {"-(-9223372036854775807 - 1)", "error: integer overflow in `-`"},
      {"(-9223372036854775807 - 1) / -1", "error: integer overflow in `/`"},
      {"(-9223372036854775807 - 1) % -1", "Integer(0)"},
      {"(-9223372036854775807 - 1) % (-9223372036854775807 - 1)", "Integer(0)"},
      {"-5 % (-9223372036854775807 - 1)", "Integer(9223372036854775803)"},
      {"9223372036854775807 + 0", "Integer(9223372036854775807)"},
  });
}

// A String on either side turns `+` into text concatenation, even with a list, but null still
// wins. Floats are written without an exponent and without a trailing ".0", so 1.0 gives "1" and
// 1e-7 gives "0.0000001". A list joins only with another list: [1] + 2 is refused and does not
// append.
TEST(ExprEval, StringAndListConcatenation) {
  run_cases({
      {"'x' + null", "Null"},
      {"'a' + 1", "String(\"a1\")"},
      {"1.0 + 'a'", "String(\"1a\")"},
      {"1.5 + 'x'", "String(\"1.5x\")"},
      {"'n' + true", "String(\"ntrue\")"},
      {"'v' + 1e21", "String(\"v1000000000000000000000\")"},
      {"'v' + 1e-7", "String(\"v0.0000001\")"},
      {"'v' + -0.0", "String(\"v-0\")"},
      {"'l' + [1]", "String(\"lList([Integer(1)])\")"},
      {"[1] + [2, 3]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1] + 2", "error: cannot apply `+` between LIST and INTEGER"},
  });
}

// The first case fails although false alone would decide the AND, which shows that the right side
// is evaluated. Otherwise a deciding operand wins over an unknown one: false AND null is false,
// while true AND 5 stays unknown because 5 counts as unknown.
TEST(ExprEval, LogicHasNoShortCircuitAndThreeValues) {
  run_cases({
      {"false AND 1/0 = 1", "error: integer division by zero"},
      {"false AND null", "Bool(false)"},
      {"true AND 5", "Null"},
      {"true OR null", "Bool(true)"},
      {"false OR 'x'", "Null"},
      {"null XOR true", "Null"},
      {"true XOR false", "Bool(true)"},
      {"NOT null", "Null"},
      {"NOT 1", "Null"},
      {"NOT false", "Bool(true)"},
  });
}

// Integer and Float compare by number at the top level, but inside a list 1 and 1.0 differ. A null
// element makes list equality unknown only if no other pair settles it: [1, 2] = [3, null] is
// false because 1 and 3 already differ. Kinds that do not mix are unequal under `=` but give Null
// under `<`, and NaN behaves the same way. In UTF-8 'é' starts with byte 0xC3, above 'z' at 0x7A.
TEST(ExprEval, EqualityAndOrdering) {
  run_cases({
      {"1 = 1.0", "Bool(true)"},
      {"[1] = [1.0]", "Bool(false)"},
      {"[null] = [null]", "Null"},
      {"[1, 2] = [1, null]", "Null"},
      {"[1, 2] = [3, null]", "Bool(false)"},
      {"{a: 1} = {a: 1}", "Bool(true)"},
      {"null = null", "Null"},
      {"1 = 'a'", "Bool(false)"},
      {"1 <> 'a'", "Bool(true)"},
      {"0.0 = -0.0", "Bool(true)"},
      {"(0.0/0.0) = (0.0/0.0)", "Bool(false)"},
      {"1 < 'a'", "Null"},
      {"[1] < [2]", "Null"},
      {"false < true", "Bool(true)"},
      {"(0.0 / 0.0) < 1", "Null"},
      {"1 < 1.5", "Bool(true)"},
      {"2 >= 2.0", "Bool(true)"},
      {"'b' > 'a'", "Bool(true)"},
      {"'ab' < 'abc'", "Bool(true)"},
      {"'é' > 'z'", "Bool(true)"},
  });
}

// 'b' occurs inside 'abc' but does not cover it, hence false; 'a|abc' is true because its second
// alternative covers the whole string. The dot has to take 'é' as one character although it is two
// bytes in UTF-8.
TEST(ExprEval, RegularExpressions) {
  run_cases({
      {"'abc' =~ 'b'", "Bool(false)"},
      {"'abc' =~ 'a.c'", "Bool(true)"},
      {"'abc' =~ 'a|abc'", "Bool(true)"},
      {"'héllo' =~ 'h.llo'", "Bool(true)"},
      {"'abc' =~ '('", "error: invalid regular expression `(`: missing ): ("},
      {"1 =~ 'a'", "Null"},
      {"'a' =~ null", "Null"},
  });
}

// Covers three limits: one entry per distinct pattern, a cap on the number of entries, and a
// memory budget for each pattern.
TEST(ExprEval, RegexCompiledOncePerPatternAndBudgeted) {
  Params params;
  EvalContext ctx(params);
  auto expr = parse_expression_text("['abc' =~ 'a.c', 'abd' =~ 'a.c', 'x' =~ 'x']");
  ASSERT_TRUE(expr.ok());
  // The same context serves all three rounds, so nine matches use just two distinct patterns,
  // 'a.c' and 'x'.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(evaluate(expr.value(), {}, ctx).ok());
  EXPECT_EQ(ctx.regex_cache().size(), 2u);

  // Patterns that differ per row never hold more than kMaxPatterns entries.
  RegexCache cache;
  // Gives 266 distinct patterns, a0 to a265, ten more than may be kept; each must still compile
  // after the cap is reached.
  for (size_t i = 0; i < RegexCache::kMaxPatterns + 10; ++i) {
    ASSERT_TRUE(cache.compile("a" + std::to_string(i)).ok());
  }
  // Only the upper bound is checked, so how the cache makes room stays free to change.
  EXPECT_LE(cache.size(), RegexCache::kMaxPatterns);

  // A pattern whose automaton exceeds the budget is refused, not built.
  EvalOptions small;
  small.regex_max_memory = 1 << 10;
  EvalContext tight(params, small);
  // The nested repeats allow up to 100 * 100 * 100 = 1,000,000 copies of `a`, against a budget of
  // 1024 bytes. Only the start of the message is compared, since the rest is RE2's own wording.
  std::string out = testing::eval_text("'a' =~ '((a{1,100}){1,100}){1,100}'", {}, tight);
  EXPECT_TRUE(out.starts_with("error: invalid regular expression `((a{1,100}){1,100}){1,100}`: "))
      << out;
}

// A moved context must bring along both its compiled patterns and its pointer to the parameters.
// It does not own `params`, which therefore has to outlive `second` as well.
TEST(ExprEval, ContextsMove) {
  Params params{{"p", RuntimeValue{int64_t{1}}}};
  EvalContext first(params);
  EXPECT_EQ(testing::eval_text("'a' =~ 'a'", {}, first), "Bool(true)");
  EvalContext second = std::move(first);
  EXPECT_EQ(second.regex_cache().size(), 1u);
  EXPECT_EQ(testing::eval_text("$p", {}, second), "Integer(1)");
}

// Negative indexes count from the end: -1 is the last element, and -4 in a list of three is out of
// range and gives Null. Slices leave out their end and are clamped: [..-5] on three elements ends
// at 3 - 5 = -2, taken as 0, so the list is empty. A null bound counts as absent. A missing
// property is Null, but an unbound name or a missing parameter is an error.
TEST(ExprEval, PropertyIndexSlice) {
  core::NodeValue node;
  node.id = core::parse_node_id("018f8a5c-0000-7000-8000-000000000001").value();
  node.labels = {"A"};
  node.properties = {{"x", RuntimeValue{int64_t{5}}}};
  core::RelValue rel;
  rel.edge_type = "KNOWS";
  // The relationship's `_id` expected below is its source id, a colon and its target id, so both
  // ends must be set.
  rel.src = node.id;
  rel.dst = core::parse_node_id("018f8a5c-0000-7000-8000-000000000002").value();
  Row row{{"n", RuntimeValue{node}}, {"r", RuntimeValue{rel}}, {"l", RuntimeValue{core::RuntimeList{1, 2, 3}}}};
  run_cases(
      {
          {"n.x", "Integer(5)"},
          {"n.y", "Null"},
          {"n._id", "String(\"018f8a5c-0000-7000-8000-000000000001\")"},
          {"r._id",
           "String(\"018f8a5c-0000-7000-8000-000000000001:018f8a5c-0000-7000-8000-000000000002\")"},
          {"l.x", "Null"},
          {"{a: {b: 2}}.a.b", "Integer(2)"},
          {"null.x", "Null"},
          {"[1,2,3][-1]", "Integer(3)"},
          {"[1,2,3][3]", "Null"},
          {"[1,2,3][-4]", "Null"},
          {"'abc'[0]", "Null"},
          {"{a: 1}['a']", "Integer(1)"},
          {"[1,2][1.0]", "Null"},
          {"[1,2,3,4][1..3]", "List([Integer(2), Integer(3)])"},
          {"[1,2,3][-2..]", "List([Integer(2), Integer(3)])"},
          {"[1,2,3][2..1]", "List([])"},
          {"[1,2,3][..-5]", "List([])"},
          {"[1,2,3][null..2]", "List([Integer(1), Integer(2)])"},
          {"'abc'[0..1]", "Null"},
          {"x", "error: binding `x` not bound"},
          {"$p", "error: parameter `$p` not provided"},
      },
      row);
}

// IN is unknown when nothing matches and a null was compared, yet `null IN []` is false because
// nothing was compared at all. CASE takes a branch only when its test is true, so null does not
// match null and WHEN 1 is passed over. Unlike AND, it leaves results not taken unevaluated: the
// 1/0 behind WHEN 1 never fails. A repeated map key keeps its last value.
TEST(ExprEval, InCaseIsNull) {
  run_cases({
      {"null IN [1]", "Null"},
      {"null IN []", "Bool(false)"},
      {"3 IN [1, null]", "Null"},
      {"1 IN [null, 1]", "Bool(true)"},
      {"1 IN 1", "Null"},
      {"[1] IN [[1.0], [1]]", "Bool(true)"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE 1 WHEN 1.0 THEN 'a' END", "String(\"a\")"},
      {"CASE WHEN 1 THEN 1 WHEN true THEN 2 END", "Integer(2)"},
      {"CASE WHEN false THEN 1 END", "Null"},
      {"CASE 2 WHEN 1 THEN 1/0 WHEN 2 THEN 'two' END", "String(\"two\")"},
      {"null IS NULL", "Bool(true)"},
      {"1 IS NOT NULL", "Bool(true)"},
      {"'abc' STARTS WITH 'ab'", "Bool(true)"},
      {"'abc' ENDS WITH ''", "Bool(true)"},
      {"'abc' CONTAINS 'd'", "Bool(false)"},
      {"1 CONTAINS 'a'", "Null"},
      {"{a: 1, a: 2}", "Map({\"a\": Integer(2)})"},
  });
}

// The row already binds x to 100, so these cases also check that a comprehension variable hides an
// outer one. In the nested case y = 1 gives 1 + 1 = 2 and y = 2 gives 4. For quantifiers a
// deciding element beats an unknown one, so `all` over [1, null, 0] is false. `single` reports
// true for one match beside a null, where `none` without a match gives Null.
TEST(ExprEval, ComprehensionsAndQuantifiers) {
  Row row{{"x", RuntimeValue{int64_t{100}}}};
  run_cases(
      {
          {"[x IN [1, null, 3] WHERE x > 1]", "List([Integer(3)])"},
          {"[x IN [1, 2] | x * 10]", "List([Integer(10), Integer(20)])"},
          {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
          {"[x IN null | x]", "Null"},
          {"x", "Integer(100)"},
          {"[y IN [1, 2] | [x IN [y] | x + y]]", "List([List([Integer(2)]), List([Integer(4)])])"},
          {"all(x IN [] WHERE x > 0)", "Bool(true)"},
          {"any(x IN [null] WHERE x > 0)", "Null"},
          {"single(x IN [1, null] WHERE x = 1)", "Bool(true)"},
          {"single(x IN [1, 1] WHERE x = 1)", "Bool(false)"},
          {"none(x IN [1, null] WHERE x = 2)", "Null"},
          {"none(x IN [1, null] WHERE x = 1)", "Bool(false)"},
          {"all(x IN [1, null, 0] WHERE x > 0)", "Bool(false)"},
          {"any(x IN [] WHERE true)", "Bool(false)"},
          {"any(x IN 'a' WHERE true)", "error: list quantifier requires a list, got STRING"},
      },
      row);
}

TEST(ExprEval, StorageFormsAreRefusedWithoutAHook) {
  Row row{{"a", RuntimeValue{}}};
  run_cases(
      {
          {"EXISTS { (a)-->(b) }",
           "error: EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted "
           "to a SemiApply operator before evaluate()"},
          {"exists((a)-->())",
           "error: EXISTS pattern predicates require storage access \xE2\x80\x94 must be hoisted "
           "to a SemiApply operator before evaluate()"},
          {"[(a)-->(b) | b]",
           "error: pattern comprehension evaluation requires storage access \xE2\x80\x94 must be "
           "hoisted to a PatternList operator before evaluate()"},
      },
      row);
}

// A hook sees the row with comprehension variables bound.
class CountingHook : public SubqueryHook {
 public:
  EvalResult exists_pattern(const Expr&, const ExistsPatternExpr&, const Row& row,
                            EvalContext&) override {
    // True only if the comprehension's own variable reached the hook, which the row passed in by
    // the test does not hold.
    return RuntimeValue{row.count("y") == 1};
  }
  EvalResult exists_subquery(const Expr&, const ExistsSubqueryExpr&, const Row&,
                             EvalContext&) override {
    EvalError e = eval_error("subquery failed", {});
    // The message set above is only a wrapper; the timeout in `cause` is what must surface when
    // the error becomes an ExecError.
    e.cause = std::make_shared<ExecError>(ExecError::timeout());
    return core::Err(std::move(e));
  }
  EvalResult pattern_comprehension(const Expr&, const PatternComprehensionExpr&, const Row&,
                                   EvalContext&) override {
    return RuntimeValue{core::RuntimeList{}};
  }
};

TEST(ExprEval, HookAnswersStorageForms) {
  Params params;
  CountingHook hook;
  EvalContext ctx(params, {}, &hook);
  Row row{{"a", RuntimeValue{}}};
  EXPECT_EQ(testing::eval_text("[y IN [1] | exists((a)-->())]", row, ctx), "List([Bool(true)])");
  auto expr = parse_expression_text("EXISTS { (a)-->() }");
  ASSERT_TRUE(expr.ok());
  auto r = evaluate(expr.value(), row, ctx);
  ASSERT_FALSE(r.ok());
  // Converting back to ExecError has to yield the timeout's text and not "subquery failed".
  EXPECT_EQ(ExecError(r.error()).text(), "query exceeded the configured timeout");
}

TEST(ExprEval, StarAndUnknownFunctionSpans) {
  auto expr = parse_expression_text("1 + foo.Bar(2)");
  ASSERT_TRUE(expr.ok());
  auto r = evaluate(expr.value(), {}, Params{});
  ASSERT_FALSE(r.ok());
  // The span covers the whole call: `foo.Bar(2)` starts at offset 4 and is 10 characters long,
  // giving [4..14). The name is reported in lower case.
  EXPECT_EQ(r.error().text(), "EvalError: function `foo.bar` is not supported in v0 at [4..14)");
  EXPECT_TRUE(r.error().unsupported);
  EXPECT_EQ(eval_text("count(1)"), "error: function `count` is not supported in v0");
}

TEST(ExprEval, ParametersAreReadByExactName) {
  Params params{{"p", RuntimeValue{int64_t{2}}}, {"P", RuntimeValue{"big"}}};
  run_cases({{"$p * 3", "Integer(6)"}, {"$P", "String(\"big\")"}}, {}, params);
}

TEST(ExprEval, ListConcatenationRespectsTheListBound) {
  Params params;
  EvalOptions options;
  // Three elements are exactly at the bound and pass; four are refused, and the message names the
  // size the list would have had.
  options.max_list_elements = 3;
  EvalContext ctx(params, options);
  EXPECT_EQ(testing::eval_text("[1, 2] + [3]", {}, ctx),
            "List([Integer(1), Integer(2), Integer(3)])");
  EXPECT_EQ(testing::eval_text("[1, 2] + [3, 4]", {}, ctx),
            "error: list of 4 elements exceeds the list size limit of 3");
}

}  // namespace
}  // namespace velkor::query
