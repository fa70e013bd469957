// The dicts of a whole-label scan against ValueConverter::node_record of
// each node's record: the same rows given as records and as kept columns
// must both convert to exactly the point-read dicts.
#include "python/node_scan_out.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/repr_test_support.h"

namespace velkor::python {
namespace {

using core::PropertyValue;
using testing::outcome;

// Depends on n alone, so both_forms can name the tombstone row with nth_id(3) although that row
// has no record to read an id from.
core::NodeId nth_id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  // The cast keeps the low eight bits: for n = 8 and i = 15 the sum 136 + 435 = 571 is stored as
  // 59.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n * 17 + i * 29);
  bytes[0] = n;  // ascending in n
  return core::NodeId(bytes);
}

// Rows of one table in id order; nullopt is a tombstone row.
std::vector<std::optional<storage::NodeRecord>> table_rows() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const core::PropertyMap every_kind = {
      {"b", PropertyValue(true)},
      {"by", PropertyValue(core::Bytes{{0, 255}})},
      {"d", PropertyValue(core::Date{-1})},
      {"dt", PropertyValue(core::DateTime{-1})},
      {"f", PropertyValue(-0.0)},
      {"i", PropertyValue(std::numeric_limits<int64_t>::min())},
      {"l", PropertyValue(core::PropertyList{PropertyValue("a"), PropertyValue(1), PropertyValue()})},
      {"m", PropertyValue(core::PropertyMap{{"z", PropertyValue()}, {"a", PropertyValue(2.5)}})},
      {"n", PropertyValue()},
      {"q", PropertyValue(core::VecI8{{-128, 0, 127}, 0.5f})},
      {"s", PropertyValue("\xc3\xa9\xe2\x98\x83 \"q\"\n")},
      {"v", PropertyValue(std::vector<float>{0.1f, -2.5f})},
  };
  // The lsn follows from n, so each live node has its own: node 4 gets 1004.
  auto node = [](uint8_t n, std::set<std::string> labels, core::PropertyMap properties, uint64_t schema_version) {
    return std::optional<storage::NodeRecord>(
        storage::NodeRecord{nth_id(n), std::move(labels), std::move(properties), 1000u + n, schema_version});
  };
  // The rows are uneven on purpose of the comparison: mix is an integer in node 1 and a text in
  // node 2, b is null in node 2 and absent in node 5, and node 5 has neither labels nor
  // properties. The last row has to stay live, because the failing-value test writes into
  // rows.back().
  return {
      node(1, {"K"}, {{"b", PropertyValue(false)}, {"f", PropertyValue(nan)}, {"i", PropertyValue(1)},
                      {"mix", PropertyValue(1)}, {"s", PropertyValue("")}}, 0),
      node(2, {"K", "J"}, {{"b", PropertyValue()}, {"f", PropertyValue(-inf)}, {"i", PropertyValue()},
                           {"mix", PropertyValue("one")}, {"s", PropertyValue(std::string(100, 'x'))}}, 0),
      std::nullopt,
      node(4, {"K"}, every_kind, 7),
      node(5, {}, {}, 0),
      node(6, {"A", "K"}, {{"f", PropertyValue(inf)}, {"nul", PropertyValue()}}, 7),
      node(7, {"K"}, {{"i", PropertyValue(std::numeric_limits<int64_t>::max())}}, 7),
      node(8, {"K", "J"}, {{"b", PropertyValue(true)}}, 0),
  };
}

// The rows once as records and once as kept columns.
struct BothForms {
  // records.nodes and live both point into records.owned, so its elements must keep their
  // addresses while it grows and for as long as either is used.
  storage::NodeScanRows records;
  storage::NodeScanRows columns;
  std::vector<const storage::NodeRecord*> live;
};

BothForms both_forms(const std::vector<std::optional<storage::NodeRecord>>& rows) {
  BothForms out;
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> lsns;
  for (const auto& row : rows) {
    // A tombstone has no record, so its id and lsn are supplied here; nth_id(3) fits the gap at
    // index 2 and keeps the ids ascending.
    ids.push_back(row ? row->id : nth_id(3));
    lsns.push_back(row ? row->lsn : 1);
  }
  auto columns = node_columns_of(ids, lsns, rows);
  for (size_t row = 0; row < rows.size(); ++row) {
    // Skipping the tombstone makes positions in live and row numbers in the columns differ: node 4
    // is live[2] but row 3 of the columns.
    if (!rows[row]) continue;
    const storage::NodeRecord& kept = out.records.owned.emplace_back(*rows[row]);
    out.live.push_back(&kept);
    out.records.nodes.push_back({&kept, nullptr, 0});
    out.columns.nodes.push_back({nullptr, columns.get(), static_cast<uint32_t>(row)});
  }
  // Handed over only after the loop, which still needs columns.get(); the move changes the owner
  // and leaves the pointers in nodes valid.
  out.columns.keep.push_back(std::move(columns));
  return out;
}

std::string scan_outcome(const storage::NodeScanRows& rows) {
  // Each call has its own converter, so one form cannot profit from anything converted for the
  // other.
  ValueConverter values;
  return outcome(NodeScanOut(values).list(rows));
}

TEST(NodeScanOutTest, RecordsAndColumnsGiveThePointReadDicts) {
  BothForms rows = both_forms(table_rows());
  std::string expected = outcome(ValueConverter().node_records(rows.live));
  // outcome turns a failure into text too, and two equal failures would compare equal; the prefix
  // proves that a list of dicts came out.
  ASSERT_EQ(expected.rfind("[{'id': '", 0), 0u) << expected;
  EXPECT_EQ(scan_outcome(rows.records), expected);
  EXPECT_EQ(scan_outcome(rows.columns), expected);
}

TEST(NodeScanOutTest, RecordsAndColumnsInterleaved) {
  BothForms rows = both_forms(table_rows());
  storage::NodeScanRows mixed;
  for (size_t i = 0; i < rows.live.size(); ++i) {
    // Even positions come from the records and odd ones from the columns: nodes 1, 4, 6 and 8
    // against 2, 5 and 7. mixed copies only the references, so rows must outlive it.
    mixed.nodes.push_back(i % 2 == 0 ? rows.records.nodes[i] : rows.columns.nodes[i]);
  }
  EXPECT_EQ(scan_outcome(mixed), outcome(ValueConverter().node_records(rows.live)));
}

TEST(NodeScanOutTest, EmptyScanIsAnEmptyList) { EXPECT_EQ(scan_outcome(storage::NodeScanRows()), "[]"); }

TEST(NodeScanOutTest, AValueWithoutPythonFormFailsTheWholeScan) {
  std::vector<std::optional<storage::NodeRecord>> rows = table_rows();
  // Day 2932896 is 9999-12-31, the last date Python can hold, so this is one day too far. It sits
  // in the last node, after six that convert, and the result must still be the error rather than a
  // shorter list.
  rows.back()->properties["late"] = PropertyValue(core::Date{2932897});
  const std::string error = "ValueError: date out of Python's range (years 1 to 9999): 2932897 days from 1970-01-01 "
                            "(year 10000)";
  BothForms forms = both_forms(rows);
  EXPECT_EQ(scan_outcome(forms.records), error);
  EXPECT_EQ(scan_outcome(forms.columns), error);
}

}  // namespace
}  // namespace velkor::python
