// Filters that name nodes by a list of ids or of unique or indexed values,
// answered by the optimiser's seeks (NodeById, NodeByPropertyValue) and,
// with the optimiser off, by the scan and the Filter: both give the nodes
// a plain reading of the predicate picks, written out per case; where the
// answer depends on evaluation rules (a failing or non-list operand), the
// scan and the Filter are the oracle for the seeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query {
namespace {

using core::NodeId;
using core::RuntimeValue;

NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0x02;
  bytes[15] = n;
  return NodeId(bytes);
}

RuntimeValue id_text(uint8_t n) { return RuntimeValue(core::format_node_id(id_of(n))); }

// `count` distinct ids, none of them stored.
core::RuntimeList absent_ids(int count) {
  core::RuntimeList ids;
  for (int i = 0; i < count; ++i) {
    std::array<uint8_t, 16> bytes{};
    bytes[0] = 0x03;
    bytes[14] = static_cast<uint8_t>(i >> 8);
    bytes[15] = static_cast<uint8_t>(i);
    ids.emplace_back(core::format_node_id(NodeId(bytes)));
  }
  return ids;
}

core::PropertyDefRepr property(std::string name, core::DataType::Kind kind, bool unique, bool indexed) {
  return core::PropertyDefRepr{std::move(name), core::DataType::of(kind), true, unique, indexed};
}

// Person n (1..6): name "n<n>" (unique), city "c<n % 3>" (indexed), age n
// (neither); node 6 is a Pet, node 5 an Emp in the id fixture.
class ListSeeksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("list-seeks-test-");
    ASSERT_NE(db_, nullptr);
    db_->with_session([&](storage::WriterSession& s) {
      core::Schema schema;
      core::LabelDef person{"Person",
                            {property("name", core::DataType::Kind::kUtf8, true, false),
                             property("city", core::DataType::Kind::kUtf8, false, true),
                             property("age", core::DataType::Kind::kInt64, false, false)}};
      schema.labels.emplace("Person", person);
      ASSERT_TRUE(s.commit_schema(schema).ok());
      for (uint8_t n = 1; n <= 7; ++n) {
        std::vector<std::string> labels{n == 6 ? "Pet" : n == 7 ? "Emp" : "Person"};
        core::PropertyMap props{{"name", core::PropertyValue("n" + std::to_string(n))},
                                {"city", core::PropertyValue("c" + std::to_string(n % 3))},
                                {"age", core::PropertyValue(int64_t{n})}};
        ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
      }
      ASSERT_TRUE(s.commit_batch().ok());
    });
  }

  // The node numbers `MATCH (p<label>) WHERE predicate RETURN p` gives, in
  // ascending order; none when the statement fails.
  std::optional<std::vector<uint8_t>> numbers(const std::string& predicate, const Params& params, bool optimised,
                                              const std::string& label = ":Person") {
    core::testing::ScopedEnv optimiser("VELKOR_OPTIMIZE", optimised ? nullptr : "off");
    auto outcome = run_cypher(*db_, "MATCH (p" + label + ") WHERE " + predicate + " RETURN p", params);
    if (!outcome.ok()) return std::nullopt;
    std::vector<uint8_t> out;
    for (const Row& row : outcome.value().rows) out.push_back(row.at("p").get_if<core::NodeValue>()->id.data()[15]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the optimised plan seeks (EXPLAIN names the seek operator).
  bool seeks(const std::string& predicate, const Params& params, const std::string& label = ":Person") {
    auto outcome = run_cypher(*db_, "EXPLAIN MATCH (p" + label + ") WHERE " + predicate + " RETURN p", params);
    if (!outcome.ok()) return false;
    for (const Row& row : outcome.value().rows) {
      const std::string* op = row.at("operator").get_if<std::string>();
      if (op != nullptr && (*op == "NodeById" || *op == "NodeByPropertyValue")) return true;
    }
    return false;
  }

  std::shared_ptr<storage::Database> db_;
};

struct Case {
  const char* predicate;
  std::vector<uint8_t> expected;
  const char* label = ":Person";
};

TEST_F(ListSeeksTest, IdListsAndSingleIdsFindTheNamedNodes) {
  core::RuntimeList ids{id_text(3), id_text(1), id_text(3), id_text(7), id_text(9), RuntimeValue(), RuntimeValue(int64_t{1})};
  core::RuntimeList some = absent_ids(255);
  some.push_back(id_text(4));
  Params params{{"ids", RuntimeValue(ids)}, {"id", id_text(2)}, {"some", RuntimeValue(some)}};
  const Case cases[] = {
      {"p._id IN $ids", {1, 3}},
      {"id(p) IN $ids", {1, 3}},
      {"ELEMENTID(p) IN $ids", {1, 3, 7}, ""},
      {"p.age > 1 AND p._id IN $ids", {3}},
      {"p._id = $id", {2}},
      {"$id = id(p)", {2}, ""},
      {"p._id IN $ids AND p._id = $id", {}},
      {"p._id IN $some", {4}},  // a few hundred ids, however small the store
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(seeks(c.predicate, params, c.label)) << c.predicate;
    for (bool optimised : {true, false}) {
      EXPECT_EQ(numbers(c.predicate, params, optimised, c.label), std::optional(c.expected))
          << c.predicate << (optimised ? "" : " (unoptimised)");
    }
  }
}

TEST_F(ListSeeksTest, ValueListsFindNodesOfUniqueAndIndexedValues) {
  core::RuntimeList names{RuntimeValue("n4"), RuntimeValue(), RuntimeValue("n2"), RuntimeValue("n4"),
                          RuntimeValue("n6"), RuntimeValue("zz")};
  Params params{{"names", RuntimeValue(names)}, {"none", RuntimeValue(core::RuntimeList{})}};
  const Case cases[] = {
      {"p.name IN $names", {2, 4}},  // n6 is no Person
      {"p.name IN $names AND p.age > 2", {4}},
      {"p.age < 3 AND p.name IN ['n1', 'n2', 'n3']", {1, 2}},
      {"p.city IN ['c1', null, 'c0']", {1, 3, 4}},
      {"p.city IN $names", {}},
      {"p.name IN $none", {}},
      // literal lists, repeats and other labels among them
      {"p.name IN ['n5', 'n1', 'n5', 'n6']", {1, 5}},
      {"p.city IN ['c2'] AND p.age > 2", {5}},
      {"p.name IN [date('1970-01-04')]", {}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(seeks(c.predicate, params)) << c.predicate;
    for (bool optimised : {true, false}) {
      EXPECT_EQ(numbers(c.predicate, params, optimised), std::optional(c.expected))
          << c.predicate << (optimised ? "" : " (unoptimised)");
    }
  }
  // A property neither unique nor indexed is read by the scan.
  EXPECT_EQ(numbers("p.age IN [1]", params, true), std::optional(std::vector<uint8_t>{1}));
}

// Lists too long for lookups, values that are no list, operands that fail
// or read the row, disjunctions: whatever plan the optimiser makes, it
// answers (or fails) as the scan and the Filter do.
TEST_F(ListSeeksTest, OtherListsAnswerAsTheScanAndFilterDo) {
  core::RuntimeList many(5000, id_text(1));
  core::RuntimeList many_names;
  for (int i = 0; i < 5000; ++i) many_names.emplace_back("x" + std::to_string(i));
  many_names.emplace_back("n3");
  Params params{{"null", RuntimeValue()},
                {"text", id_text(1)},
                {"name", RuntimeValue("n1")},
                {"many", RuntimeValue(many)},
                {"many_names", RuntimeValue(many_names)},
                {"ids", RuntimeValue(core::RuntimeList{id_text(1)})},
                {"names", RuntimeValue(core::RuntimeList{RuntimeValue("n1")})},
                {"more", RuntimeValue(absent_ids(300))}};
  for (const char* predicate : {
           "p._id IN $null",
           "p._id IN $text",
           "p._id IN $many",
           "p._id IN $more",
           "p._id IN [1 / 0]",
           "p._id IN [p.age]",
           "p._id IN $ids OR p.age = 1",
           "p._id IN $ids AND true",
           "q._id IN $ids",
           "p.name IN $ids",
           "size(p) IN $ids",
           "size(p.name) IN [2]",
           "p.age IN [1, 2]",
           "p.name IN $null",
           "p.name IN $name",
           "p.name IN $many_names",
           "p.name IN [1 / 0]",
           "p.name IN [p.city]",
           "p.name IN [['n1']]",
           "p.name IN $names OR p.age = 1",
           "p.name = 'n1'",
       }) {
    EXPECT_EQ(numbers(predicate, params, true), numbers(predicate, params, false)) << predicate;
  }
}

}  // namespace
}  // namespace velkor::query
