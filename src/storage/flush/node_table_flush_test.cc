/*
 * Checks which side-cars and descriptor statistics a flushed node table gets from a few
 * hand-written rows. Each test passes rows, and optionally listed properties and label
 * definitions, to the fixture, which encodes them as JSON, writes the Parquet table and hands the
 * same records to the one-call flush_node_sst. The tests then read the returned package directly,
 * by position in its side-car and statistics lists, so they also pin the order of both.
 */
#include "storage/flush/node_table_flush.h"

#include <gtest/gtest.h>


#include "core/write_record.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

// `id` becomes the leading byte of the node id and also the row's lsn, so a test must list its
// rows with ascending `id` to meet the gather's order rule.
struct Row {
  uint8_t id;
  std::optional<core::NodeWriteRecord> record;  // absent: a tombstone
};

class NodeTableFlushTest : public ::testing::Test {
 protected:
  NamespaceStore ns_{InMemoryStore::create(), NamespaceLocation{"", "acme"}};

  FlushTable flush(const std::vector<Row>& rows, const std::vector<core::PropertyDefRepr>& properties = {},
                   const std::map<std::string, core::LabelDef>& labels = {}) {
    std::vector<std::string> json;
    // The records refer to the strings held here. Growth would move the strings and leave earlier
    // records dangling, so room for every row is taken first.
    json.reserve(rows.size());
    std::vector<NodeSstRecord> records;
    for (const Row& r : rows) {
      NodeSstRecord record;
      record.id[0] = r.id;
      record.lsn = r.id;
      if (r.record) {
        json.push_back(core::encode_node_json(*r.record).value());
        record.record = json.back();
      }
      records.push_back(record);
    }
    auto written = write_node_sst(core::LabelDef{}, records);
    EXPECT_TRUE(written.ok());
    // A name's position is its label id: "A" is 0 and "B" is 1. Tests use these numbers in their
    // rows, and any higher id has no name.
    core::NameInterner dict = core::NameInterner::name_positions({"A", "B"});
    auto package = flush_node_sst(ns_, properties, records, std::move(written).value(), labels, dict);
    EXPECT_TRUE(package.ok()) << package.error().message();
    return std::move(package).value();
  }

  static core::NodeWriteRecord node(std::vector<uint32_t> labels, core::PropertyMap props) {
    return core::NodeWriteRecord{std::move(props), 1, std::move(labels)};
  }
};

// Tombstones carry no labels or properties, so even the label index and typed columns, which live
// rows get without any listed property, are absent here.
TEST_F(NodeTableFlushTest, AllTombstonesGiveATableWithoutSidecars) {
  FlushTable p = flush({{1, std::nullopt}, {2, std::nullopt}});
  EXPECT_TRUE(p.sidecars.empty());
  EXPECT_FALSE(p.sst.descriptor.label_index.has_value());
  EXPECT_TRUE(p.sst.descriptor.per_label_property_stats.empty());
  EXPECT_EQ(std::get<NodesStats>(p.sst.descriptor.kind_specific).tombstone_count, 2u);
  EXPECT_FALSE(p.bloom.has_value());  // a small table has no Bloom side-car
  std::string id = core::format_node_id(p.sst.descriptor.id);
  // The descriptor's path is relative to the namespace, while the object path starts with the
  // namespace name.
  EXPECT_EQ(p.sst.descriptor.path, "sst/level0/" + id + "-nodes.parquet");
  EXPECT_EQ(p.sst.object_path.text(), "acme/sst/level0/" + id + "-nodes.parquet");
}

TEST_F(NodeTableFlushTest, LabelsCountPerEntryAndListNodesOnce) {
  FlushTable p = flush({{1, node({0, 1}, {{"p", 1}})}, {2, node({0, 0}, {{"p", 2}})}});
  ASSERT_TRUE(p.sst.descriptor.label_index.has_value());
  // Node 2 repeats label 0 but is posted under it once: label 0 lists nodes 1 and 2, label 1 lists
  // node 1, which makes the three postings checked below.
  EXPECT_EQ(p.sst.descriptor.label_index->per_label_counts,
            (std::vector<std::pair<uint32_t, uint64_t>>{{0, 2}, {1, 1}}));
  EXPECT_EQ(p.sst.descriptor.label_index->posting_count, 3u);
  const auto& stats = p.sst.descriptor.per_label_property_stats;
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].label_id, 0u);
  EXPECT_EQ(stats[0].null_count, 0u);  // label 0 counted 3 times, 3 values
  EXPECT_EQ(stats[0].min->integer, 1);
  EXPECT_EQ(stats[0].max->integer, 2);
  EXPECT_EQ(stats[1].label_id, 1u);
  const std::string id = core::format_node_id(p.sst.descriptor.id);
  // No property is listed, so there are no property indexes or seek directories, only the label
  // index and the typed columns.
  ASSERT_EQ(p.sidecars.size(), 2u);
  EXPECT_EQ(p.sidecars[0].path.text(), "acme/sst/level0/" + id + "-nodes.labelidx.bin");
  EXPECT_EQ(p.sidecars[1].path.text(), "acme/sst/level0/" + id + "-nodes.typedcols.bin");
}

TEST_F(NodeTableFlushTest, MinAndMaxFollowTheComparisonRuleAcrossKinds) {
  struct Case {
    core::PropertyValue first, second;
    core::PropertyValue min, max;
  };
  // Values of different kinds do not compare: the later one replaces the
  // minimum and never the maximum. (A NaN cannot reach a record: its JSON
  // form is null.)
  std::vector<Case> cases = {
      {int64_t{5}, "t", "t", int64_t{5}},
      {"t", int64_t{5}, int64_t{5}, "t"},
      {2.5, 1.0, 1.0, 2.5},
  };
  for (const Case& c : cases) {
    FlushTable p = flush({{1, node({0}, {{"p", c.first}})}, {2, node({0}, {{"p", c.second}})}});
    const PerLabelPropertyStat& s = p.sst.descriptor.per_label_property_stats.at(0);
    // The type is part of the text, so an integer 5 ("5:0.000000") cannot pass for a float 5.0
    // ("0:5.000000").
    auto render = [](const std::optional<StatScalar>& v) {
      if (!v) return std::string("none");
      return std::to_string(static_cast<int>(v->type)) + ":" + std::to_string(v->integer) + ":" +
             std::to_string(v->real) + ":" + v->text;
    };
    auto scalar = [](const core::PropertyValue& v) {
      StatScalar out;
      if (auto i = v.get_if<int64_t>()) out = StatScalar{StatScalar::Type::kInt64, false, *i, 0, "", {}};
      if (auto d = v.get_if<double>()) out = StatScalar{StatScalar::Type::kFloat64, false, 0, *d, "", {}};
      if (auto t = v.get_if<std::string>()) out = StatScalar{StatScalar::Type::kUtf8, false, 0, 0, *t, {}};
      return std::optional<StatScalar>(out);
    };
    EXPECT_EQ(render(s.min), render(scalar(c.min)));
    EXPECT_EQ(render(s.max), render(scalar(c.max)));
  }
}

TEST_F(NodeTableFlushTest, DeclaredPropertiesAndIndexesFollowTheSchema) {
  // The definition is matched to label id 0 through the name "A" in the dictionary.
  std::map<std::string, core::LabelDef> labels = {
      {"A", core::LabelDef{"A", {{"p", core::DataType::of(core::DataType::Kind::kInt64)},
                                 {"q", core::DataType::of(core::DataType::Kind::kUtf8)}}}}};
  std::vector<core::PropertyDefRepr> indexed = {
      {"n", core::DataType::of(core::DataType::Kind::kInt64), true, false, true},
      {"q", core::DataType::of(core::DataType::Kind::kUtf8), true, true, true}};
  FlushTable p = flush({{1, node({0}, {{"p", 7}, {"n", 1}, {"q", "x"}})},
                        {2, node({0}, {{"q", "x"}, {"l", core::PropertyList{int64_t{1}}}})},
                        {3, node({0, 5}, {{"q", core::PropertyValue()}})}},
                       indexed, labels);
  const auto& stats = p.sst.descriptor.per_label_property_stats;
  std::vector<std::string> keys;
  for (const auto& s : stats) keys.push_back(std::to_string(s.label_id) + "/" + s.property);
  // Label 5 has no dictionary entry: only what its nodes hold (nothing
  // statistics take); lists and nulls count as absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"0/n", "0/p", "0/q"}));
  // Three nodes carry label 0 and only node 1 holds `p`, so 3 - 1 = 2. For `q`, nodes 1 and 2 hold
  // text and node 3 an explicit null, so 3 - 2 = 1.
  EXPECT_EQ(stats[1].null_count, 2u);
  EXPECT_EQ(stats[2].null_count, 1u);
  ASSERT_EQ(p.sst.descriptor.unique_property_indices.size(), 1u);  // only text values are indexed
  EXPECT_EQ(p.sst.descriptor.unique_property_indices[0].property, "q");
  // Nodes 1 and 2 both hold "x": a repeated value takes one entry and does not fail the flush.
  EXPECT_EQ(p.sst.descriptor.unique_property_indices[0].entry_count, 1u);
  ASSERT_EQ(p.sst.descriptor.equality_property_indices.size(), 1u);
  EXPECT_EQ(p.sst.descriptor.equality_property_indices[0].property, "q");
  std::string id = core::format_node_id(p.sst.descriptor.id);
  // Unique index, equality index, two seek directories, label index, typed columns. The label
  // index, at position 4, is the one whose path is not checked below.
  ASSERT_EQ(p.sidecars.size(), 6u);
  EXPECT_EQ(p.sidecars[0].path.text(), "acme/sst/level0/" + id + "-nodes-.idx_q.bin");
  EXPECT_EQ(p.sidecars[1].path.text(), "acme/sst/level0/" + id + "-nodes-.eqidx_q.bin");
  // Every indexed property gets a seek directory, listed nowhere, the
  // integer-valued `n` too.
  EXPECT_EQ(p.sidecars[2].path.text(), "acme/sst/level0/" + id + "-nodes-.eqdir_n.bin");
  EXPECT_EQ(p.sidecars[3].path.text(), "acme/sst/level0/" + id + "-nodes-.eqdir_q.bin");
  // The typed columns come last, named after the table and listed nowhere.
  EXPECT_EQ(p.sidecars[5].path.text(), "acme/sst/level0/" + id + "-nodes.typedcols.bin");
}

}  // namespace
}  // namespace velkor::storage
