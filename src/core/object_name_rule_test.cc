/*
 * Checks the naming rule at its edges: which edge types and indexed property names are accepted,
 * and the exact message when one is refused. The table cases go through verdict, which folds a
 * result into one string, so success and failure compare the same way. Lengths are tested on both
 * sides of the 255-byte limit, counted in encoded bytes. The last test goes through
 * declare_property to show which declarations apply the rule.
 */
#include "core/object_name_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "core/schema.h"

namespace velkor::core {
namespace {

std::string verdict(std::string_view name) {
  auto checked = check_edge_type_name(name);
  return checked.ok() ? "ok" : core_error_message(checked.error());
}

TEST(ObjectNameRule, EdgeTypesThatCannotNameObjectsAreRefusedNamingTheRule) {
  const std::string prefix = "invalid identifier: edge type ";
  struct Case {
    std::string name;
    std::string verdict;  // "ok" or the message after the prefix
  };
  const Case cases[] = {
      {"KNOWS", "ok"},
      {"", "ok"},
      {"a.b", "ok"},
      {"...", "ok"},
      {"a b%#?", "ok"},
      {std::string(202, 'L'), "ok"},           // 36 + 11 + 202 + 6 = 255
      {std::string(66, '%') + "ab", "ok"},     // 53 + 198 + 2 = 253
      {"\xC3\xA9\xC3\xA9", "ok"},              // 4 bytes, 12 encoded
      {"a/b", "\"a/b\" cannot be part of an object name: it holds \"/\""},
      {"a\\b", "\"a\\\\b\" cannot be part of an object name: it holds \"\\\""},
      {std::string("a\0b", 3), "\"a\\0b\" cannot be part of an object name: it holds a NUL character"},
      {"\t", "\"\\t\" cannot be part of an object name: it holds the control character U+0009"},
      {"x\x1f", "\"x\\u{1f}\" cannot be part of an object name: it holds the control character U+001F"},
      {".", "\".\" cannot be part of an object name: \".\" and \"..\" are not allowed"},
      {"..", "\"..\" cannot be part of an object name: \".\" and \"..\" are not allowed"},
      {std::string(203, 'L'),
       "\"" + std::string(48, 'L') + "\"... (203 bytes) cannot be part of an object name: it is too long: the "
       "longest object name built from it takes 256 bytes, above the limit of 255 (at most 202 bytes of letters "
       "and digits; other characters count up to three times)"},
  };
  for (const Case& c : cases) {
    // Refusals are listed without their shared prefix, which is put back here; "ok" is compared as
    // it stands.
    EXPECT_EQ(verdict(c.name), c.verdict == "ok" ? "ok" : prefix + c.verdict) << c.name.size();
  }
  // Encoded bytes count: 34 two-byte characters take 34 x 2 x 3 = 204.
  std::string accented;
  for (int i = 0; i < 34; ++i) accented += "\xC3\xA9";
  // That makes 257 bytes, two above the limit, though the raw name is only 68 bytes long.
  EXPECT_EQ(longest_edge_type_segment(accented), 53u + 204u);
  EXPECT_FALSE(check_edge_type_name(accented).ok());
  // Dropping one whole character leaves 33 x 6 = 198 encoded bytes, and 53 + 198 = 251 fits.
  EXPECT_TRUE(check_edge_type_name(accented.substr(2)).ok());
}

TEST(ObjectNameRule, OnlyIndexedOrUniquePropertiesAreHeldToIt) {
  EXPECT_TRUE(check_indexed_property_name(std::string(201, 'p')).ok());  // 36 + 14 + 201 + 4 = 255
  EXPECT_FALSE(check_indexed_property_name(std::string(202, 'p')).ok());

  std::map<std::string, LabelDef> labels;
  const DataType text = DataType::of(DataType::Kind::kUtf8);
  EXPECT_TRUE(declare_property(labels, "L", "a/b", text, false, false).ok());  // a plain property: free
  auto indexed = declare_property(labels, "L", "a/b", text, false, true);
  // Stops the test on success, because calling error() on a result without an error asserts.
  ASSERT_FALSE(indexed.ok());
  EXPECT_EQ(core_error_message(indexed.error()),
            "invalid identifier: indexed property name \"a/b\" cannot be part of an object name: it holds \"/\"");
  EXPECT_FALSE(labels["L"].properties[0].indexed);  // unchanged
  // The other flag alone is enough to bring a name under the rule.
  EXPECT_FALSE(declare_property(labels, "L", "..", text, true, false).ok());
  EXPECT_TRUE(declare_property(labels, "L", "email", text, true, true).ok());
}

}  // namespace
}  // namespace velkor::core
