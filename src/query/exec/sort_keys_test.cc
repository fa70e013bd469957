/*
 * Checks that the sort key order is a consistent total order and that SortKeyTable reproduces it.
 * compare_sort_key is first tested by itself, on all pairs and triples of a mixed pool and on
 * fixed cases. It then serves as the reference for the table, whose compare and lead results are
 * held against it for every pair of rows.
 */
#include "query/exec/sort_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace velkor::query {
namespace {

using core::RuntimeValue;

// Gathers values where an order easily breaks: NaN of both signs, both zeros, empty and nested
// containers, and 9007199254740993, which would round to the float beside it if converted to
// double.
std::vector<RuntimeValue> mixed_values() {
  const double nan = std::nan("");
  return {RuntimeValue(), 1, 2, int64_t{9007199254740993}, 9007199254740992.0, 1.5, -0.0, 0.0, nan, -nan,
          std::numeric_limits<double>::infinity(), "a", "B", "ab", "", true, false,
          core::RuntimeList{1, "x"}, core::RuntimeList{1}, core::RuntimeList{}, core::RuntimeList{RuntimeValue()},
          core::RuntimeMap{{"k", 1}}, core::RuntimeMap{}, core::Date{3}, core::DateTime{3},
          core::Bytes{{1, 2}}, std::vector<float>{1.0f, nan}};
}

TEST(SortKeys, EveryPairAndTripleIsConsistentInBothDirections) {
  const auto values = mixed_values();
  for (bool descending : {false, true}) {
    for (const auto& a : values) {
      // Even NaN must equal itself here, unlike under the built-in comparison.
      EXPECT_EQ(compare_sort_key(a, a, descending), 0);
      for (const auto& b : values) {
        const int ab = compare_sort_key(a, b, descending);
        // Swapping the arguments must flip the sign exactly, which also means a tie is a tie from
        // both sides.
        ASSERT_EQ(ab, -compare_sort_key(b, a, descending));
        for (const auto& c : values) {
          const int bc = compare_sort_key(b, c, descending);
          const int ac = compare_sort_key(a, c, descending);
          // The pool mixes kinds, so this also covers triples such as integer, float and NaN,
          // where a rounding comparison or a careless NaN test would form a cycle.
          if (ab <= 0 && bc <= 0) ASSERT_LE(ac, 0) << "not transitive";
          if (ab == 0 && bc == 0) ASSERT_EQ(ac, 0) << "equality not transitive";
        }
      }
    }
  }
}

TEST(SortKeys, OrdersWithinKindsAndKeepsNullsLast) {
  struct Case {
    RuntimeValue a, b;
    int ascending;
  };
  const double nan = std::nan("");
  // Each case lists a, b and the expected ascending result. The pairs cover exact integer against
  // float, bytewise strings ("B" before "a"), prefixes, and the order between kinds, such as a
  // string before a number.
  for (const Case& c : {Case{1, 1.5, -1}, Case{2, 1.5, 1}, Case{1, 1.0, 0}, Case{"B", "a", -1}, Case{"ab", "abc", -1},
                        Case{false, true, -1}, Case{1.0e308, nan, -1}, Case{int64_t{9007199254740993}, 9007199254740992.0, 1},
                        Case{"z", 1, -1}, Case{core::RuntimeList{1}, "a", -1}, Case{3, RuntimeValue(), -1}}) {
    EXPECT_EQ(compare_sort_key(c.a, c.b, false), c.ascending);
    // DESC reverses every order except that Null stays last.
    EXPECT_EQ(compare_sort_key(c.a, c.b, true), c.b.is_null() ? -1 : -c.ascending);
  }
}

TEST(SortKeys, ListsCompareItemByItemAndTheFirstUnequalItemDecides) {
  std::vector<plan::SortItem> items(2);
  items[1].descending = true;
  // The first items tie, so the second decides; it is descending, which puts 5 before 4.
  EXPECT_LT(compare_sort_keys({1, 5}, {1, 4}, items), 0);
  // The first item already differs, so 5 against 9 is never considered.
  EXPECT_GT(compare_sort_keys({2, 5}, {1, 9}, items), 0);
  // Integer 1 and float 1.0 tie, so the lists are equal across kinds.
  EXPECT_EQ(compare_sort_keys({1, "x"}, {1.0, "x"}, items), 0);
}

// The table compares typed columns its own way (integers, floats, ranked
// strings); every pair of rows must still compare as their key lists do.
TEST(SortKeyTable, ComparesEveryPairAsTheKeyListsDo) {
  const auto mixed = mixed_values();
  const double nan = std::nan("");
  // The pools are chosen to reach each column form: integers too wide to share a lead, floats,
  // strings with an embedded zero byte, nulls alone, narrow integers, and mixed kinds that stay
  // untyped.
  const std::vector<std::vector<RuntimeValue>> pools = {
      {RuntimeValue(), 3, -1, 0, int64_t{9007199254740993}, std::numeric_limits<int64_t>::min()},
      {RuntimeValue(), 1.5, -0.0, 0.0, nan, -std::numeric_limits<double>::infinity()},
      {RuntimeValue(), "", "a", "ab", "B", "\xc3\xa9", std::string("a\0", 2)},
      {RuntimeValue()},
      {RuntimeValue(), -2, 0, 1, 7},  // narrow: packs beside another column
      mixed,
  };
  // The fixed seed makes each run draw the same rows and directions, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& first : pools) {
    for (const auto& second : pools) {
      std::vector<plan::SortItem> items(2);
      items[0].descending = rng() % 2 == 0;
      items[1].descending = rng() % 2 == 0;
      std::vector<std::vector<RuntimeValue>> rows;
      // Drawing 40 rows from small pools makes repeated keys common, which exercises ties and the
      // second column.
      for (int r = 0; r < 40; ++r) rows.push_back({first[rng() % first.size()], second[rng() % second.size()]});
      SortKeyTable table(items, rows.size());
      // Each row is copied on purpose: append_row moves the keys out, and `rows` is still needed
      // as the reference.
      for (auto row : rows) table.append_row(row);
      ASSERT_FALSE(table.seal());
      ASSERT_EQ(table.rows(), rows.size());
      for (size_t a = 0; a < rows.size(); ++a) {
        for (size_t b = 0; b < rows.size(); ++b) {
          ASSERT_EQ(table.compare(a, b), compare_sort_keys(rows[a], rows[b], items)) << a << " " << b;
          // The lead, where it decides, decides alike.
          const int whole = compare_sort_keys(rows[a], rows[b], items);
          // The three branches follow the order in which a sort may use a lead: the null flag
          // first, then the lead, and equal leads count as equal rows only when the lead is the
          // whole key.
          if (table.lead_null(a) != table.lead_null(b)) {
            ASSERT_EQ(whole, table.lead_null(a) ? 1 : -1);
          } else if (table.lead(a) != table.lead(b)) {
            ASSERT_EQ(whole, table.lead(a) < table.lead(b) ? -1 : 1) << a << " " << b;
          } else if (table.lead_is_whole_key()) {
            ASSERT_EQ(whole, 0) << a << " " << b;
          }
        }
      }
    }
  }
}

// With one typed column no call to compare() should be needed to separate two rows, so equal leads
// must mean equal keys in both directions.
TEST(SortKeyTable, LeadsOfOneIntegerOrFloatColumnAreTheWholeKey) {
  const double nan = std::nan("");
  const std::vector<std::vector<RuntimeValue>> columns = {
      {3, RuntimeValue(), -1, 3, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0},
      {1.5, -0.0, 0.0, nan, -nan, RuntimeValue(), std::numeric_limits<double>::infinity(), -1.5,
       -std::numeric_limits<double>::infinity(), 1.5},
  };
  for (const auto& column : columns) {
    for (bool descending : {false, true}) {
      std::vector<plan::SortItem> items(1);
      items[0].descending = descending;
      SortKeyTable table(items, column.size());
      for (const RuntimeValue& value : column) {
        std::vector<RuntimeValue> row{value};
        table.append_row(row);
      }
      ASSERT_FALSE(table.seal());
      ASSERT_TRUE(table.lead_is_whole_key());
      for (size_t a = 0; a < column.size(); ++a) {
        for (size_t b = 0; b < column.size(); ++b) {
          // Nulls are left out because lead() alone does not tell them from values; lead_null
          // does.
          if (table.lead_null(a) || table.lead_null(b)) continue;
          const int by_lead = table.lead(a) < table.lead(b) ? -1 : (table.lead(b) < table.lead(a) ? 1 : 0);
          ASSERT_EQ(by_lead, compare_sort_key(column[a], column[b], descending)) << a << " " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkor::query
