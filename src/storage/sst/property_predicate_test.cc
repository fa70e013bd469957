/*
 * Pins down the two tests a pushed-down predicate goes through: the decisive one on row values and
 * the pruning one on chunk statistics. Most checks are tables of a predicate, an input and the
 * expected answer, run through one loop; the rest probe NaN, mixed numeric kinds and scalar
 * ordering directly. The two sides are deliberately asymmetric: where values have no order, the
 * row test must answer false while the statistics test must answer true. A change to the
 * comparison rules has to keep both directions intact.
 */
#include "storage/sst/property_predicate.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using Op = PropertyPredicate::Op;
using core::PropertyValue;
using S = PredicateScalar;

// The property is fixed to "x", the name chunk() gives its statistics; with differing names the
// chunk would be kept and the pruning cases would fail.
PropertyPredicate cmp(Op op, S v) { return PropertyPredicate::compare(op, "x", std::move(v)); }

// An omitted null count stays unknown, which is not the same as zero: IS NULL is pruned for a
// count of 0 but kept when the count is absent.
ChunkStats chunk(std::optional<S> min, std::optional<S> max, std::optional<uint64_t> nulls = {}) {
  return {"x", std::move(min), std::move(max), nulls};
}

TEST(PropertyPredicate, RowTestsFollowTheValueKind) {
  // The cases hold pointers to these locals. A null pointer (no value in the row) and a pointer to
  // a null value must behave alike for IS NULL.
  PropertyValue one = int64_t{1};
  PropertyValue a = "a";
  PropertyValue null;
  struct Case {
    PropertyPredicate p;
    const PropertyValue* v;
    bool expected;
  } cases[] = {
      {cmp(Op::kEq, S::int64(1)), &one, true},
      {cmp(Op::kEq, S::int32(1)), &one, true},   // sign-extended Int32 statistics
      {cmp(Op::kEq, S::float64(1.0)), &one, true},  // 1 = 1.0, as in the query engine
      {cmp(Op::kLt, S::float64(1.5)), &one, true},
      {cmp(Op::kLt, S::int64(2)), &one, true},
      {cmp(Op::kGe, S::int64(2)), &one, false},
      {cmp(Op::kEq, S::utf8("a")), &a, true},
      {cmp(Op::kEq, S::large_utf8("a")), &a, true},
      {cmp(Op::kEq, S::bytes("a")), &a, false},
      {PropertyPredicate::is_null("x"), nullptr, true},
      {PropertyPredicate::is_null("x"), &null, true},
      {PropertyPredicate::is_not_null("x"), &null, false},
      {PropertyPredicate::is_not_null("x"), &one, true},
      {cmp(Op::kEq, S::int64(1)), &null, false},
      {PropertyPredicate::in("x", {}), &one, false},
      {PropertyPredicate::in("x", {S::int64(1), S::utf8("a")}), &one, true},
      {PropertyPredicate::in("x", {S::int64(1), S::utf8("a")}), &a, true},
      {PropertyPredicate::in("x", {S::int64(1)}), &null, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(predicate_matches(c.p, c.v), c.expected)
        << static_cast<int>(c.p.op) << " " << (c.v ? static_cast<int>(c.v->kind()) : -1);
  }
  // Date and DateTime values have no order with any scalar, so even = and <= fail here although
  // both sides hold 3.
  PropertyValue date = core::Date{3};
  PropertyValue when = core::DateTime{3};
  for (Op op : {Op::kEq, Op::kLt, Op::kLe, Op::kGt, Op::kGe}) {
    EXPECT_FALSE(predicate_matches(cmp(op, S::date(3)), &date));
    EXPECT_FALSE(predicate_matches(cmp(op, S::timestamp(3)), &when));
  }
}

TEST(PropertyPredicate, FloatRowsMeetIntegerLiteralsAsDoubles) {
  PropertyValue half = 2.5;
  PropertyValue two = 2.0;
  EXPECT_TRUE(predicate_matches(cmp(Op::kEq, S::int64(2)), &two));
  EXPECT_TRUE(predicate_matches(cmp(Op::kGt, S::int64(2)), &half));
  // The integer literal is widened to 2.0; narrowing the row value instead would turn 2.5 into 2
  // and match wrongly.
  EXPECT_FALSE(predicate_matches(cmp(Op::kEq, S::int64(2)), &half));
  // The text element has no order with a float and is passed over, so the search still reaches 2.
  EXPECT_TRUE(predicate_matches(PropertyPredicate::in("x", {S::utf8("a"), S::int64(2)}), &two));
  // Statistics of a Float64 column never prune an integer literal.
  EXPECT_TRUE(stats_may_match(cmp(Op::kEq, S::int64(99)), chunk(S::float64(0), S::float64(1))));
}

TEST(PropertyPredicate, NaNRowsSatisfyNoComparison) {
  PropertyValue nan = std::numeric_limits<double>::quiet_NaN();
  PropertyValue one = 1.0;
  for (Op op : {Op::kEq, Op::kLt, Op::kLe, Op::kGt, Op::kGe}) {
    EXPECT_FALSE(predicate_matches(cmp(op, S::float64(1.0)), &nan));
    EXPECT_FALSE(predicate_matches(cmp(op, S::float64(NAN)), &one));
    EXPECT_FALSE(predicate_matches(cmp(op, S::float32(NAN)), &nan));
  }
  // IN follows the same rule as =, so a NaN in the list does not match a NaN row.
  EXPECT_FALSE(predicate_matches(PropertyPredicate::in("x", {S::float64(NAN)}), &nan));
  // NaN is a value, not a null, so it still counts as present.
  EXPECT_TRUE(predicate_matches(PropertyPredicate::is_not_null("x"), &nan));
  // Statistics stay conservative: a NaN bound never prunes.
  EXPECT_TRUE(stats_may_match(cmp(Op::kLt, S::float64(0)), chunk(S::float64(NAN), S::float64(NAN))));
  // The maximum of 1 alone would rule out 5; the NaN minimum makes the pair unusable and the chunk
  // is kept.
  EXPECT_TRUE(stats_may_match(cmp(Op::kEq, S::float64(5)), chunk(S::float64(NAN), S::float64(1))));
}

// The range 10 to 20 is probed at its edges: < 10 is pruned because the smallest value is 10,
// while <= 10 is kept because that value itself may match. The list {5, 1, 3} spans 1 to 5, so it
// overlaps 4 to 9 but misses both 6 to 9 and 0 to 0. An empty list is pruned even without
// statistics, since no row can be in it.
TEST(PropertyPredicate, StatisticsPruneOnlyWhatCannotMatch) {
  struct Case {
    PropertyPredicate p;
    ChunkStats stats;
    // The two mistakes differ in cost: a wrong false loses matching rows, a wrong true merely
    // reads a chunk for nothing.
    bool may;
  } cases[] = {
      {cmp(Op::kLt, S::int64(10)), chunk(S::int64(10), S::int64(20)), false},
      {cmp(Op::kLe, S::int64(10)), chunk(S::int64(10), S::int64(20)), true},
      {cmp(Op::kGt, S::int64(20)), chunk(S::int64(10), S::int64(20)), false},
      {cmp(Op::kGe, S::int64(20)), chunk(S::int64(10), S::int64(20)), true},
      {cmp(Op::kEq, S::int64(21)), chunk(S::int64(10), S::int64(20)), false},
      {cmp(Op::kEq, S::int64(15)), chunk(S::int64(10), S::int64(20)), true},
      {cmp(Op::kEq, S::int64(99)), chunk(S::int32(10), S::int32(20)), true},  // incomparable
      {cmp(Op::kEq, S::utf8("z")), chunk(S::large_utf8("a"), S::large_utf8("b")), true},
      {cmp(Op::kEq, S::utf8("z")), chunk(S::utf8("a"), S::utf8("b")), false},
      {cmp(Op::kEq, S::int64(99)), chunk(std::nullopt, S::int64(20)), true},
      {PropertyPredicate::is_null("x"), chunk({}, {}, 0), false},
      {PropertyPredicate::is_null("x"), chunk({}, {}, 1), true},
      {PropertyPredicate::is_null("x"), chunk({}, {}), true},
      {PropertyPredicate::is_not_null("x"), chunk({}, {}, 0), true},
      {PropertyPredicate::in("x", {}), chunk({}, {}), false},
      {PropertyPredicate::in("x", {S::int64(5), S::int64(1), S::int64(3)}),
       chunk(S::int64(4), S::int64(9)), true},
      {PropertyPredicate::in("x", {S::int64(5), S::int64(1), S::int64(3)}),
       chunk(S::int64(6), S::int64(9)), false},
      {PropertyPredicate::in("x", {S::int64(5), S::int64(1), S::int64(3)}),
       chunk(S::int64(0), S::int64(0)), false},
      {PropertyPredicate::in("x", {S::int64(1), S::utf8("a")}), chunk(S::int64(6), S::int64(9)),
       true},
      {PropertyPredicate::compare(Op::kEq, "y", S::int64(0)), chunk(S::int64(6), S::int64(9)),
       true},  // statistics of another property
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stats_may_match(c.p, c.stats), c.may) << static_cast<int>(c.p.op);
  }
}

TEST(PropertyPredicate, ScalarsOrderWithinOneKindOnly) {
  // Equal numbers of different kinds still have no order here, unlike in the row test, where an
  // Int32 literal matches a 64-bit row value.
  EXPECT_FALSE(compare_scalars(S::int32(1), S::int64(1)).has_value());
  EXPECT_FALSE(compare_scalars(S::float32(1), S::float64(1)).has_value());
  EXPECT_FALSE(compare_scalars(S::date(1), S::int32(1)).has_value());
  EXPECT_TRUE(*compare_scalars(S::utf8("ab"), S::utf8("abc")) < 0);
  // As unsigned bytes 0xff is 255 and sorts after 'a' (97); compared as signed chars it would be
  // -1 and sort before it.
  EXPECT_TRUE(*compare_scalars(S::bytes("\xff"), S::bytes("a")) > 0);  // unsigned bytes
  EXPECT_TRUE(*compare_scalars(S::boolean(false), S::boolean(true)) < 0);
  // The list is unsorted so that taking its first and last elements, 5 and 3, would fail.
  auto bounds = in_list_bounds({S::int64(5), S::int64(1), S::int64(3)});
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->first, S::int64(1));
  EXPECT_EQ(bounds->second, S::int64(5));
  // Without bounds for a mixed list the statistics test has nothing to compare, which is why such
  // a list keeps its chunk in the pruning table.
  EXPECT_FALSE(in_list_bounds({S::int64(1), S::utf8("a")}).has_value());
}

}  // namespace
}  // namespace velkor::storage
