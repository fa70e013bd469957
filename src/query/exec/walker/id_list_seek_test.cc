// Which filters the id-list seek answers itself, and which it leaves to the
// scan. (That its rows equal the scan's is tested through cypher() in
// Python, where the scan path is the oracle.)
#include "query/exec/walker/id_list_seek.h"

#include <gtest/gtest.h>

#include "query/exec/expr_test_support.h"
#include "query/testing/memory_database.h"
#include "storage/database/database.h"

namespace velkor::query::walker {
namespace {

using core::NodeId;
using core::RuntimeValue;
using plan::LogicalPlan;
using testing::expr;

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

class IdListSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = query::testing::open_memory_database("id-list-seek-test-");
    ASSERT_NE(db_, nullptr);
    db_->with_session([&](storage::WriterSession& s) {
      for (uint8_t n = 1; n <= 5; ++n) {
        std::vector<std::string> labels{n == 5 ? "Emp" : "Person"};
        core::PropertyMap props{{"age", core::PropertyValue(int64_t{n})}};
        ASSERT_TRUE(s.stage_node_upsert(labels, id_of(n), storage::WriteInput{std::move(props), 0}).ok());
      }
      ASSERT_TRUE(s.commit_batch().ok());
    });
  }

  // The seek's answer: nullopt when it declines, else the node numbers.
  std::optional<std::vector<uint8_t>> seek(const plan::Filter& filter, const Params& params) {
    plan::NameSet used;
    return db_->with_committed_snapshot([&](const storage::Snapshot& snapshot) -> std::optional<std::vector<uint8_t>> {
      Walker w(snapshot, params, used);
      std::optional<RowsResult> rows = id_list_seek(w, filter);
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

plan::Filter over_scan(std::string_view predicate, std::optional<std::string> label = "Person") {
  return plan::Filter{LogicalPlan(plan::NodeScan{"p", std::move(label), {}, std::nullopt}), expr(predicate)};
}

TEST_F(IdListSeekTest, AnswersIdListsAndSingleIds) {
  core::RuntimeList ids{id_text(3), id_text(1), id_text(3), id_text(5), id_text(9), RuntimeValue(), RuntimeValue(int64_t{1})};
  core::RuntimeList some = absent_ids(255);
  some.push_back(id_text(4));
  Params params{{"ids", RuntimeValue(ids)}, {"id", id_text(2)}, {"some", RuntimeValue(some)}};
  struct Case {
    const char* predicate;
    std::optional<std::string> label;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"p._id IN $ids", "Person", {1, 3}},
      {"id(p) IN $ids", "Person", {1, 3}},
      {"ELEMENTID(p) IN $ids", std::nullopt, {1, 3, 5}},
      {"p.age > 1 AND p._id IN $ids", "Person", {3}},
      {"p._id = $id", "Person", {2}},
      {"$id = id(p)", std::nullopt, {2}},
      {"p._id IN $ids AND p._id = $id", "Person", {}},
      {"p._id IN $some", "Person", {4}},  // a few hundred ids, however small the store
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seek(over_scan(c.predicate, c.label), params), std::optional(c.expected)) << c.predicate;
  }
}

TEST_F(IdListSeekTest, LeavesOtherShapesToTheScan) {
  core::RuntimeList many(5000, id_text(1));
  Params params{{"null", RuntimeValue()}, {"text", id_text(1)}, {"many", RuntimeValue(many)},
                {"ids", RuntimeValue(core::RuntimeList{id_text(1)})}, {"more", RuntimeValue(absent_ids(300))}};
  for (const char* predicate : {
           "p._id IN $null",           // null: the filter decides (no rows)
           "p._id IN $text",           // not a list
           "p._id IN $many",           // too many ids for lookups
           "p._id IN $more",           // more ids than a fraction of the stored nodes
           "p._id IN [1 / 0]",         // fails: the scan reports it if a row exists
           "p._id IN [p.age]",         // reads the row
           "p._id IN $ids OR p.age = 1",
           "q._id IN $ids",
           "p.name IN $ids",
           "size(p) IN $ids",
       }) {
    EXPECT_EQ(seek(over_scan(predicate), params), std::nullopt) << predicate;
  }
  plan::Filter over_filter{LogicalPlan(over_scan("true")), expr("p._id IN $ids")};
  EXPECT_EQ(seek(over_filter, params), std::nullopt);
}

}  // namespace
}  // namespace velkor::query::walker
