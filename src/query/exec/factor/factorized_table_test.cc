/*
 * Checks that rows survive the trip into the tree and back: tables are built, sometimes extended
 * by pushed nodes or a new leaf list, and compared with the expected rows through flatten. Literal
 * node indexes in the tests rely on the root being node 0 and rows following in order.
 */
#include "query/exec/factor/factorized_table.h"

#include <gtest/gtest.h>

namespace velkor::query {
namespace {

Row row(std::initializer_list<std::pair<const std::string, core::RuntimeValue>> entries) {
  return Row(entries);
}

TEST(FactorizedTable, UnitAndEmptyAndEmptyRow) {
  EXPECT_EQ(FactorizedTable::flatten(FactorizedTable::unit()), std::vector<Row>{Row{}});
  EXPECT_TRUE(FactorizedTable::flatten(FactorizedTable::from_rows({})).empty());
  std::vector<Row> one_empty{Row{}};
  auto table = FactorizedTable::from_rows(one_empty);
  // The root plus one child without bindings: an empty row still gets a node and is not dropped.
  EXPECT_EQ(table.nodes.size(), 2u);
  EXPECT_EQ(FactorizedTable::flatten(table), one_empty);
}

TEST(FactorizedTable, FromRowsKeepsRowOrderAndPushRootChildTakesNextIndex) {
  std::vector<Row> rows{row({{"a", 1}, {"b", "x"}}), row({{"a", 2}})};
  auto table = FactorizedTable::from_rows(rows);
  EXPECT_EQ(table.leaves, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(FactorizedTable::flatten(table), rows);
  uint32_t extra = table.push_root_child({Binding{make_binding_name("a"), 3}});
  EXPECT_EQ(extra, 3u);
  EXPECT_EQ(table.row_count(), 2u) << "a pushed node is a row only once it is a leaf";
  table.leaves.push_back(extra);
  EXPECT_EQ(FactorizedTable::flatten(table).back(), row({{"a", 3}}));
}

TEST(FactorizedTable, DeepestBindingWinsAndSiblingsShareTheirPrefix) {
  auto table = FactorizedTable::from_rows({row({{"x", 1}, {"y", 10}})});
  auto name = make_binding_name("x");
  uint32_t child = table.push_child(1, {Binding{name, 2}});
  uint32_t sibling = table.push_child(1, {Binding{make_binding_name("z"), 5}});
  uint32_t grandchild = table.push_child(child, {Binding{make_binding_name("z"), 7}});
  // Node 1 is the parent of nodes 2 and 3 yet may be a leaf too, and the list order, not the index
  // order, sets the row order.
  table.leaves = {grandchild, sibling, 1};
  auto rows = FactorizedTable::flatten(table);
  // The chain is 4, 2, 1, 0: z is 7, then x is 2, and node 1 adds only y because x is already set.
  EXPECT_EQ(rows[0], row({{"x", 2}, {"y", 10}, {"z", 7}}));
  EXPECT_EQ(rows[1], row({{"x", 1}, {"y", 10}, {"z", 5}}));
  EXPECT_EQ(rows[2], row({{"x", 1}, {"y", 10}}));
  EXPECT_EQ(*FactorizedTable::find_binding(table.nodes, grandchild, "x"), core::RuntimeValue(2));
  EXPECT_EQ(FactorizedTable::find_binding(table.nodes, sibling, "w"), nullptr);
  table.leaves.clear();
  EXPECT_TRUE(FactorizedTable::flatten(table).empty());
}

}  // namespace
}  // namespace velkor::query
