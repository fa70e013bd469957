// Label scans: projections (declared columns and overflow alike), null
// semantics of pushed-down predicates, and result order.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using Op = PropertyPredicate::Op;

// Each test gets a new instance and so a new fx_. The node that one test inserts straight into the
// memtable never changes the three-node results the others expect.
class LabelScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only age is declared, so each scan meets one property held as a column and one, name, that
    // is not.
    fx_.schema().labels["Person"] =
        core::LabelDef{"Person", {{"age", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    // Table rows: age declared, name in the overflow JSON.
    fx_.add_node_table("Person", {NodeVersion{nid(1, 0x80), 1, {"Person"}, props({{"age", 30}, {"name", "Ada"}})},
                                  NodeVersion{nid(2), 1, {"Person"}, props({{"name", "Bob"}})}});
    // Memtable rows: one with a stored Null, one without labels known to the dictionary.
    fx_.put_node(NodeVersion{nid(3, 0x7F), 2, {"Person"}, props({{"age", core::PropertyValue()}, {"name", "Cy"}})});
  }

  // A failed scan is recorded as a test failure and yields an empty vector, so callers go on to
  // compare ids instead of reading a missing result.
  std::vector<NodeRecord> scan(const Projection& projection, std::vector<PropertyPredicate> predicates = {}) {
    auto result = fx_.snapshot(testing::all_caches())->scan_label_nodes("Person", projection, predicates);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result.ok() ? *result : std::vector<NodeRecord>{};
  }

  // Keeps the scan's order, so comparing against a list of ids checks order as well as membership.
  static std::vector<core::NodeId> ids(const std::vector<NodeRecord>& records) {
    std::vector<core::NodeId> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  testing::ReadFixture fx_;
};

TEST_F(LabelScanTest, ResultsAscendByIdBytes) {
  // Ada is node 1 and was added first, yet comes last: 0x80 sorts above 0x7F as an unsigned byte.
  // Read as signed it would be -128 and she would come first.
  EXPECT_EQ(ids(scan(std::nullopt)), (std::vector{nid(2), nid(3, 0x7F), nid(1, 0x80)}));
}

TEST_F(LabelScanTest, ProjectionKeepsOnlyNamedPropertiesWhereverTheyAreStored) {
  const std::vector<core::NodeId> all{nid(2), nid(3, 0x7F), nid(1, 0x80)};
  // Bob and Ada keep name from a table's overflow (Ada drops her declared
  // age), Cy from the memtable.
  const std::vector<NodeRecord> named = scan(std::vector<std::string>{"name"});
  ASSERT_EQ(ids(named), all);
  const char* names[] = {"Bob", "Cy", "Ada"};
  // The fatal id check above guarantees three records here, so indexing names stays in bounds.
  for (size_t i = 0; i < named.size(); ++i) EXPECT_EQ(named[i].properties, props({{"name", names[i]}})) << i;
  // An empty list keeps no properties but still returns every node, whereas nullopt keeps all
  // properties.
  const std::vector<NodeRecord> none = scan(std::vector<std::string>{});
  ASSERT_EQ(ids(none), all);
  for (const NodeRecord& r : none) EXPECT_TRUE(r.properties.empty());
}

TEST_F(LabelScanTest, MissingAndNullPropertiesOnlyMatchIsNull) {
  struct Case {
    PropertyPredicate predicate;
    std::vector<core::NodeId> expected;
  };
  // Bob has no age and Cy stores a Null, and both must act alike. The two range cases work as a
  // pair: a null ordered below every number would pass age < 100, and one ordered above would pass
  // age >= 0.
  const Case cases[] = {
      {PropertyPredicate::is_null("age"), {nid(2), nid(3, 0x7F)}},
      {PropertyPredicate::is_not_null("age"), {nid(1, 0x80)}},
      {PropertyPredicate::compare(Op::kGe, "age", PredicateScalar::int64(0)), {nid(1, 0x80)}},
      {PropertyPredicate::compare(Op::kLt, "age", PredicateScalar::int64(100)), {nid(1, 0x80)}},
      {PropertyPredicate::in("age", {PredicateScalar::int64(30)}), {nid(1, 0x80)}},
      {PropertyPredicate::compare(Op::kEq, "name", PredicateScalar::utf8("Bob")), {nid(2)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(scan(std::nullopt, {c.predicate})), c.expected) << c.predicate.property;
  }
}

TEST_F(LabelScanTest, PredicatesHoldOnPropertiesTheProjectionLeavesOut) {
  // Ada (age declared, name overflow) and Bob sit in a table, Cy in the
  // memtable: each case's nodes come back with only the projected properties.
  struct Case {
    Projection projection;
    PropertyPredicate predicate;
    std::vector<core::NodeId> expected;
    // Parallel to expected: entry i holds what node expected[i] returns after projection.
    std::vector<core::PropertyMap> properties;
  };
  const Case cases[] = {
      {std::vector<std::string>{}, PropertyPredicate::compare(Op::kGe, "age", PredicateScalar::int64(0)),
       {nid(1, 0x80)}, {props({})}},
      {std::vector<std::string>{}, PropertyPredicate::compare(Op::kEq, "name", PredicateScalar::utf8("Bob")),
       {nid(2)}, {props({})}},
      {std::vector<std::string>{}, PropertyPredicate::is_null("age"), {nid(2), nid(3, 0x7F)}, {props({}), props({})}},
      {std::vector<std::string>{"name"}, PropertyPredicate::compare(Op::kEq, "age", PredicateScalar::int64(30)),
       {nid(1, 0x80)}, {props({{"name", "Ada"}})}},
      {std::vector<std::string>{"age"}, PropertyPredicate::compare(Op::kEq, "name", PredicateScalar::utf8("Ada")),
       {nid(1, 0x80)}, {props({{"age", 30}})}},
  };
  for (const Case& c : cases) {
    const std::vector<NodeRecord> found = scan(c.projection, {c.predicate});
    EXPECT_EQ(ids(found), c.expected) << c.predicate.property;
    // A wrong id list does not stop the test, so the loop is bounded by both sizes.
    for (size_t i = 0; i < found.size() && i < c.properties.size(); ++i) {
      EXPECT_EQ(found[i].properties, c.properties[i]) << c.predicate.property << " " << i;
    }
  }
}

TEST_F(LabelScanTest, UnknownLabelIdsLeaveAMemtableNodeWithoutLabels) {
  // Label id 99 is not in the dictionary, so the record is encoded and inserted by hand instead of
  // going through put_node with label names.
  core::NodeWriteRecord record{props({}), 1, {99}};
  fx_.memtable().insert(MemKey::node(nid(4)), 5, MemValue::put(make_record_bytes(core::encode_node_json(record).value())));
  auto snap = fx_.snapshot(testing::all_caches());
  // Still only Bob, Cy and Ada: node 4 must not be counted as a Person.
  EXPECT_EQ(ids(snap->scan_label_nodes("Person", std::nullopt, {}).value()).size(), 3u);
  EXPECT_FALSE(snap->lookup_node("Person", nid(4)).value());
}

}  // namespace
}  // namespace velkor::storage
