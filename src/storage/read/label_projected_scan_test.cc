// scan_label_projected gives, for the asked names, exactly what the full
// decode of scan_label_nodes or scan_all_nodes (without caches, the oracle)
// gives: over
// memtable rows and several tables (disjoint and overlapping), tombstones,
// several labels, declared and overflow properties, values of every JSON
// form, stored nulls and absent keys; with and without the read caches.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <limits>

#include "core/test_support.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using core::PropertyValue;

// Values of the forms an overflow object holds, the awkward ones included.
PropertyValue tricky(uint64_t n) {
  switch (n % 12) {
    case 0: return PropertyValue(std::numeric_limits<int64_t>::max() - static_cast<int64_t>(n));
    case 1: return PropertyValue(std::numeric_limits<int64_t>::min());
    case 2: return PropertyValue(-0.5 * static_cast<double>(n));
    case 3: return PropertyValue(1e300);
    case 4: return PropertyValue("quote \" slash \\ tab \t nl \n");
    case 5: return PropertyValue("\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 \x01");  // é € 😀 and a control
    case 6: return PropertyValue(n % 24 == 6);
    case 7: return PropertyValue(core::PropertyList{PropertyValue(1), PropertyValue("a"), PropertyValue()});
    case 8: {
      core::PropertyMap inner{{"k", PropertyValue(core::PropertyList{PropertyValue(2.5)})}, {"z", PropertyValue()}};
      return PropertyValue(std::move(inner));
    }
    case 9: return PropertyValue();  // a stored null
    case 10: return PropertyValue(std::string());
    default: return PropertyValue(static_cast<int64_t>(n % 50));
  }
}

// Node n of a table: `n` decides its labels and values, so that tables hold
// tombstones, nodes of other labels, the declared column and the object.
NodeVersion node(uint64_t n, uint64_t lsn, const std::string& label) {
  if (n % 13 == 0) return NodeVersion{nid(n), lsn, {label}, std::nullopt};
  std::vector<std::string> labels{label};
  if (n % 7 == 0) labels.push_back("Admin");
  core::PropertyMap properties;
  if (n % 5 != 0) properties["age"] = PropertyValue(static_cast<int64_t>(n % 90));  // declared for Person
  if (n % 3 != 0) properties["city"] = PropertyValue("city" + std::to_string(n % 6));
  if (n % 4 != 0) properties["odd"] = tricky(n + lsn);
  return NodeVersion{nid(n), lsn, labels, properties};
}

class LabelProjectedScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.schema().labels["Person"] =
        core::LabelDef{"Person", {{"age", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    for (const char* label : {"Person", "Robot", "Admin"}) fx_.label_id(label);
  }

  void add(const std::string& label, uint64_t from, uint64_t to, uint64_t lsn, uint64_t step = 1) {
    std::vector<NodeVersion> rows;
    for (uint64_t n = from; n < to; n += step) rows.push_back(node(n, lsn, label));
    fx_.add_node_table(label, std::move(rows));
  }

  // Every label and several name lists (none, one, all, unknown) against
  // the full decode, through a snapshot without caches and twice through
  // one with caches (the second scan reads what the first kept).
  void expect_same() {
    const std::vector<std::vector<std::string>> lists{{}, {"age"}, {"odd"}, {"absent", "age", "city", "odd"}};
    SessionCaches cached = testing::all_caches();
    const std::vector<std::optional<std::string>> labels{"Person", "Robot", "Admin", "Nobody", std::nullopt};
    for (const std::optional<std::string>& label : labels) {
      auto uncached = fx_.snapshot(SessionCaches{});
      auto oracle = label ? uncached->scan_label_nodes(*label, std::nullopt, {}) : uncached->scan_all_nodes(std::nullopt, {});
      ASSERT_TRUE(oracle.ok()) << oracle.error().message();
      for (const std::vector<std::string>& names : lists) {
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(label.value_or("every node") + " with " + std::to_string(names.size()) + " names, round " + std::to_string(round));
          auto snapshot = fx_.snapshot(round == 0 ? SessionCaches{} : cached);
          std::optional<std::string_view> scanned;
          if (label) scanned = *label;
          auto got = scan_label_projected(*snapshot, scanned, names);
          ASSERT_TRUE(got.ok()) << got.error().message();
          ASSERT_EQ(got->size(), oracle->size());
          for (size_t k = 0; k < oracle->size(); ++k) {
            const NodeRecord& want = (*oracle)[k];
            ASSERT_EQ(got->ids[k], want.id) << k;
            const std::vector<std::string>& labels = got->label_sets[got->label_set[k]];
            EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()), want.labels) << k;
            for (size_t p = 0; p < names.size(); ++p) {
              auto it = want.properties.find(names[p]);
              const PropertyValue* value = got->value(p, k);
              if (it == want.properties.end() || it->second.is_null()) {
                EXPECT_EQ(value, nullptr) << names[p] << " of node " << k;
              } else {
                ASSERT_NE(value, nullptr) << names[p] << " of node " << k;
                EXPECT_EQ(*value, it->second) << names[p] << " of node " << k;
              }
            }
          }
        }
      }
    }
  }

  testing::ReadFixture fx_;
};

TEST_F(LabelProjectedScanTest, DisjointTablesOfTwoLabels) {
  add("Person", 1, 400, 1);
  add("Robot", 400, 600, 2);
  expect_same();
}

TEST_F(LabelProjectedScanTest, OverlappingTablesAndMemtableRows) {
  add("Person", 1, 400, 1);
  add("Person", 3, 500, 2, 4);  // newer versions, tombstones and label changes
  add("Robot", 5, 300, 3, 9);
  fx_.put_node(NodeVersion{nid(10), 9, {"Person"}, testing::props({{"odd", "\xE2\x82\xAC"}, {"age", 1}})});
  fx_.put_node(NodeVersion{nid(11), 9, {"Person"}, std::nullopt});
  fx_.put_node(NodeVersion{nid(900), 9, {"Person", "Admin"}, testing::props({{"odd", PropertyValue()}})});
  fx_.put_node(NodeVersion{nid(14), 0, {"Robot"}, testing::props({})});  // older than the table row: hidden
  expect_same();
}

// A count of the nodes passing a test, over tables whose key ranges do not
// overlap and a few memory versions: new nodes, nodes whose new value
// crosses the test either way or is of another kind, a deleted one, one
// relabelled away and one relabelled in, one older than its table row.
// Each memory id's stored row is taken back and its memory version counted
// instead; the oracle is the full decode, tested value by value here.
TEST_F(LabelProjectedScanTest, CountsOverDisjointTablesCorrectedByMemory) {
  add("Person", 1, 400, 1);
  add("Person", 400, 700, 2);
  add("Robot", 700, 800, 3);
  const std::vector<ColumnTest> tests{
      ColumnTest{PropertyPredicate::compare(PropertyPredicate::Op::kGt, "age", PredicateScalar::int64(30))}};
  auto passes = [](const NodeRecord& node) {
    auto it = node.properties.find("age");
    if (it == node.properties.end()) return false;
    if (const int64_t* i = it->second.get_if<int64_t>()) return *i > 30;
    if (const double* d = it->second.get_if<double>()) return *d > 30;
    return false;
  };
  auto corrections = [] {
    return core::testing::events("storage::count_label_projected.corrected_by_memory");
  };
  // The counts, checked; and how many of them the tables' counts corrected.
  auto expect_counts = [&](const std::string& context) -> uint64_t {
    SCOPED_TRACE(context);
    auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
    if (!oracle.ok()) {
      ADD_FAILURE() << oracle.error().message();
      return 0;
    }
    size_t passing = 0;
    for (const NodeRecord& node : *oracle) passing += passes(node) ? 1 : 0;
    SessionCaches cached = testing::all_caches();
    const uint64_t before = corrections();
    for (int round = 0; round < 3; ++round) {
      auto snapshot = fx_.snapshot(round == 0 ? SessionCaches{} : cached);
      auto got = count_label_projected(*snapshot, "Person", tests);
      if (!got.ok()) {
        ADD_FAILURE() << got.error().message();
        return 0;
      }
      EXPECT_EQ(got->scanned, oracle->size()) << round;
      EXPECT_EQ(got->passing, passing) << round;
    }
    return corrections() - before;
  };
  EXPECT_EQ(expect_counts("tables alone"), 0u);
  fx_.put_node(NodeVersion{nid(40), 9, {"Person"}, testing::props({{"age", 5}})});
  fx_.put_node(NodeVersion{nid(20), 9, {"Person"}, testing::props({{"age", 85}})});
  fx_.put_node(NodeVersion{nid(41), 9, {"Person"}, testing::props({{"age", 31.5}})});
  fx_.put_node(NodeVersion{nid(42), 9, {"Person"}, testing::props({{"age", "old"}})});
  fx_.put_node(NodeVersion{nid(450), 9, {"Person"}, std::nullopt});
  fx_.put_node(NodeVersion{nid(451), 9, {"Robot"}, testing::props({{"age", 60}})});
  fx_.put_node(NodeVersion{nid(750), 9, {"Robot", "Person"}, testing::props({{"age", 50}})});
  fx_.put_node(NodeVersion{nid(1000), 9, {"Person"}, testing::props({{"age", 31}})});
  fx_.put_node(NodeVersion{nid(1001), 9, {"Person"}, testing::props({})});
  fx_.put_node(NodeVersion{nid(33), 0, {"Person"}, testing::props({{"age", 1}})});  // older: hidden
  EXPECT_EQ(expect_counts("memory versions over the tables"), 3u);
}

// The merged view as a plain model: per id the newest version written
// (memory over a table row on an equal LSN, staged over committed likewise
// newest first), then the live ones carrying the label, in id order.
class MergedModel {
 public:
  void write(const NodeVersion& v, int source) {
    auto [it, fresh] = newest_.try_emplace(v.id, v, source);
    if (fresh) return;
    const auto& [held, held_source] = it->second;
    if (v.lsn > held.lsn || (v.lsn == held.lsn && source > held_source)) it->second = {v, source};
  }
  std::vector<NodeVersion> live(const std::string& label) const {
    std::vector<NodeVersion> out;
    for (const auto& [id, entry] : newest_) {
      const NodeVersion& v = entry.first;
      if (v.properties && std::find(v.labels.begin(), v.labels.end(), label) != v.labels.end()) out.push_back(v);
    }
    return out;
  }

 private:
  std::map<core::NodeId, std::pair<NodeVersion, int>> newest_;
};

// One large table, a later flush's small table of changes over it (new
// values, deletions, relabels, new nodes), and memory versions over both:
// the scans weigh the small table's rows and memory's against the large
// table's rows, and answer what the model answers, values, counts and
// placements (each placed node read back at its row) alike.
TEST_F(LabelProjectedScanTest, SmallTablesAndMemoryOverOneLargeTable) {
  constexpr int kTable = 0, kMemory = 1, kStaged = 2;
  MergedModel model;
  std::vector<NodeVersion> large, small;
  for (uint64_t n = 1; n < 2000; ++n) large.push_back(node(n, 1 + n % 3, "Person"));
  for (uint64_t n = 5; n < 2200; n += 37) small.push_back(node(n * 11 % 2203 + 1, 10, n % 2 == 0 ? "Person" : "Robot"));
  for (const NodeVersion& v : large) model.write(v, kTable);
  for (const NodeVersion& v : small) model.write(v, kTable);
  fx_.add_node_table("Person", large);
  fx_.add_node_table("Person", small);
  const std::vector<ColumnTest> tests{
      ColumnTest{PropertyPredicate::compare(PropertyPredicate::Op::kLt, "age", PredicateScalar::int64(40))}};
  auto passes = [](const NodeVersion& v) {
    auto it = v.properties->find("age");
    const int64_t* age = it == v.properties->end() ? nullptr : it->second.get_if<int64_t>();
    return age != nullptr && *age < 40;
  };
  const std::vector<std::string> names{"age", "city"};
  auto expect_model = [&](const std::string& context, bool staged, bool placed) {
    SCOPED_TRACE(context);
    const std::vector<NodeVersion> want = model.live("Person");
    size_t passing = 0;
    for (const NodeVersion& v : want) passing += passes(v) ? 1 : 0;
    SessionCaches cached = testing::all_caches();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto snapshot = fx_.snapshot(round == 0 ? SessionCaches{} : cached, staged);
      auto projected = scan_label_projected(*snapshot, "Person", names);
      auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/true);
      auto counted = count_label_projected(*snapshot, "Person", tests);
      auto tested = scan_label_projected(*snapshot, "Person", {}, nullptr, tests);
      ASSERT_TRUE(projected.ok() && values.ok() && counted.ok() && tested.ok());
      ASSERT_EQ(projected->size(), want.size());
      ASSERT_EQ(values->rows, want.size());
      EXPECT_EQ(counted->scanned, want.size());
      EXPECT_EQ(counted->passing, passing);
      EXPECT_EQ(tested->size(), passing);
      for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(projected->ids[k], want[k].id) << k;
        ASSERT_EQ(values->ids[k], want[k].id) << k;
        for (size_t p = 0; p < names.size(); ++p) {
          auto it = want[k].properties->find(names[p]);
          const PropertyValue* expected =
              it == want[k].properties->end() || it->second.is_null() ? nullptr : &it->second;
          for (const PropertyValue* got : {projected->value(p, k), values->value(p, k)}) {
            ASSERT_EQ(got == nullptr, expected == nullptr) << names[p] << " of node " << k;
            if (got != nullptr) {
              EXPECT_EQ(*got, *expected) << names[p] << " of node " << k;
            }
          }
        }
      }
      EXPECT_EQ(!projected->placements.empty(), placed);
      for (size_t k = 0; k < projected->placements.size(); ++k) {
        const auto& at = projected->placements[k];
        NodeTableSource source(*snapshot, snapshot->ssts()[at.table]);
        auto rows = node_table_scan(source, true, {});
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows->rows->ids[at.row], projected->ids[k]) << k;
      }
    }
  };
  expect_model("two tables", false, /*placed=*/true);
  for (uint64_t n = 3; n < 2300; n += 29) {
    NodeVersion v = node(n * 7 % 2311 + 1, 20, n % 3 == 0 ? "Robot" : "Person");
    fx_.put_node(v);
    model.write(v, kMemory);
  }
  NodeVersion equal{nid(56), 10, {"Person"}, testing::props({{"age", 7}})};  // equal to the small table's LSN
  fx_.put_node(equal);
  model.write(equal, kMemory);
  expect_model("memory over two tables", false, /*placed=*/false);
  for (uint64_t n = 4; n < 2300; n += 53) {
    NodeVersion v = node(n * 5 % 2309 + 1, 30, "Person");
    fx_.stage_node(v);
    model.write(v, kStaged);
  }
  expect_model("staged over memory over two tables", true, /*placed=*/false);
}

}  // namespace
}  // namespace velkor::storage
