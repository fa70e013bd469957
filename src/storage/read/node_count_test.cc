// count_all_nodes answers what scan_all_nodes answers (its size is the
// oracle): nodes with no, one and two labels over disjoint and overlapping
// tables, memtable and staged versions, tombstones, versions tied on their
// LSN, with and without the read caches and predicates; a bare count over
// disjoint tables alone reads no table.
#include "storage/read/node_count.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using Op = PropertyPredicate::Op;

// Node n at `lsn`: a tombstone, or no label, two labels or one, with
// values present or missing.
NodeVersion node(uint64_t n, uint64_t lsn) {
  if (n % 11 == 0) return NodeVersion{nid(n), lsn, {}, std::nullopt};
  std::vector<std::string> labels{"Person"};
  if (n % 7 == 0) labels.clear();
  if (n % 3 == 0) labels.push_back("Emp");
  core::PropertyMap properties;
  if (n % 5 != 0) properties["age"] = core::PropertyValue(static_cast<int64_t>(n % 40));
  properties["city"] = core::PropertyValue("c" + std::to_string(n % 3));
  return NodeVersion{nid(n), lsn, labels, properties};
}

class NodeCountTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }
  void reset() {
    fx_ = std::make_unique<testing::ReadFixture>();
    for (const char* label : {"Person", "Emp"}) fx_->label_id(label);
  }

  // A table of nodes [from, to) at `lsn`, its tombstones counted in its
  // descriptor as the flush counts them.
  void add_table(uint64_t from, uint64_t to, uint64_t lsn) {
    std::vector<NodeVersion> rows;
    uint64_t tombstones = 0;
    for (uint64_t n = from; n < to; ++n) {
      rows.push_back(node(n, lsn));
      tombstones += rows.back().properties ? 0 : 1;
    }
    SstDescriptor& d = fx_->add_node_table("Person", std::move(rows));
    d.scope.clear();
    d.kind_specific = NodesStats{tombstones};
  }

  // Versions in memory: newer, older and tied with table rows, new ids.
  void add_memory() {
    fx_->put_node(node(10, 9));
    fx_->put_node(NodeVersion{nid(12), 9, {"Person"}, std::nullopt});
    fx_->put_node(node(700, 9));
    fx_->put_node(NodeVersion{nid(150), 0, {"Emp"}, props({})});        // older than its row: hidden
    fx_->put_node(NodeVersion{nid(22), 1, {}, props({{"age", 30}})});  // tied with a tombstone row: wins
    fx_->put_node(NodeVersion{nid(34), 1, {"Person"}, std::nullopt});  // tied with a live row: wins
    fx_->stage_node(NodeVersion{nid(40), 10, {"Person"}, std::nullopt});
    fx_->stage_node(node(701, 10));
    fx_->stage_node(NodeVersion{nid(10), 9, {"Person"}, std::nullopt});  // tied with the committed one: loses
    fx_->stage_node(NodeVersion{nid(101), 10, {}, props({{"age", 5}})});
  }

  void expect_same_everywhere(const std::string& what) {
    const std::vector<std::vector<PropertyPredicate>> tests{
        {},
        {PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(20))},
        {PropertyPredicate::is_null("age")},
        {PropertyPredicate::compare(Op::kGe, "age", PredicateScalar::int64(10)),
         PropertyPredicate::compare(Op::kEq, "city", PredicateScalar::utf8("c1"))},
    };
    for (bool cached : {false, true}) {
      for (bool staged : {false, true}) {
        auto snapshot = fx_->snapshot(cached ? testing::all_caches() : SessionCaches{}, staged);
        for (size_t t = 0; t < tests.size(); ++t) {
          auto oracle = snapshot->scan_all_nodes(std::nullopt, tests[t]);
          ASSERT_TRUE(oracle.ok()) << oracle.error().message();
          // Twice: the second count reads what the first one cached.
          for (int pass = 0; pass < 2; ++pass) {
            auto counted = count_all_nodes(*snapshot, tests[t]);
            ASSERT_TRUE(counted.ok()) << counted.error().message();
            EXPECT_EQ(counted.value(), oracle->size())
                << what << ", cached " << cached << ", staged " << staged << ", test " << t;
          }
        }
      }
    }
  }

  std::unique_ptr<testing::ReadFixture> fx_;
};

TEST_F(NodeCountTest, CountsWhatTheScanFinds) {
  const std::vector<std::pair<std::string, std::function<void(NodeCountTest&)>>> cases{
      {"no table", [](NodeCountTest& t) { t.add_memory(); }},
      {"disjoint tables", [](NodeCountTest& t) { t.add_table(1, 100, 1); t.add_table(100, 200, 2); }},
      {"disjoint tables and memory",
       [](NodeCountTest& t) { t.add_table(1, 100, 1); t.add_table(100, 200, 2); t.add_memory(); }},
      {"overlapping tables, rows tied on their LSN",
       [](NodeCountTest& t) { t.add_table(1, 100, 1); t.add_table(50, 150, 2); t.add_table(60, 70, 2); }},
      {"overlapping tables and memory",
       [](NodeCountTest& t) { t.add_table(1, 100, 1); t.add_table(50, 150, 2); t.add_memory(); }},
  };
  for (const auto& [what, build] : cases) {
    reset();
    build(*this);
    expect_same_everywhere(what);
  }
}

TEST_F(NodeCountTest, DisjointTablesAloneAreCountedFromTheManifest) {
  add_table(1, 100, 1);
  add_table(100, 200, 2);
  auto snapshot = fx_->snapshot(SessionCaches{});
  auto oracle = snapshot->scan_all_nodes(std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  fx_->store()->clear();
  auto counted = count_all_nodes(*snapshot, {});
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted.value(), oracle->size());
  EXPECT_EQ(fx_->store()->get_count(), 0u);
}

}  // namespace
}  // namespace velkor::storage
