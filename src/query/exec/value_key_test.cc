// File: query/exec/value_key_test.cc
#include "query/exec/value_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/exec/value_semantics.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

// `n` must be a single digit: the literal holds 35 of the 36 characters of a UUID, and value()
// relies on the parse succeeding.
core::NodeId id(int n) {
  return core::parse_node_id("018f8a5c-0000-7000-8000-00000000000" + std::to_string(n)).value();
}

// Pins the exact key text of each kind. The node and the relationship carry a label or properties
// on purpose: none of these show up in the expected keys.
TEST(ValueKey, Forms) {
  core::RelValue rel{"KNOWS", id(1), id(2), {{"w", RuntimeValue{1}}}};
  core::NodeValue node{id(3), {"A"}, {{"x", RuntimeValue{1}}}};
  struct Case {
    RuntimeValue value;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Some cases work in pairs: 0.1 + 0.2 and 0.3 print the same ten decimals, and only the sum
  // needs the digits after "~". The map is given b before a, yet its key starts with a.
  std::vector<Case> cases = {
      {RuntimeValue{}, "<null>"},
      {RuntimeValue{true}, "true"},
      {RuntimeValue{int64_t{-5}}, "i:-5"},
      {RuntimeValue{1.5}, "f:1.5000000000"},
      {RuntimeValue{-0.0}, "f:-0.0000000000"},
      {RuntimeValue{std::nan("")}, "f:NaN"},
      {RuntimeValue{inf}, "f:inf"},
      {RuntimeValue{-inf}, "f:-inf"},
      {RuntimeValue{1e20}, "f:100000000000000000000.0000000000"},
      {RuntimeValue{5e-11}, "f:0.0000000001~5e-11"},
      {RuntimeValue{1e-11}, "f:0.0000000000~1e-11"},
      {RuntimeValue{0.1 + 0.2}, "f:0.3000000000~0.30000000000000004"},
      {RuntimeValue{0.3}, "f:0.3000000000"},
      {RuntimeValue{"x"}, "s:x"},
      {RuntimeValue{core::RuntimeList{1, 2.0, "x", RuntimeValue{}}}, "[i:1,f:2.0000000000,s:x,<null>]"},
      {RuntimeValue{core::RuntimeMap{{"b", RuntimeValue{true}}, {"a", RuntimeValue{core::RuntimeList{}}}}},
       "{a:[],b:true}"},
      {RuntimeValue{node}, "n:018f8a5c-0000-7000-8000-000000000003"},
      {RuntimeValue{rel},
       "r:KNOWS:018f8a5c-0000-7000-8000-000000000001->018f8a5c-0000-7000-8000-000000000002"},
      {RuntimeValue{core::Date{19782}}, "d:19782"},
      {RuntimeValue{core::DateTime{-1}}, "dt:-1"},
      {RuntimeValue{core::Bytes{{0x00, 0xff}}}, "b:2:00ff"},
      {RuntimeValue{std::vector<float>{1.0f, 0.1f}}, "v:2:1.0;0.1"},
      {RuntimeValue{core::VecI8{{1, -2}, 0.5f}}, "v8:2:0.5:1;-2"},
      {RuntimeValue{core::Path{{RuntimeValue{node}}}}, "p:[n:018f8a5c-0000-7000-8000-000000000003]"},
      {RuntimeValue{"a,b]c}d\\e:f"}, "s:a\\,b\\]c\\}d\\\\e:f"},
      {RuntimeValue{core::RuntimeMap{{"k:1", RuntimeValue{1}}}}, "{k\\:1:i:1}"},
  };
  // The expected text doubles as the failure message, which tells the failing case apart from the
  // others in the loop.
  for (const auto& c : cases) EXPECT_EQ(value_key(c.value), c.want) << c.want;
}

// Sets values side by side whose keys would match without escaping, kind prefixes or the extra
// float digits. The list of the one string "a,s:b" gives [s:a\,s:b], while the list of "a" and "b"
// gives [s:a,s:b].
TEST(ValueKey, DistinctValuesNeverShareAKey) {
  // Pairs that a naive key would merge.
  std::vector<RuntimeValue> values = {
      RuntimeValue{core::RuntimeList{"a,s:b"}},
      RuntimeValue{core::RuntimeList{"a", "b"}},
      RuntimeValue{core::RuntimeMap{{"a", RuntimeValue{"x,b:s:y"}}}},
      RuntimeValue{core::RuntimeMap{{"a", RuntimeValue{"x"}}, {"b", RuntimeValue{"y"}}}},
      RuntimeValue{core::RuntimeMap{{"a:i", RuntimeValue{"1"}}}},
      RuntimeValue{core::RuntimeMap{{"a", RuntimeValue{"i:1"}}}},
      RuntimeValue{core::Bytes{{1, 2}}},
      RuntimeValue{core::Bytes{{1, 3}}},
      RuntimeValue{std::vector<float>{1.0f}},
      RuntimeValue{std::vector<float>{2.0f}},
      RuntimeValue{core::VecI8{{1}, 0.5f}},
      RuntimeValue{core::VecI8{{1}, 0.25f}},
      RuntimeValue{1},
      RuntimeValue{1.0},
      RuntimeValue{"1"},
      RuntimeValue{1e-11},
      RuntimeValue{2e-11},
      RuntimeValue{"<null>"},
      RuntimeValue{},
      RuntimeValue{"true"},
      RuntimeValue{true},
  };
  std::set<std::string> keys;
  for (const auto& v : values) keys.insert(value_key(v));
  // The set drops repeated keys, so any collision leaves it smaller than the list of values.
  EXPECT_EQ(keys.size(), values.size());
}

// Binds the names out of order and one of them twice: the later binding of b replaces the first,
// and the key lists a before b.
TEST(ValueKey, RowKeyIsTheKeyOfItsBindings) {
  Row row;
  row_bind(row, "b", RuntimeValue{1});
  row_bind(row, "a", RuntimeValue{"x"});
  row_bind(row, "b", RuntimeValue{2});
  EXPECT_EQ(row.at("b"), RuntimeValue{2});
  EXPECT_EQ(row_key(row), "{a:s:x,b:i:2}");
}

// Contrasts the loose equality of cypher_equals, the strict one of values_identical and the
// ordering of order_values on pairs where they part ways.
TEST(ValueSemantics, IdentityAndEquality) {
  core::NodeValue a{id(1), {"A"}, {}};
  core::NodeValue a2{id(1), {"B"}, {{"x", RuntimeValue{1}}}};
  // Both values have the same id, which is all that cypher_equals compares for nodes;
  // values_identical also looks at labels and properties, hence the false below.
  EXPECT_TRUE(cypher_equals(RuntimeValue{a}, RuntimeValue{a2}));
  EXPECT_FALSE(values_identical(RuntimeValue{a}, RuntimeValue{a2}));
  // Equal bytes are not equal to cypher_equals, but values_identical compares their content.
  EXPECT_FALSE(cypher_equals(RuntimeValue{core::Bytes{{1}}}, RuntimeValue{core::Bytes{{1}}}));
  EXPECT_TRUE(values_identical(RuntimeValue{core::Bytes{{1}}}, RuntimeValue{core::Bytes{{1}}}));
  // NaN is not identical even to itself, although both would get the key f:NaN.
  EXPECT_FALSE(values_identical(RuntimeValue{std::nan("")}, RuntimeValue{std::nan("")}));
  EXPECT_TRUE(values_identical(RuntimeValue{}, RuntimeValue{}));
  EXPECT_FALSE(values_identical(RuntimeValue{1}, RuntimeValue{1.0}));
  EXPECT_TRUE(values_identical(RuntimeValue{std::vector<float>{-0.0f}}, RuntimeValue{std::vector<float>{0.0f}}));
  EXPECT_EQ(order_values(RuntimeValue{-0.0}, RuntimeValue{0.0}), ValueOrder::kEqual);
  EXPECT_EQ(order_values(RuntimeValue{core::Date{1}}, RuntimeValue{core::Date{2}}), ValueOrder::kLess);
  // A date and a datetime are different kinds, and only integers and floats are ordered across
  // kinds.
  EXPECT_EQ(order_values(RuntimeValue{core::Date{1}}, RuntimeValue{core::DateTime{2}}), ValueOrder::kUnordered);
  // The integer is 2^53 + 1, which no double can hold; converted for the mixed comparison it
  // rounds to 2^53 and so equals the float.
  EXPECT_EQ(order_values(RuntimeValue{9007199254740993}, RuntimeValue{9007199254740992.0}), ValueOrder::kEqual);
}

// Floats show their shortest digits written out without an exponent, so 1e21 is a 1 with 21 zeros.
// The date has no display form of its own and shows the debug text.
TEST(ValueSemantics, DisplayString) {
  struct Case {
    RuntimeValue value;
    std::string want;
  };
  std::vector<Case> cases = {
      {RuntimeValue{1.0}, "1"},
      {RuntimeValue{0.1}, "0.1"},
      {RuntimeValue{1e21}, "1000000000000000000000"},
      {RuntimeValue{1e-7}, "0.0000001"},
      {RuntimeValue{-0.0}, "-0"},
      {RuntimeValue{std::nan("")}, "NaN"},
      {RuntimeValue{-std::numeric_limits<double>::infinity()}, "-inf"},
      {RuntimeValue{123.456}, "123.456"},
      {RuntimeValue{int64_t{-7}}, "-7"},
      {RuntimeValue{"é"}, "é"},
      {RuntimeValue{core::Date{3}}, "Date(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_display_string(c.value), c.want) << c.want;
}

// The span appears as a half-open range, and wrapping an EvalError in an ExecError leaves its text
// unchanged.
TEST(ExecErrorText, Cases) {
  EvalError e = eval_error("boom", Span{7, 12});
  EXPECT_EQ(e.text(), "EvalError: boom at [7..12)");
  EXPECT_EQ(ExecError(e).text(), "EvalError: boom at [7..12)");
  EXPECT_EQ(ExecError::runtime("x").text(), "runtime: x");
  EXPECT_EQ(ExecError::constraint("y").text(), "constraint violation: y");
  EXPECT_EQ(ExecError::timeout().text(), "query exceeded the configured timeout");
  EXPECT_EQ(ExecError::row_cap(0).text(), "query exceeded the configured row cap of 0");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the storage error's own wording free to change.
  EXPECT_EQ(ExecError::storage(storage::StorageError::timeout()).text().rfind("storage: ", 0), 0u);
}

// Upper-case hex digits are accepted and give the same id as lower-case ones. A value of the wrong
// kind and a malformed string fail with different messages.
TEST(NodeIdFromValue, FormsAndFailures) {
  auto upper = node_id_from_value(RuntimeValue{"018F8A5C-0000-7000-8000-000000000001"}, {});
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.value(), id(1));
  auto bad = node_id_from_value(RuntimeValue{int64_t{1}}, Span{1, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "EvalError: NodeId must be a UUID string or Node, got INTEGER at [1..2)");
  auto text = node_id_from_value(RuntimeValue{"nope"}, {});
  ASSERT_FALSE(text.ok());
  // Only the beginning is compared; the reason that follows the colon is not pinned here.
  EXPECT_EQ(text.error().eval_error()->message.rfind("invalid NodeId `nope`: ", 0), 0u);
}

}  // namespace
}  // namespace velkor::query
