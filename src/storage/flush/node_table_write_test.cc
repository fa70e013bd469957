#include "storage/flush/node_table_write.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "core/write_record.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/equality_seek_index.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

// Two and a bit row groups of nodes with labels, properties of several
// kinds and some tombstones, ids ascending; `json` holds the records.
std::vector<NodeSstRecord> sample_rows(std::vector<std::string>& json) {
  constexpr uint32_t kRows = 2 * static_cast<uint32_t>(kNodeRowGroupRows) + 5000;
  json.reserve(kRows);
  std::vector<NodeSstRecord> rows;
  rows.reserve(kRows);
  for (uint32_t n = 0; n < kRows; ++n) {
    NodeSstRecord row;
    for (int i = 0; i < 4; ++i) row.id[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    row.id[15] = static_cast<uint8_t>(n * 7);
    row.lsn = 1000 + n % 977;
    if (n % 17 != 5) {
      core::PropertyMap properties{{"name", "node-" + std::to_string(n * 2654435761u % 100003)},
                                   {"age", static_cast<int64_t>(n % 90)}};
      if (n % 3 == 0) properties.emplace("score", n * 0.25);
      if (n % 11 == 0) properties.emplace("flag", n % 2 == 0);
      std::vector<uint32_t> labels{n % 4};
      if (n % 5 == 0) labels.push_back(7);
      json.push_back(core::encode_node_json(core::NodeWriteRecord{std::move(properties), 1, std::move(labels)}).value());
      row.record = json.back();
    }
    rows.push_back(row);
  }
  return rows;
}

struct Written {
  std::string table;
  std::vector<std::string> sidecars;
  std::vector<PerLabelPropertyStat> stats;
};

// `expected`: the row count the gather is told (0: none), a hint only.
Written write_with(std::span<const NodeSstRecord> rows, size_t helpers, size_t expected = 0) {
  NodeTableGather gather({core::PropertyDefRepr{"name", core::DataType::of(core::DataType::Kind::kUtf8), false,
                                                true, true}});
  if (expected != 0) gather.expect_rows(expected);
  auto written = write_node_table(rows, gather, helpers);
  EXPECT_TRUE(written.ok()) << written.error().message();
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  auto package = flush_node_sst(ns, std::move(gather), std::move(written).value(), {},
                                core::NameInterner::name_positions({"A", "B", "C", "D"}));
  EXPECT_TRUE(package.ok()) << package.error().message();
  Written out;
  out.table = *package->sst.table_bytes;
  for (const SstObject& sidecar : package->sidecars) {
    std::string bytes = *sidecar.bytes;
    // A seek directory's trailer names its table, whose id each flush
    // draws anew: it is checked here, and the rest compared.
    if (sidecar.path.text().find(".eqdir_name.") != std::string::npos) {
      EXPECT_TRUE(parse_seek_trailer(bytes, bytes.size(), seek_binding_of(package->sst.descriptor, "name")));
      bytes.resize(bytes.size() - kSeekTrailerBytes);
    }
    out.sidecars.push_back(std::move(bytes));
  }
  out.stats = package->sst.descriptor.per_label_property_stats;
  return out;
}

// The node table and its side-cars depend on the rows alone, however many
// threads make the row groups: the bytes equal those of the one-call
// writer, pinned here by size and digest.
TEST(NodeTableWriteTest, BytesDependOnlyOnTheRows) {
  std::vector<std::string> json;
  const std::vector<NodeSstRecord> rows = sample_rows(json);
  auto whole = write_node_sst(core::LabelDef{}, rows);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->bytes->size(), 3054089u);
  EXPECT_EQ(xxh3_64(*whole->bytes), 12837188464003817756ull);
  const Written alone = write_with(rows, 0);
  EXPECT_TRUE(alone.table == *whole->bytes);
  EXPECT_EQ(alone.sidecars.size(), 5u);  // unique, equality and seek on name, label index, typed columns
  // Told the row count (or a wrong one), the gather sizes its lists ahead:
  // the same bytes.
  const size_t n = rows.size();
  for (auto [helpers, expected] : std::vector<std::pair<size_t, size_t>>{{1, 0}, {8, 0}, {0, n}, {3, n}, {3, n / 3}, {3, 4 * n}}) {
    const Written spread = write_with(rows, helpers, expected);
    EXPECT_TRUE(spread.table == alone.table) << helpers << " " << expected;
    EXPECT_TRUE(spread.sidecars == alone.sidecars) << helpers << " " << expected;
    EXPECT_TRUE(spread.stats == alone.stats) << helpers << " " << expected;
  }
}

// An undecodable record fails the table with the first bad row's node, as
// one thread going row by row would find it.
TEST(NodeTableWriteTest, FirstUndecodableRowFailsTheTable) {
  std::vector<std::string> json;
  std::vector<NodeSstRecord> rows = sample_rows(json);
  const std::string bad = "{not json";
  rows[200000].record = bad;
  rows[150001].record = bad;
  for (size_t helpers : {0u, 3u}) {
    NodeTableGather gather({});
    auto written = write_node_table(rows, gather, helpers);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message().find(core::format_node_id(core::NodeId::from_bytes(rows[150001].id.data()))),
              std::string::npos)
        << written.error().message();
  }
}

// Per-label statistics gathered piece by piece on several threads are
// those of one fold over every row in order (the one-call gather), also
// where a property's kinds change between pieces, a float is NaN or a
// text is too long to bound; a property of one kind gets its true bounds.
TEST(NodeTableWriteTest, StatisticsAsOneFoldOverTheRows) {
  constexpr uint32_t kRows = 5 * static_cast<uint32_t>(kNodeWriteBatchRows) + 77;
  std::vector<std::string> json;
  json.reserve(kRows);
  std::vector<NodeSstRecord> rows;
  for (uint32_t n = 0; n < kRows; ++n) {
    NodeSstRecord row;
    for (int i = 0; i < 4; ++i) row.id[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    row.lsn = 1 + n;
    const uint32_t piece = n / static_cast<uint32_t>(kNodeWriteBatchRows);
    core::PropertyMap properties{{"age", static_cast<int64_t>((n * 7919) % 1000) - 500}};
    if (piece == 0) properties.emplace("mixed", static_cast<int64_t>(n % 50));
    // Floats after a text start their fold afresh: pieces 3 and 4 hold
    // none as small as piece 2's, and a NaN compares equal to anything.
    const bool text = piece == 1 || (piece == 3 && n % kNodeWriteBatchRows == 4000);
    if (text) properties.emplace("mixed", "t" + std::to_string(n % 70));
    if (piece >= 2 && !text) {
      properties.emplace("mixed", piece == 4 && n % 1000 == 3 ? std::nan("") : (n % 300) * 0.5 - (piece == 2 ? 20 : 0));
    }
    if (piece == 2 && n % 1000 == 9) properties.emplace("long", std::string(300, 'x'));
    if (piece != 2) properties.emplace("long", "s" + std::to_string(n % 10));
    std::vector<uint32_t> labels{n % 2};
    json.push_back(core::encode_node_json(core::NodeWriteRecord{std::move(properties), 1, std::move(labels)}).value());
    row.record = json.back();
    rows.push_back(row);
  }
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  const core::NameInterner dict = core::NameInterner::name_positions({"A", "B"});
  auto one_fold = flush_node_sst(ns, {}, rows, write_node_sst(core::LabelDef{}, rows).value(), {}, dict);
  ASSERT_TRUE(one_fold.ok()) << one_fold.error().message();
  const std::vector<PerLabelPropertyStat>& expected = one_fold->sst.descriptor.per_label_property_stats;
  ASSERT_EQ(expected.size(), 6u);
  for (size_t helpers : {0u, 3u}) {
    NodeTableGather gather({});
    auto written = write_node_table(rows, gather, helpers);
    ASSERT_TRUE(written.ok()) << written.error().message();
    auto package = flush_node_sst(ns, std::move(gather), std::move(written).value(), {}, dict);
    ASSERT_TRUE(package.ok()) << package.error().message();
    EXPECT_TRUE(package->sst.descriptor.per_label_property_stats == expected) << helpers;
  }
  // "age" on label 0 (even n): the bounds a plain pass finds.
  int64_t low = INT64_MAX, high = INT64_MIN;
  for (uint32_t n = 0; n < kRows; n += 2) {
    low = std::min<int64_t>(low, static_cast<int64_t>((n * 7919) % 1000) - 500);
    high = std::max<int64_t>(high, static_cast<int64_t>((n * 7919) % 1000) - 500);
  }
  const PerLabelPropertyStat& age = expected[0];
  ASSERT_EQ(age.property, "age");
  ASSERT_EQ(age.label_id, 0u);
  EXPECT_EQ(age.min->integer, low);
  EXPECT_EQ(age.max->integer, high);
  EXPECT_EQ(age.null_count, 0u);
}

}  // namespace
}  // namespace velkor::storage
