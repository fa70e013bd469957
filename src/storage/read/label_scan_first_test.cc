// scan_first_nodes against the whole scan: for every budget its answer is
// the whole scan's first records, over the memtable (committed and staged)
// and several tables of small row groups whose ids overlap, with
// tombstones, equal LSNs, several labels, projections and predicates.
#include <gtest/gtest.h>

#include <parquet/metadata.h>

#include "storage/read/read_test_support.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using Op = PropertyPredicate::Op;

class LabelScanFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.schema().labels["Person"] =
        core::LabelDef{"Person", {{"age", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    // Table A: ids 1..40 in groups of 4, age declared, name in the overflow.
    std::vector<NodeVersion> a;
    for (uint64_t n = 1; n <= 40; ++n) {
      std::vector<std::string> labels{"Person"};
      if (n % 5 == 0) labels = {"Robot"};
      if (n % 7 == 0) labels = {"Person", "Robot"};
      std::optional<core::PropertyMap> properties;
      if (n % 9 != 0) properties = props({{"age", static_cast<int64_t>(n)}, {"name", "a" + std::to_string(n)}});
      a.push_back(NodeVersion{nid(n), 10, labels, properties});
    }
    add_table("Person", a, 4);
    // Table B: every third id up to 60, newer (LSN 20) or older (LSN 5)
    // than table A, some moving a node to another label or deleting it.
    std::vector<NodeVersion> b;
    for (uint64_t n = 3; n <= 60; n += 3) {
      std::optional<core::PropertyMap> properties;
      if (n % 11 != 0) properties = props({{"age", static_cast<int64_t>(100 + n)}, {"b", true}});
      b.push_back(NodeVersion{nid(n), n % 2 == 0 ? 20u : 5u, {n % 4 == 0 ? "Robot" : "Person"}, properties});
    }
    add_table("Robot", b, 3);
    // Table C: the LSN of table A for the same ids; the earlier table wins.
    std::vector<NodeVersion> c;
    for (uint64_t n = 10; n <= 14; ++n) {
      c.push_back(NodeVersion{nid(n), 10, {"Person"}, props({{"age", static_cast<int64_t>(500 + n)}})});
    }
    add_table("Person", c, 2);
    // The memtable: an update, a deletion, a tie with both tables (the
    // memtable wins), new nodes below and beyond the tables' ids.
    fx_.put_node(NodeVersion{nid(2), 30, {"Person"}, props({{"age", 1000}})});
    fx_.put_node(NodeVersion{nid(4), 30, {"Person"}, std::nullopt});
    fx_.put_node(NodeVersion{nid(12), 10, {"Robot"}, props({{"age", 12}})});
    for (uint64_t n = 41; n <= 45; ++n) fx_.put_node(NodeVersion{nid(n), 30, {"Person"}, props({{"m", true}})});
    fx_.put_node(NodeVersion{nid(70), 1, {"Person"}, props({})});
    // Staged writes, seen only by staged snapshots.
    fx_.stage_node(NodeVersion{nid(5), 40, {"Person"}, props({{"age", 55}})});
    fx_.stage_node(NodeVersion{nid(41), 40, {"Person"}, std::nullopt});
    fx_.stage_node(NodeVersion{nid(80), 40, {"Robot"}, props({})});
  }

  // A node table of `label` (rows in id order) cut into row groups of
  // `group_rows` rows, listed after the others.
  void add_table(const std::string& label, const std::vector<NodeVersion>& rows, size_t group_rows) {
    std::vector<std::string> texts;
    for (const NodeVersion& v : rows) texts.push_back(v.properties ? fx_.node_json(v.labels, *v.properties) : "");
    std::vector<NodeSstRecord> input;
    for (size_t i = 0; i < rows.size(); ++i) {
      input.push_back(NodeSstRecord{rows[i].id.bytes(), rows[i].lsn,
                                    rows[i].properties ? std::optional<std::string_view>(texts[i]) : std::nullopt});
    }
    auto writer = NodeSstStreamWriter::open(label_def_or_empty(fx_.schema(), label), input.size()).value();
    for (size_t at = 0; at < input.size(); at += group_rows) {
      ASSERT_TRUE(writer.write(std::span(input).subspan(at, std::min(group_rows, input.size() - at))).ok());
    }
    EncodedNodeSst encoded = writer.finish().value();
    SstDescriptor d = testing::describe_node_table(encoded);
    d.scope = label;
    ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {d.path}), *encoded.bytes).ok());
    fx_.manifest().ssts.push_back(d);
    ++fx_.manifest().version;
  }

  struct Ask {
    std::optional<std::string> label;
    Projection projection;
    std::vector<PropertyPredicate> predicates;
  };

  static StorageResult<std::vector<NodeRecord>> whole(const Snapshot& snap, const Ask& ask) {
    return ask.label ? snap.scan_label_nodes(*ask.label, ask.projection, ask.predicates)
                     : snap.scan_all_nodes(ask.projection, ask.predicates);
  }
  static StorageResult<std::vector<NodeRecord>> first(const Snapshot& snap, const Ask& ask, size_t limit) {
    std::optional<std::string_view> label;
    if (ask.label) label = *ask.label;
    return snap.scan_first_nodes(label, ask.projection, ask.predicates, limit);
  }

  testing::ReadFixture fx_;
};

TEST_F(LabelScanFirstTest, EveryBudgetGivesTheWholeScansFirstRecords) {
  const std::vector<PropertyPredicate> adults{PropertyPredicate::compare(Op::kGe, "age", PredicateScalar::int64(20))};
  std::vector<Ask> asks;
  for (std::optional<std::string> label : {std::optional<std::string>("Person"), std::optional<std::string>("Robot"),
                                           std::optional<std::string>()}) {
    for (const Projection& projection : {Projection(), Projection(std::vector<std::string>{"age"})}) {
      for (const auto& predicates : {std::vector<PropertyPredicate>{}, adults}) {
        asks.push_back(Ask{label, projection, predicates});
      }
    }
  }
  for (bool staged : {false, true}) {
    for (const Ask& ask : asks) {
      const std::string where = std::string(staged ? "staged " : "") + ask.label.value_or("(any)") +
                                (ask.projection ? " age only" : "") + (ask.predicates.empty() ? "" : " age >= 20");
      // A fresh cache streams row groups from tables held whole or read by
      // ranges; after a whole scan the rows it kept decoded answer.
      SessionCaches caches = testing::all_caches();
      // Kept across the budgets: later scans start from the row groups'
      // first rows that earlier ones kept.
      SessionCaches heads = testing::all_caches();
      const std::vector<NodeRecord> all = whole(*fx_.snapshot(testing::all_caches(), staged), ask).value();
      ASSERT_GT(all.size(), 3u) << where;
      for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, all.size(), size_t{1000}}) {
        const std::vector<NodeRecord> expected(all.begin(), all.begin() + std::min(limit, all.size()));
        EXPECT_EQ(first(*fx_.snapshot(testing::all_caches(), staged), ask, limit).value(), expected)
            << where << " limit " << limit;
        EXPECT_EQ(first(*fx_.snapshot(heads, staged), ask, limit).value(), expected)
            << where << " limit " << limit << " from kept first rows";
        EXPECT_EQ(heads.sst_cache->group_heads().usage_bytes() > 0, limit > 0) << where << " limit " << limit;
        for (bool small_reads_cheap : {false, true}) {
          fx_.store()->set_small_reads_cheap(small_reads_cheap);
          auto by_ranges = fx_.snapshot(testing::all_caches(), staged);
          by_ranges->TEST_set_ranged_read_threshold(0);
          EXPECT_EQ(first(*by_ranges, ask, limit).value(), expected)
              << where << " limit " << limit << " by ranges" << (small_reads_cheap ? " in pieces" : "");
        }
        auto snap = fx_.snapshot(caches, staged);
        (void)whole(*snap, ask);
        EXPECT_EQ(first(*snap, ask, limit).value(), expected) << where << " limit " << limit << " after a whole scan";
      }
    }
  }
  // Without a byte cache the whole scan answers.
  const Ask any{std::nullopt, std::nullopt, {}};
  auto all = whole(*fx_.snapshot(SessionCaches{}), any).value();
  all.resize(5, NodeRecord{});
  EXPECT_EQ(first(*fx_.snapshot(SessionCaches{}), any, 5).value(), all);
}

// A damaged page in a row group past the first records does not fail a
// scan that stops before it; one that reaches it gives the whole scan's
// error.
TEST_F(LabelScanFirstTest, ReadsNoRowGroupPastTheFirstRecords) {
  const SstDescriptor& table = fx_.manifest().ssts[0];
  const ObjectPath path = object_path(fx_.ns().location, {table.path});
  std::string bytes = fx_.store()->get(path, GetOptions{}).value().bytes;
  auto metadata = node_table_metadata(table.path, make_shared_bytes(std::string(bytes))).value();
  auto chunk = metadata->RowGroup(metadata->num_row_groups() - 1)->ColumnChunk(0);  // node_id of ids 37..40
  bytes[static_cast<size_t>(chunk->data_page_offset() + chunk->total_compressed_size() - 1)] ^= 0x5A;
  ASSERT_TRUE(fx_.store()->put(path, bytes).ok());

  for (auto [ranged_from, small_reads_cheap] : {std::pair{kRangedReadThreshold, false}, std::pair{uint64_t{0}, false},
                                                std::pair{uint64_t{0}, true}}) {
    fx_.store()->set_small_reads_cheap(small_reads_cheap);
    auto snap = fx_.snapshot(testing::all_caches());
    snap->TEST_set_ranged_read_threshold(ranged_from);
    const Ask person{"Person", std::nullopt, {}};
    EXPECT_EQ(first(*snap, person, 1).value().at(0).id, nid(1));
    EXPECT_EQ(first(*snap, person, 8).value().size(), 8u);
    auto all = snap->scan_label_nodes("Person", std::nullopt, {});
    ASSERT_FALSE(all.ok());
    auto past = first(*snap, person, 1000);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message(), all.error().message());
  }
}

TEST_F(LabelScanFirstTest, ARowThatDoesNotDecodeGivesTheWholeScansError) {
  fx_.memtable().insert(MemKey::node(nid(1)), 50, MemValue::put(make_record_bytes("not a record")));
  auto snap = fx_.snapshot(testing::all_caches());
  auto all = snap->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_FALSE(all.ok());
  auto some = snap->scan_first_nodes("Person", std::nullopt, {}, 1);
  ASSERT_FALSE(some.ok());
  EXPECT_EQ(some.error().message(), all.error().message());
}

}  // namespace
}  // namespace velkor::storage
