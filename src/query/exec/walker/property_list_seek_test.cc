// Which filters the property-list seek answers itself, and which it leaves
// to the scan. (That its rows equal the scan's, and a plain model's, is
// tested through cypher() in Python.)
#include "query/exec/walker/property_list_seek.h"

#include <gtest/gtest.h>

#include "core/profile.h"
#include "query/exec/expr_test_support.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::walker {
namespace {

using core::NodeId;
using core::RuntimeValue;
using plan::LogicalPlan;
using testing::expr;

// Builds an id that differs from the others only in its last byte, so ids sort as their numbers do
// and a test can read the number back from byte 15: id_of(4) ends in 4.
NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x02;
  bytes[15] = n;
  return NodeId(bytes);
}

// The count may already stand above zero from earlier cases, so callers take it before and after a
// seek and compare the difference. An event that has not been recorded yet has no entry, which
// reads as zero.
uint64_t seeks_ran() {
  auto table = core::profile::TEST_snapshot();
  auto it = table.find("walker::property_list_seek.ran");
  return it == table.end() ? 0 : it->second.calls;
}

core::PropertyDefRepr property(std::string name, core::DataType::Kind kind, bool unique, bool indexed) {
  return core::PropertyDefRepr{std::move(name), core::DataType::of(kind), true, unique, indexed};
}

class PropertyListSeekTest : public ::testing::Test {
 protected:
  // Person n (1..6): name "n<n>" (unique), city "c<n % 3>" (indexed), age n
  // (neither); node 6 is a Pet.
  void SetUp() override {
    db_ = query::testing::open_memory_database("property-list-seek-test-");
    ASSERT_NE(db_, nullptr);
    db_->with_session([&](storage::WriterSession& s) {
      core::Schema schema;
      core::LabelDef person{"Person",
                            {property("name", core::DataType::Kind::kUtf8, true, false),
                             property("city", core::DataType::Kind::kUtf8, false, true),
                             property("age", core::DataType::Kind::kInt64, false, false)}};
      schema.labels.emplace("Person", person);
      // The schema is committed before any node is staged, so the nodes arrive when `name` is
      // already unique and `city` already indexed.
      ASSERT_TRUE(s.commit_schema(schema).ok());
      for (uint8_t n = 1; n <= 6; ++n) {
        // Node 6 holds the same kinds of values under another label. It shares city c0 with node 3
        // (both leave 0 modulo 3), so a lookup that forgot the label would show up as an extra 6.
        std::vector<std::string> labels{n == 6 ? "Pet" : "Person"};
        core::PropertyMap props{{"name", core::PropertyValue("n" + std::to_string(n))},
                                {"city", core::PropertyValue("c" + std::to_string(n % 3))},
                                {"age", core::PropertyValue(int64_t{n})}};
        ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
      }
      ASSERT_TRUE(s.commit_batch().ok());
    });
  }

  // The seek's answer: nullopt when it declines, else the node numbers.
  std::optional<std::vector<uint8_t>> seek(std::string_view predicate, const Params& params) {
    // The plan is put together by hand, with no optimiser between, so the whole predicate stays in
    // the filter and the scan below carries none of its own.
    plan::Filter filter{LogicalPlan(plan::NodeScan{"p", "Person", {}, std::nullopt}), expr(predicate)};
    plan::NameSet used;
    return db_->with_committed_snapshot([&](const storage::Snapshot& snapshot) -> std::optional<std::vector<uint8_t>> {
      Walker w(snapshot, params, used);
      std::optional<RowsResult> rows = property_list_seek(w, filter);
      // Declining is nullopt, which differs from an empty vector: the latter means the seek ran
      // and found no node.
      if (!rows) return std::nullopt;
      EXPECT_TRUE(rows->ok());
      std::vector<uint8_t> numbers;
      if (!rows->ok()) return numbers;
      for (const Row& row : rows->value()) numbers.push_back(row.at("p").get_if<core::NodeValue>()->id.data()[15]);
      return numbers;
    });
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(PropertyListSeekTest, AnswersListsOverUniqueAndIndexedProperties) {
  // The list mixes what a lookup has to cope with: a null, a value given twice, the name of a node
  // with another label, and a name no node has.
  core::RuntimeList names{RuntimeValue("n4"), RuntimeValue(), RuntimeValue("n2"), RuntimeValue("n4"),
                          RuntimeValue("n6"), RuntimeValue("zz")};
  Params params{{"names", RuntimeValue(names)}, {"none", RuntimeValue(core::RuntimeList{})}};
  struct Case {
    const char* predicate;
    std::vector<uint8_t> expected;
  };
  // Each case is worked out from SetUp's data. For `p.age < 3` with three names, the list finds
  // nodes 1, 2 and 3 and the age test then drops 3. For cities c1 and c0 it finds 1 and 4, then 3,
  // and the null matches nothing.
  const Case cases[] = {
      {"p.name IN $names", {2, 4}},  // ascending, once each; n6 is no Person
      {"p.name IN $names AND p.age > 2", {4}},
      {"p.age < 3 AND p.name IN ['n1', 'n2', 'n3']", {1, 2}},
      {"p.city IN ['c1', null, 'c0']", {1, 3, 4}},
      {"p.city IN $names", {}},
      {"p.name IN $none", {}},
  };
  for (const Case& c : cases) {
    uint64_t before = seeks_ran();
    EXPECT_EQ(seek(c.predicate, params), std::optional(c.expected)) << c.predicate;
    // The rows alone would not show which path made them. Exactly one more count proves that the
    // seek answered, even where the answer is empty.
    EXPECT_EQ(seeks_ran(), before + 1) << c.predicate;
  }
}

// A literal list the optimiser pushed into the scan is looked up as well;
// the scan's other predicates still decide.
TEST_F(PropertyListSeekTest, AnswersListsPushedIntoTheScan) {
  using storage::PredicateScalar;
  using storage::PropertyPredicate;
  // Puts the predicates into the scan itself, with no Filter above it, which is the form
  // pushed_property_list_seek takes.
  auto scan_with = [](std::vector<PropertyPredicate> predicates) {
    return plan::NodeScan{"p", "Person", std::move(predicates), std::nullopt};
  };
  auto names = [](std::vector<std::string> texts) {
    std::vector<PredicateScalar> values;
    for (std::string& text : texts) values.push_back(PredicateScalar::utf8(std::move(text)));
    return values;
  };
  struct Case {
    plan::NodeScan scan;
    std::optional<std::vector<uint8_t>> expected;
  };
  // City c2 holds nodes 2 and 5, and `age > 2` leaves 5. The last two cases expect a refusal:
  // `age` has no lookup to use, and a date is no value to look up in a text property.
  const Case cases[] = {
      {scan_with({PropertyPredicate::in("name", names({"n5", "n1", "n5", "n6"}))}), std::vector<uint8_t>{1, 5}},
      {scan_with({PropertyPredicate::in("city", names({"c2"})),
                  PropertyPredicate::compare(PropertyPredicate::Op::kGt, "age", PredicateScalar::int64(2))}),
       std::vector<uint8_t>{5}},
      {scan_with({PropertyPredicate::in("age", {PredicateScalar::int64(1)})}), std::nullopt},
      {scan_with({PropertyPredicate::in("name", {PredicateScalar::date(3)})}), std::nullopt},
  };
  for (const Case& c : cases) {
    uint64_t before = seeks_ran();
    std::optional<std::vector<uint8_t>> got = db_->with_committed_snapshot(
        [&](const storage::Snapshot& snapshot) -> std::optional<std::vector<uint8_t>> {
          plan::NameSet used;
          Walker w(snapshot, Params{}, used);
          // The early check goes by the property and not by the values: it says yes to the date
          // list on `name`, which the seek itself then declines.
          EXPECT_EQ(may_seek_pushed_property_list(snapshot, c.scan), c.scan.predicates[0].property != "age");
          std::optional<RowsResult> rows = pushed_property_list_seek(w, c.scan);
          if (!rows || !rows->ok()) return std::nullopt;
          std::vector<uint8_t> numbers;
          for (const Row& row : rows->value()) numbers.push_back(row.at("p").get_if<core::NodeValue>()->id.data()[15]);
          return numbers;
        });
    EXPECT_EQ(got, c.expected);
    // A declined seek must leave the counter alone, so that the profile does not name a path that
    // gave no answer.
    EXPECT_EQ(seeks_ran(), before + (c.expected ? 1 : 0));
  }
}

TEST_F(PropertyListSeekTest, LeavesOtherShapesToTheScan) {
  core::RuntimeList many;
  // None of these 5000 texts is a node's name, so a seek that ran would give an empty vector. Only
  // a refusal gives nullopt.
  for (int i = 0; i < 5000; ++i) many.emplace_back("x" + std::to_string(i));
  Params params{{"null", RuntimeValue()}, {"text", RuntimeValue("n1")}, {"many", RuntimeValue(many)},
                {"names", RuntimeValue(core::RuntimeList{RuntimeValue("n1")})}};
  for (const char* predicate : {
           "p.age IN [1, 2]",          // neither unique nor indexed
           "p.name IN $null",          // null: the filter decides (no rows)
           "p.name IN $text",          // not a list
           "p.name IN $many",          // too many values for lookups
           "p.name IN [1 / 0]",        // fails: the scan reports it if a row exists
           "p.name IN [p.city]",       // reads the row
           "p.name IN [['n1']]",       // an element no lookup holds
           "p.name IN $names OR p.age = 1",
           "p.name = 'n1'",
       }) {
    // Only the refusal is tested here, as no scan runs in its place: even `1 / 0` must come back
    // as nullopt and not as an error.
    EXPECT_EQ(seek(predicate, params), std::nullopt) << predicate;
  }
}

}  // namespace
}  // namespace velkor::query::walker
