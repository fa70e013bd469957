// label_nodes_in_place against a plain model: the live nodes of the labels
// as the one node table lists them when nothing else can change them, and
// no answer (the caller then scans) when the memtable, the staged writes, a
// second table, a tombstone row or rows of other labels could. A table
// whose descriptor says every row is live and of one label gives its ids
// from its typed side-car, and from its rows when the side-car cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

class LabelNodesInPlaceTest : public ::testing::Test {
 protected:
  // Nodes 1..n, each carrying `labels`, every fifth id skipped.
  std::vector<NodeVersion> persons(uint64_t n, std::vector<std::string> labels = {"Person"}) {
    std::vector<NodeVersion> out;
    for (uint64_t i = 1; i <= n; ++i) {
      if (i % 5 != 0) out.push_back(NodeVersion{nid(i), 10, labels, props({{"i", static_cast<int64_t>(i)}})});
    }
    return out;
  }

  static std::vector<core::NodeId> ids_of(const std::vector<NodeVersion>& rows) {
    std::vector<core::NodeId> out;
    for (const NodeVersion& v : rows) out.push_back(v.id);
    return out;
  }

  // The answer, or none: nodes as a list of ids.
  std::optional<std::vector<core::NodeId>> in_place(std::vector<std::string> labels, bool staged = false) {
    auto snap = fx_.snapshot(caches_, staged);
    auto got = label_nodes_in_place(*snap, labels);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok() || !got.value()) return std::nullopt;
    return std::vector<core::NodeId>(got.value()->ids.begin(), got.value()->ids.end());
  }

  testing::ReadFixture fx_;
  SessionCaches caches_ = testing::all_caches();
};

TEST_F(LabelNodesInPlaceTest, OneTableOfOneLabelListIsTheAnswerAsItLies) {
  const std::vector<NodeVersion> rows = persons(60, {"Person", "Worker"});
  fx_.add_node_table("Person", rows);
  const std::vector<core::NodeId> all = ids_of(rows);
  struct Case {
    std::vector<std::string> labels;
    std::vector<core::NodeId> want;
  };
  for (const Case& c : {Case{{"Person"}, all}, Case{{}, all}, Case{{"Person", "Worker"}, all}, Case{{"Robot"}, {}},
                        Case{{"Person", "Robot"}, {}}}) {
    auto got = in_place(c.labels);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.labels.size();
  }
}

TEST_F(LabelNodesInPlaceTest, DeclinesWhatTheTableAloneDoesNotDecide) {
  enum class Other { kMemtableNode, kStagedNode, kSecondTable, kTombstoneRow, kOtherLabels };
  for (Other other : {Other::kMemtableNode, Other::kStagedNode, Other::kSecondTable, Other::kTombstoneRow,
                      Other::kOtherLabels}) {
    fx_ = testing::ReadFixture();
    caches_ = testing::all_caches();
    std::vector<NodeVersion> rows = persons(40);
    if (other == Other::kTombstoneRow) rows.push_back(NodeVersion{nid(100), 10, {"Person"}, std::nullopt});
    if (other == Other::kOtherLabels) rows.push_back(NodeVersion{nid(100), 10, {"Robot"}, props({})});
    fx_.add_node_table("Person", rows);
    if (other == Other::kMemtableNode) fx_.put_node(NodeVersion{nid(2), 20, {"Person"}, std::nullopt});
    if (other == Other::kStagedNode) fx_.stage_node(NodeVersion{nid(3), 20, {"Robot"}, props({})});
    if (other == Other::kSecondTable) fx_.add_node_table("Person", {NodeVersion{nid(7), 20, {"Person"}, std::nullopt}});
    EXPECT_FALSE(in_place({"Person"}, other == Other::kStagedNode).has_value()) << static_cast<int>(other);
  }
}

uint64_t typed_id_answers() {
  return core::testing::events("label_nodes_in_place.typed_ids");
}

TEST_F(LabelNodesInPlaceTest, ATableOfOneLabelGivesItsIdsFromItsTypedSideCar) {
  const std::vector<NodeVersion> rows = persons(9000);  // three id chunks
  SstDescriptor& table = fx_.add_node_table("Person", rows);
  table.scope.clear();  // as a flush lists it
  const uint32_t person = fx_.label_id("Person");
  table.label_index = LabelIndexDescriptor{"unread", 0, 1, rows.size(), {{person, rows.size()}}};
  TypedColumnsBuilder builder;
  std::vector<core::NodeWriteRecord> records(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    records[i].properties = *rows[i].properties;
    const IdBytes id = rows[i].id.bytes();
    builder.add_row(&records[i], &id);
  }
  const size_t slash = table.path.rfind('/');
  const ObjectPath sidecar = object_path(fx_.ns().location, {table.path.substr(0, slash + 1) +
                                                             *typed_columns_file_name(table.path.substr(slash + 1))});
  const std::string bytes = builder.finish().value();
  const std::vector<core::NodeId> all = ids_of(rows);
  struct Case {
    std::string name;
    std::optional<std::string> sidecar;  // none: no side-car
    std::vector<std::string> labels;
    std::vector<core::NodeId> want;
    bool from_side_car;
  };
  const std::vector<Case> cases{
      {"the label", bytes, {"Person"}, all, true},
      {"any label", bytes, {}, all, true},
      {"another label", bytes, {"Robot"}, {}, false},
      {"no side-car", std::nullopt, {"Person"}, all, false},
      {"a damaged side-car", bytes.substr(0, bytes.size() - 3), {"Person"}, all, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caches_ = testing::all_caches();
    if (c.sidecar) ASSERT_TRUE(fx_.store()->put(sidecar, *c.sidecar).ok());
    else (void)fx_.store()->delete_object(sidecar);
    const uint64_t before = typed_id_answers();
    auto got = in_place(c.labels);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(typed_id_answers() - before, c.from_side_car ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velkor::storage
