// File: query/exec/functions/functions_test.cc
#include "query/exec/functions/functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "query/exec/expr_test_support.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;
using testing::eval_text;

// Pairs an expression with the exact text eval_text must return for it, either a value such as
// Integer(2) or a message that begins with "error: ". Comparing text rather than values lets one
// table check the kind, the value and the wording of errors together.
struct Case {
  const char* expr;
  const char* want;
};

// Evaluates each case against the same row, whose entries are the names an expression may use.
// EXPECT_EQ rather than ASSERT_EQ lets the cases after a mismatch still run, and the streamed
// expression tells which one failed.
void run_cases(const std::vector<Case>& cases, const Row& row = {}) {
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expr, row), c.want) << c.expr;
}

// Names match in any letter case, and errors quote them in lower case, so toUpper() is reported as
// `toupper`. Unsupported names such as count get their own message instead of an arity error.
TEST(Functions, DispatchAndArity) {
  run_cases({
      {"size(1, 2)", "error: `size` expects exactly 1 argument"},
      {"toUpper()", "error: `toupper` expects exactly 1 argument"},
      {"count(1)", "error: function `count` is not supported in v0"},
      {"Text.Join(1)", "error: function `text.join` is not supported in v0"},
      {"SIZE('ab')", "Integer(2)"},
  });
}

// Result kinds matter as much as values here: ceil(2) is a Float although its argument is an
// Integer, while sign answers an Integer even for 3.5. The smallest Integer is written as
// -9223372036854775807 - 1 because its magnitude alone does not fit in 64 signed bits. NaN is
// neither above nor below zero, so its sign is 0.
TEST(Functions, Math) {
  run_cases({
      {"abs(-3)", "Integer(3)"},
      {"abs(-0.0)", "Float(0.0)"},
      {"abs(-9223372036854775807 - 1)", "error: integer overflow in `abs`"},
      {"abs('x')", "Null"},
      {"ceil(1.2)", "Float(2.0)"},
      {"ceil(2)", "Float(2.0)"},
      {"floor(-1.5)", "Float(-2.0)"},
      {"round(2.5)", "Float(3.0)"},
      {"round(-2.5)", "Float(-3.0)"},
      {"round(2)", "Float(2.0)"},
      {"round(null)", "Null"},
      {"sqrt(4)", "Float(2.0)"},
      {"sqrt(-1)", "Float(NaN)"},
      {"sign(-0.0)", "Integer(0)"},
      {"sign(0.0/0.0)", "Integer(0)"},
      {"sign(-2)", "Integer(-1)"},
      {"sign(3.5)", "Integer(1)"},
  });
}

// Positions and lengths count characters, not bytes: 'héllo' takes 6 bytes in UTF-8 but has size
// 5. The largest Integer as a length must clamp to the end of the string, since adding it to start
// 2 would overflow. replace scans left to right without overlap, so 'aaa' gives 'b' for the first
// two letters and keeps the third. Trimming removes Unicode white space such as U+00A0 but keeps
// U+200B, which is not white space.
TEST(Functions, Strings) {
  run_cases({
      {"toUpper('straße')", "String(\"STRASSE\")"},
      {"toLower('ÀÉÎ')", "String(\"àéî\")"},
      {"toLower('İ')", "String(\"i\\u{307}\")"},
      {"toLower(null)", "Null"},
      {"toUpper(1)", "Null"},
      {"size('héllo')", "Integer(5)"},
      {"reverse('héllo')", "String(\"olléh\")"},
      {"reverse([1, 2])", "List([Integer(2), Integer(1)])"},
      {"left('héllo', 2)", "String(\"hé\")"},
      {"right('héllo', 10)", "String(\"héllo\")"},
      {"right('héllo', 2)", "String(\"lo\")"},
      {"substring('hello', 1, 3)", "String(\"ell\")"},
      {"substring('hello', 10)", "String(\"\")"},
      {"substring('héllo', 1, 1)", "String(\"é\")"},
      {"substring('hello', 2, 9223372036854775807)", "String(\"llo\")"},
      {"substring('hello', -1)", "error: substring(string, start[, length]): start must be non-negative"},
      {"substring(null)", "Null"},
      {"substring('hello')", "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring('hello', 1, -1)", "error: substring(string, start[, length]): length must be non-negative"},
      {"substring('hello', 'a')", "error: substring(string, start[, length]) expects an integer, got STRING"},
      {"left('abc', -1)", "error: left(string, length): length must be non-negative"},
      {"left('abc', '2')", "error: left(string, length) expects an integer, got STRING"},
      {"right(1, 2)", "error: right(string, length) expects a string and an integer"},
      {"left('abc')", "error: left(string, length) expects a string and an integer"},
      {"left(null, 2)", "Null"},
      {"left('abc', null)", "Null"},
      {"replace('a.b.c', '.', '')", "String(\"abc\")"},
      {"replace('aaa', 'aa', 'b')", "String(\"ba\")"},
      {"replace('ab', '', '-')", "String(\"-a-b-\")"},
      {"replace('x', null, 'y')", "Null"},
      {"replace(1, 'a', 'b')", "error: replace(string, search, replacement) expects three strings"},
      {"split('a,b,', ',')", "List([String(\"a\"), String(\"b\"), String(\"\")])"},
      {"split('a,,b', ',')", "List([String(\"a\"), String(\"\"), String(\"b\")])"},
      {"split('', ',')", "List([String(\"\")])"},
      {"split('', '')", "List([])"},
      {"split('aé', '')", "List([String(\"a\"), String(\"é\")])"},
      {"split(null, 1)", "Null"},
      {"split('a', 1)", "error: split(string, delimiter) expects two strings"},
      {"trim('\\t\\n x \\r')", "String(\"x\")"},
      {"trim('\u00a0\u3000x\u2029')", "String(\"x\")"},
      {"ltrim('  x  ')", "String(\"x  \")"},
      {"rtrim('  x  ')", "String(\"  x\")"},
      {"trim('\u200bx')", "String(\"\\u{200b}x\")"},
  });
}

// Text and Float inputs treat range differently: the text '9223372036854775808' is Null, but the
// Float 1e300 clamps to the largest Integer. Likewise '4.2' is Null while 4.9 truncates toward
// zero to 4. Text that does not parse gives Null, not an error. A list turned into a string uses
// the same rendering as these expected texts, which is why its inner quotes are escaped.
TEST(Functions, Conversions) {
  run_cases({
      {"tointeger('  42 ')", "Integer(42)"},
      {"tointeger('+7')", "Integer(7)"},
      {"tointeger('-')", "Null"},
      {"tointeger('4.2')", "Null"},
      {"tointeger('9223372036854775808')", "Null"},
      {"tointeger('-9223372036854775808')", "Integer(-9223372036854775808)"},
      {"tointeger(4.9)", "Integer(4)"},
      {"tointeger(-4.9)", "Integer(-4)"},
      {"tointeger(1e300)", "Integer(9223372036854775807)"},
      {"tointeger(-1e300)", "Integer(-9223372036854775808)"},
      {"tointeger(0.0/0.0)", "Integer(0)"},
      {"tointeger(true)", "Integer(1)"},
      {"tointeger([1])", "Null"},
      {"tofloat(' 1e3 ')", "Float(1000.0)"},
      {"tofloat('.5')", "Float(0.5)"},
      {"tofloat('-Infinity')", "Float(-inf)"},
      {"tofloat('NaN')", "Float(NaN)"},
      {"tofloat('1e')", "Null"},
      {"tofloat('0x10')", "Null"},
      {"tofloat(3)", "Float(3.0)"},
      {"toboolean(' TRUE ')", "Bool(true)"},
      {"toboolean('')", "Null"},
      {"toboolean(2)", "Null"},
      {"toboolean(0)", "Bool(false)"},
      {"tostring(1.0)", "String(\"1\")"},
      {"tostring(2.5)", "String(\"2.5\")"},
      {"tostring(-7)", "String(\"-7\")"},
      {"tostring(true)", "String(\"true\")"},
      {"tostring(null)", "Null"},
      {"tostring([1, 'a'])", "String(\"List([Integer(1), String(\\\"a\\\")])\")"},
  });
}

// The cases near the Integer limits check the element count arithmetic. From ...806 to ...807 by 5
// there is one element, and the value after it must not be computed. From 0 to the largest Integer
// there are 9223372036854775808 elements, one more than a signed 64-bit count holds. A range of
// exactly 10000000 elements is still allowed, so the bound is inclusive.
TEST(Functions, Lists) {
  run_cases({
      {"range(1, 5)", "List([Integer(1), Integer(2), Integer(3), Integer(4), Integer(5)])"},
      {"range(5, 1)", "List([])"},
      {"range(5, 1, -2)", "List([Integer(5), Integer(3), Integer(1)])"},
      {"range(0, 10, 4)", "List([Integer(0), Integer(4), Integer(8)])"},
      {"range(1, null)", "Null"},
      {"range(null, 'x')", "error: range() expects an integer, got STRING"},
      {"range(1, 5, 0)", "error: range(): step must be non-zero"},
      {"range(1, 5, null)", "Null"},
      {"range(1)", "error: range(start, end[, step]) expects two or three integers"},
      {"range(9223372036854775806, 9223372036854775807, 5)", "List([Integer(9223372036854775806)])"},
      {"range(-9223372036854775807 - 1, -9223372036854775807 - 1, -9223372036854775807 - 1)",
       "List([Integer(-9223372036854775808)])"},
      {"range(0, 9223372036854775807)",
       "error: range(): list of 9223372036854775808 elements exceeds the list size limit of 10000000"},
      {"size(range(1, 10000000))", "Integer(10000000)"},
      {"head([])", "Null"},
      {"head([1, 2])", "Integer(1)"},
      {"last([1, 2])", "Integer(2)"},
      {"tail([1])", "List([])"},
      {"tail([1, 2])", "List([Integer(2)])"},
      {"coalesce()", "Null"},
      {"coalesce(null, 0, 1)", "Integer(0)"},
      {"keys({b: 1, a: 2})", "List([String(\"a\"), String(\"b\")])"},
      {"size(5)", "Null"},
      {"size({a: 1})", "Integer(1)"},
      {"size(vector([1, 2]))", "Integer(2)"},
      {"size(__path())", "Null"},
  });
}

// Builds two nodes and one relationship by hand and binds them as a, b and r, since these
// functions need graph values that the expressions here take from the row.
TEST(Functions, Graph) {
  core::NodeValue a;
  a.id = core::parse_node_id("018f8a5c-0000-7000-8000-000000000001").value();
  // Labels and property names are given out of order on purpose, so the sorted lists expected
  // below show that the order does not follow insertion.
  a.labels = {"B", "A"};
  a.properties = {{"z", RuntimeValue{int64_t{1}}}, {"k", RuntimeValue{"v"}}};
  // b shares the labels and properties of a and differs only in its id, which is set next.
  core::NodeValue b = a;
  b.id = core::parse_node_id("018f8a5c-0000-7000-8000-000000000002").value();
  // The relationship gets no properties, hence the expected Map({}) for properties(r).
  core::RelValue r;
  r.edge_type = "KNOWS";
  r.src = a.id;
  r.dst = b.id;
  Row row{{"a", RuntimeValue{a}}, {"b", RuntimeValue{b}}, {"r", RuntimeValue{r}}};
  // id(r) joins the two end ids only, while elementid(r) also carries the type. A path of a, r and
  // b has three elements and size 1, because size counts relationships. For __label_eq the second
  // argument is checked before the first may be null, so a null label is an error but a null node
  // gives Null.
  run_cases(
      {
          {"labels(a)", "List([String(\"A\"), String(\"B\")])"},
          {"keys(a)", "List([String(\"k\"), String(\"z\")])"},
          {"id(a)", "String(\"018f8a5c-0000-7000-8000-000000000001\")"},
          {"id(r)",
           "String(\"018f8a5c-0000-7000-8000-000000000001:018f8a5c-0000-7000-8000-000000000002\")"},
          {"elementid(r)",
           "String(\"KNOWS-018f8a5c-0000-7000-8000-000000000001->018f8a5c-0000-7000-8000-"
           "000000000002\")"},
          {"type(r)", "String(\"KNOWS\")"},
          {"type(a)", "Null"},
          {"properties(r)", "Map({})"},
          {"properties(a).k", "String(\"v\")"},
          {"size(__path(a))", "Integer(0)"},
          {"size(__path(a, r, b))", "Integer(1)"},
          {"size(nodes(__path(a, r, b)))", "Integer(2)"},
          {"type(relationships(__path(a, r, b))[0])", "String(\"KNOWS\")"},
          {"__label_eq(a, 'A')", "Bool(true)"},
          {"__label_eq(a, 'a')", "Bool(false)"},
          {"__label_eq(null, 'A')", "Null"},
          {"__label_eq(1, 'A')", "Bool(false)"},
          {"__label_eq(a, null)", "error: __label_eq expects (node, string)"},
          {"__label_eq(a)", "error: __label_eq expects (node, string)"},
      },
      row);
}

// Shows that range and split take their limit from the context's options and report the limit in
// force in the message.
TEST(Functions, ListBoundIsSettable) {
  Params params;
  EvalOptions options;
  options.max_list_elements = 4;
  EvalContext ctx(params, options);
  // Four elements against a limit of 4 pass and five fail, which pins the bound as inclusive.
  EXPECT_EQ(eval_text("size(range(1, 4))", {}, ctx), "Integer(4)");
  EXPECT_EQ(eval_text("range(1, 5)", {}, ctx),
            "error: range(): list of 5 elements exceeds the list size limit of 4");
  // Four commas make five pieces, so the limit applies to the pieces and not to the delimiters.
  EXPECT_EQ(eval_text("split('a,b,c,d,e', ',')", {}, ctx),
            "error: split(): list of 5 elements exceeds the list size limit of 4");
  // An empty delimiter splits by character, a separate way to five pieces that must obey the same
  // limit.
  EXPECT_EQ(eval_text("split('abcde', '')", {}, ctx),
            "error: split(): list of 5 elements exceeds the list size limit of 4");
}

// A Date prints as days since 1970-01-01, so 2024-02-29 is 19782. One-digit months and days are
// accepted, but trailing text, even a space, is refused. Datetimes are compared after their offset
// is applied: 05:04:05+02:00 equals 03:04:05. Digits beyond microseconds are dropped, not rounded,
// so .1234567 equals .123456. Years far out of range must give a parse error.
TEST(Functions, Temporal) {
  run_cases({
      {"date('2024-02-29')", "Date(19782)"},
      {"date('2023-02-29')", "error: date(): could not parse `2023-02-29` as YYYY-MM-DD"},
      {"date('2024-1-2')", "Date(19724)"},
      {"date('2024-01-02 ')", "error: date(): could not parse `2024-01-02 ` as YYYY-MM-DD"},
      {"date(null)", "Null"},
      {"date(1)", "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"date('2024-01-01', 1)", "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"date(datetime('2024-01-01'))", "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"datetime('2024-01-02T03:04:05Z') = datetime('2024-01-02 03:04:05')", "Bool(true)"},
      {"datetime('2024-01-02T05:04:05+02:00') = datetime('2024-01-02T03:04:05')", "Bool(true)"},
      {"datetime('2024-01-02') = datetime('2024-01-02T00:00:00z')", "Bool(true)"},
      {"datetime('2024-01-02T03:04:05.1234567Z') = datetime('2024-01-02T03:04:05.123456Z')",
       "Bool(true)"},
      {"datetime('2024-01-02T03:04:05.5')",
       "error: datetime(): could not parse `2024-01-02T03:04:05.5` as an ISO-8601 datetime"},
      {"datetime('2024-01-02T03:04:05 UTC')",
       "error: datetime(): could not parse `2024-01-02T03:04:05 UTC` as an ISO-8601 datetime"},
      {"datetime(date('2024-01-01'))",
       "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"localdatetime(5)", "error: localdatetime() takes no arguments or a single ISO-8601 string"},
      {"localdatetime('x')", "error: datetime(): could not parse `x` as an ISO-8601 datetime"},
      {"timestamp(1)", "error: timestamp() takes no arguments"},
      {"datetime('9999999-01-01')",
       "error: datetime(): could not parse `9999999-01-01` as an ISO-8601 datetime"},
      {"date('9999999-01-01')", "error: date(): could not parse `9999999-01-01` as YYYY-MM-DD"},
      {"timestamp() > 0", "Bool(true)"},
  });
}

// Replaces the clock with a fixed one, so that the forms without arguments have exact answers to
// compare with.
TEST(Functions, TemporalNowReadsTheContextClock) {
  Params params;
  EvalOptions options;
  // The clock counts microseconds since 1970: 19782 whole days plus 1.234567 seconds, which is
  // 2024-02-29T00:00:01.234567Z. The part below a second shows what each function keeps: date()
  // drops the time of day, timestamp() cuts to milliseconds (...801234) and datetime() keeps all
  // six digits.
  options.clock_micros = [] { return int64_t{19782} * 86'400'000'000 + 1'234'567; };
  EvalContext ctx(params, options);
  EXPECT_EQ(eval_text("date()", {}, ctx), "Date(19782)");
  EXPECT_EQ(eval_text("timestamp()", {}, ctx), "Integer(1709164801234)");
  EXPECT_EQ(eval_text("datetime() = datetime('2024-02-29T00:00:01.234567Z')", {}, ctx),
            "Bool(true)");
}

// Plain numeric lists and vector() values can be mixed as arguments. Elements are checked before
// dimensions, so [1, 'a'] against [1] reports the string and not the length. A zero or empty
// vector has no direction, so its cosine similarity is Null. The empty sums are expected as -0.0,
// and the text comparison tells that apart from 0.0.
TEST(Functions, Vectors) {
  run_cases({
      {"vector([1, 2.5])", "Vector([1.0, 2.5])"},
      {"vector([])", "Vector([])"},
      {"vector(null)", "Null"},
      {"vector([1, null])", "error: vector() requires numeric elements; got NULL at index 1"},
      {"vector('x')", "error: vector() requires a list of numbers; got STRING"},
      {"vector([1], [2])", "error: `vector` expects exactly 1 argument"},
      {"dot_product([1, 2], [3, 4])", "Float(11.0)"},
      {"dot_product([], [])", "Float(-0.0)"},
      {"euclidean_distance([0, 0], [3, 4])", "Float(5.0)"},
      {"euclidean_distance([], [])", "Float(-0.0)"},
      {"cosine_similarity([1, 0], [0, 1])", "Float(0.0)"},
      {"cosine_similarity([0, 0], [1, 1])", "Null"},
      {"cosine_similarity([], [])", "Null"},
      {"cosine_similarity(vector([2, 0]), [3, 0])", "Float(1.0)"},
      {"dot_product(null, 'x')", "Null"},
      {"dot_product([1], 'x')", "error: dot_product requires vectors; got STRING"},
      {"dot_product([1, 'a'], [1])",
       "error: dot_product: vector elements must be numeric; got STRING at index 1"},
      {"dot_product([1], [1, 2])", "error: dot_product: vectors must have the same dimension (1 vs 2)"},
      {"euclidean_distance([1])", "error: `euclidean_distance` expects exactly 2 vectors"},
  });
  // Passes a quantized vector straight to the conversion. Each element is its code times the
  // scale: 2 * 0.5 = 1 and -4 * 0.5 = -2.
  auto v8 = vector_from_value(RuntimeValue{core::VecI8{{2, -4}, 0.5f}}, "vector", {});
  // Must stop the test on failure, because the next line reads the value.
  ASSERT_TRUE(v8.ok());
  EXPECT_EQ(*v8.value(), (std::vector<float>{1.0f, -2.0f}));
}

// Recomputes two scores by hand and compares them exactly, so the formulas here must keep an order
// of operations that rounds to the same double as the function does.
TEST(Functions, Bm25) {
  // 3.0 is the number of words in 'the cat sat'. k comes to 0.403125, so one occurrence of 'cat'
  // scores 2.5 / 1.403125, about 1.78.
  const double k = ((3.0 / 120.0) * 0.75 + 0.25) * 1.5;
  Params params;
  EvalContext ctx(params);
  auto expr = parse_expression_text("bm25('the cat sat', 'cat')");
  ASSERT_TRUE(expr.ok());
  auto r = evaluate(expr.value(), {}, ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value().get_if<double>(), 1 * 2.5 / (k + 1));
  // The document 'a a' has two words, both matches, so k2 is 0.39375 and the score is 5 / 2.39375,
  // about 2.09. The query holds the same word three times in mixed case, yet the expected score
  // counts it once.
  const double k2 = ((2.0 / 120.0) * 0.75 + 0.25) * 1.5;
  auto twice = evaluate(parse_expression_text("bm25('a a', 'a A a')").value(), {}, ctx);
  EXPECT_EQ(*twice.value().get_if<double>(), 2 * 2.5 / (k2 + 2));
  run_cases({
      {"bm25('', 'x')", "Float(0.0)"},
      {"bm25('x', '!!')", "Float(0.0)"},
      {"bm25(null, 1)", "Null"},
      {"bm25('x', 1)", "error: bm25(document, query) expects two strings"},
      {"bm25('x')", "error: bm25(document, query) expects two strings"},
  });
}

}  // namespace
}  // namespace velkor::query

namespace velkor::query {
namespace {

// Every function, called with up to three arguments of every kind, answers
// with a value or an error: never a crash, a hang or an exception.
TEST(Functions, EveryKindOfArgumentIsHandled) {
  const char* names[] = {
      "abs", "ceil", "floor", "round", "sqrt", "sign", "trim", "ltrim", "rtrim", "tolower",
      "toupper", "reverse", "left", "right", "substring", "replace", "split", "tostring",
      "tointeger", "tofloat", "toboolean", "size", "length", "head", "last", "tail", "keys",
      "range", "coalesce", "id", "elementid", "labels", "type", "properties", "nodes",
      "relationships", "__path", "__label_eq", "__distinct_relationships", "date", "datetime", "localdatetime", "timestamp",
      "vector", "dot_product", "cosine_similarity", "euclidean_distance", "bm25"};
  // One node serves as a sample of its own and as both ends of the relationship, so the path
  // sample below is a consistent walk from the node back to itself.
  core::NodeValue node{core::parse_node_id("018f8a5c-0000-7000-8000-000000000001").value(),
                       {"A"},
                       {{"x", RuntimeValue{1}}}};
  core::RelValue rel{"R", node.id, node.id, {}};
  // One or more values of each kind, chosen at the edges: the smallest Integer, negative zero,
  // NaN, a Float far beyond the Integer range, text with a byte that is not valid UTF-8, dates
  // before 1970 and a list that contains null. The order matters, because the third argument is
  // picked by index below.
  const std::vector<RuntimeValue> samples = {
      RuntimeValue{},
      RuntimeValue{true},
      RuntimeValue{int64_t{-9223372036854775807 - 1}},
      RuntimeValue{int64_t{3}},
      RuntimeValue{-0.0},
      RuntimeValue{std::nan("")},
      RuntimeValue{1e300},
      RuntimeValue{"h\xC3\xA9 \xFF,x"},
      RuntimeValue{""},
      RuntimeValue{core::RuntimeList{1, 2.5, RuntimeValue{}}},
      RuntimeValue{core::RuntimeMap{{"a", RuntimeValue{1}}}},
      RuntimeValue{node},
      RuntimeValue{rel},
      RuntimeValue{core::Date{-1}},
      RuntimeValue{core::DateTime{-1}},
      RuntimeValue{core::Bytes{{1, 2}}},
      RuntimeValue{std::vector<float>{1.0f, 2.0f}},
      RuntimeValue{core::VecI8{{1, -1}, 0.5f}},
      RuntimeValue{core::Path{{RuntimeValue{node}, RuntimeValue{rel}, RuntimeValue{node}}}},
  };
  Params params;
  EvalOptions options;
  // A low limit keeps the lists that range and split may build small over the many calls of this
  // test.
  options.max_list_elements = 1000;
  EvalContext ctx(params, options);
  size_t calls = 0;
  for (const char* name : names) {
    // An unknown name has to stop the test here, since the loop below accepts errors and would let
    // a misspelled name pass.
    ASSERT_TRUE(is_builtin_function(name)) << name;
    // Rebuilt for each name because functions may move values out of their arguments, as
    // properties, coalesce and __path do. It starts with the empty argument list.
    std::vector<std::vector<RuntimeValue>> arg_lists = {{}};
    for (const auto& a : samples) {
      arg_lists.push_back({a});
      for (const auto& b : samples) {
        arg_lists.push_back({a, b});
        // The third argument takes only null, the Integer 3, the invalid UTF-8 text and the list.
        // With 19 samples this gives 1 + 19 + 361 + 1444 = 1825 calls a name, where using every
        // sample would add 6859 for three arguments alone.
        for (const auto& c : {samples[0], samples[3], samples[7], samples[9]}) {
          arg_lists.push_back({a, b, c});
        }
      }
    }
    for (auto& args : arg_lists) {
      auto result = call_function(name, args, Span{0, 1}, ctx);
      // Both outcomes are acceptable, but an error has to carry a message.
      if (!result.ok()) {
        EXPECT_FALSE(result.error().message.empty()) << name;
      }
      ++calls;
    }
  }
  // Guards against a sample or name list that has become so short that the loops prove little.
  EXPECT_GT(calls, 10000u);
  // count has an error message of its own in dispatch, yet it must not be reported as a builtin.
  EXPECT_FALSE(is_builtin_function("count"));
}

}  // namespace
}  // namespace velkor::query
