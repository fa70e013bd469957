/*
 * Pins down how NameInterner assigns ids: by position for new names, by first position for names
 * read back from a list, and not at all once the limit is reached. The ordinary cases go through
 * must_intern; the capacity case uses NameInternerTestPeer to reach the private limit parameter,
 * so two names are enough to fill the dictionary.
 */
#include "core/name_interner.h"

#include <gtest/gtest.h>

namespace velkor::core {

class NameInternerTestPeer {
 public:
  static Result<uint32_t, CoreError> intern(NameInterner& interner, std::string_view name,
                                            uint64_t max_names) {
    return interner.intern_with_limit(name, max_names);
  }
};

namespace {

// Reports a failed intern without stopping the test; UINT32_MAX then takes the id's place and
// matches none of the ids expected here.
uint32_t must_intern(NameInterner& interner, std::string_view name) {
  auto id = interner.intern(name);
  EXPECT_TRUE(id.ok());
  return id.value_or(UINT32_MAX);
}

TEST(NameInterner, GivesEachDistinctNameTheNextPosition) {
  NameInterner labels;
  EXPECT_EQ(must_intern(labels, "Person"), 0u);
  EXPECT_EQ(must_intern(labels, "Company"), 1u);
  EXPECT_EQ(must_intern(labels, "Person"), 0u);
  EXPECT_EQ(must_intern(labels, "person"), 2u);
  EXPECT_EQ(must_intern(labels, ""), 3u);
  EXPECT_EQ(labels.names(), (std::vector<std::string>{"Person", "Company", "person", ""}));
  EXPECT_EQ(labels.lookup("Company"), 1u);
  EXPECT_EQ(labels.lookup("company"), std::nullopt);
  ASSERT_NE(labels.name(2), nullptr);
  EXPECT_EQ(*labels.name(2), "person");
  EXPECT_EQ(labels.name(4), nullptr);
}

TEST(NameInterner, ReadBackKeepsFirstPositionOfRepeatedNames) {
  // The second "A" occupies position 2 but gets no id of its own, so the next new name receives 3.
  NameInterner labels = NameInterner::name_positions({"A", "B", "A"});
  EXPECT_EQ(labels.lookup("A"), 0u);
  EXPECT_EQ(labels.lookup("B"), 1u);
  EXPECT_EQ(labels.size(), 3u);
  EXPECT_EQ(must_intern(labels, "C"), 3u);
  EXPECT_EQ(*labels.name(2), "A");

  NameInterner empty = NameInterner::name_positions({});
  EXPECT_EQ(must_intern(empty, "X"), 0u);
}

TEST(NameInterner, WrittenNamesReadBackToTheSameIds) {
  NameInterner labels;
  for (std::string_view name : {"b", "B", "a", "\xc3\xa9", "ab"}) must_intern(labels, name);
  // Equality compares both the list and the map, so rebuilding from the names alone must restore
  // the same ids.
  EXPECT_EQ(NameInterner::name_positions(labels.names()), labels);
  // ids iterate in unsigned byte order: "B" < "a" < "ab" < "b" < "\xc3\xa9".
  std::vector<std::string> order;
  for (const auto& [name, id] : labels.ids()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(NameInterner, RefusesNewNamesWhenFullInsteadOfWrapping) {
  NameInterner labels;
  ASSERT_TRUE(NameInternerTestPeer::intern(labels, "A", 2).ok());
  ASSERT_TRUE(NameInternerTestPeer::intern(labels, "B", 2).ok());
  auto full = NameInternerTestPeer::intern(labels, "C", 2);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(core_error_message(full.error()),
            "invariant violation: name dictionary is full (2 names); cannot add a new name");
  // The limit is checked before either container is touched, so a refused name leaves no trace.
  EXPECT_EQ(labels.size(), 2u);
  // Known names still resolve.
  EXPECT_EQ(NameInternerTestPeer::intern(labels, "A", 2).value_or(99), 0u);
}

}  // namespace
}  // namespace velkor::core
