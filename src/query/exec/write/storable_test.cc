/*
 * Checks the conversion of runtime values to stored ones, the exact wording of refusals, and the
 * two property map helpers. The tests call the functions directly on values built by hand, without
 * a database.
 */
#include "query/exec/write/storable.h"

#include <gtest/gtest.h>

#include "query/exec/expr_test_support.h"

#include "query/parser/statement_parser.h"

namespace velkor::query::write {
namespace {

using core::PropertyValue;
using core::RuntimeValue;

using testing::expr;

// Puts a null and a list inside a list, so the recursion and the null case are both covered, and
// compares the whole result at once.
TEST(StorableTest, ConvertsNestedStorableValues) {
  RuntimeValue list = core::RuntimeList{RuntimeValue(1), RuntimeValue("a"), RuntimeValue(),
                                        RuntimeValue(core::RuntimeList{RuntimeValue(true)})};
  auto stored = to_storable_value(list);
  ASSERT_TRUE(stored.ok());
  PropertyValue expected = core::PropertyList{PropertyValue(1), PropertyValue("a"), PropertyValue(),
                                              PropertyValue(core::PropertyList{PropertyValue(true)})};
  EXPECT_EQ(stored.value(), expected);
  EXPECT_EQ(to_storable_value(RuntimeValue(std::vector<float>{1.5f})).value(), PropertyValue(std::vector<float>{1.5f}));
}

TEST(StorableTest, RefusesGraphValuesWithTheirTypeName) {
  // The node sits two maps deep. The expected errors name NODE, not MAP, which pins down that the
  // innermost refused value is reported.
  core::RuntimeMap inner{{"c", RuntimeValue(core::NodeValue{})}};
  RuntimeValue map = core::RuntimeMap{{"a", RuntimeValue(1)}, {"b", RuntimeValue(inner)}};
  EXPECT_EQ(to_storable_value(map).error(),
            "NODE is not storable (only scalars, lists, and string-keyed maps round-trip)");
  EXPECT_EQ(check_storable_nested(map, expr("m")).error(),
            "property value at `m` is NODE \u2014 only scalars, lists, and string-keyed maps are storable");
  struct Case {
    RuntimeValue value;
    // The byte vector is expected as VECTOR, the general type name, although float vectors are
    // accepted in the test above.
    const char* type;
  } cases[] = {{core::RelValue{}, "RELATIONSHIP"}, {core::Path{}, "PATH"}, {core::VecI8{{1}, 0.5f}, "VECTOR"}};
  for (const Case& c : cases) {
    EXPECT_EQ(to_storable_value(c.value).error(),
              std::string(c.type) + " is not storable (only scalars, lists, and string-keyed maps round-trip)");
  }
  // Shows the two messages nested: the property's key outside, the type refusal inside.
  auto converted = convert_property_map(core::RuntimeMap{{"k", RuntimeValue(core::Path{})}});
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().message(),
            "property `k` cannot round-trip: PATH is not storable (only scalars, lists, and string-keyed maps round-trip)");
}

TEST(StorableTest, ApplyPropertyMapReplacesOrMerges) {
  std::vector<std::pair<std::string, RuntimeValue>> updates{{"a", RuntimeValue(1)}, {"b", RuntimeValue()}};
  // Replace drops z because it starts from an empty map; the null for b then has nothing to
  // remove.
  EXPECT_EQ(apply_property_map({{"z", RuntimeValue(9)}}, true, updates), (core::RuntimeMap{{"a", RuntimeValue(1)}}));
  // Merge starts from b = 2 and c = 3: a is added, the null removes b, and c stays because no
  // update names it.
  EXPECT_EQ(apply_property_map({{"b", RuntimeValue(2)}, {"c", RuntimeValue(3)}}, false, updates),
            (core::RuntimeMap{{"a", RuntimeValue(1)}, {"c", RuntimeValue(3)}}));
}

TEST(StorableTest, FindNotNullLabelTakesTheFirstDeclaringLabel) {
  std::map<std::string, core::LabelDef> declarations;
  // The first flag after the type is `nullable`: true for A, false for B.
  declarations["A"] = core::LabelDef{"A", {core::PropertyDefRepr{"p", {}, true, false, false}}};
  declarations["B"] = core::LabelDef{"B", {core::PropertyDefRepr{"p", {}, false, false, false}}};
  // A comes first and declares p, but as nullable, so the search goes on to B.
  EXPECT_EQ(find_not_null_label(declarations, {"A", "B"}, "p"), "B");
  // C has no declaration and is passed over rather than treated as an error.
  EXPECT_EQ(find_not_null_label(declarations, {"C", "A"}, "p"), std::nullopt);
}

}  // namespace
}  // namespace velkor::query::write
