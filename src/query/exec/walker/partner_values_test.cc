// Expansions bind partners holding only the properties the plan reads, and
// a Filter of property tests against parameters over a scan tests the
// scan's columns, as their count events show; both answer what formulas of
// the graph give, and a partner returned whole keeps every property. The
// statements sort their rows, which keeps them on the operators' path (a
// bare projection of both ends is expand_projection's).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 40;

using core::testing::events;

std::vector<int64_t> sorted_ints(const std::vector<Row>& rows, const std::string& column) {
  std::vector<int64_t> out;
  for (const Row& row : rows) out.push_back(*row.at(column).get_if<int64_t>());
  std::sort(out.begin(), out.end());
  return out;
}

class PartnerValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("partner-values-");
    ASSERT_NE(db_, nullptr);
    // Node i has i, g = i % 4 and, for odd i, a text t; it links to (i + 3) % 40.
    ASSERT_TRUE(run("UNWIND range(0, 39) AS i CREATE (:P {i: i, g: i % 4, t: CASE WHEN i % 2 = 1 THEN 'odd' END})").ok());
    ASSERT_TRUE(run("MATCH (a:P), (b:P) WHERE b.i = (a.i + 3) % 40 CREATE (a)-[:T]->(b)").ok());
  }

  StatementOutcome run(const std::string& text, const Params& params = {}) { return run_cypher(*db_, text, params); }

  std::pair<std::vector<Row>, uint64_t> run_counting(const std::string& text, const std::string& event,
                                                     const Params& params = {}) {
    const uint64_t before = events(event);
    auto outcome = run(text, params);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {{}, 0};
    return {outcome.value().rows, events(event) - before};
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_F(PartnerValuesTest, PartnersReadOnlyThePropertiesThePlanReads) {
  // The row executor's expansion (the batch executor would take this one).
  core::testing::ScopedEnv rows_only("VELKOR_BATCH_EXEC", "0");
  // Ranges, not an equality: an equality on b alone would walk the pattern
  // from b; sorted, so that the rows come through the operators.
  auto [rows, ran] = run_counting("MATCH (a:P)-[:T]->(b:P) WHERE b.g > 0 AND b.g < 2 RETURN b.i AS i ORDER BY i",
                                  "walker::partner_values.read");
  EXPECT_GE(ran, 1u);
  std::vector<int64_t> expected;
  for (int64_t i = 0; i < kNodes; ++i) {
    if (i % 4 == 1) expected.push_back(i);
  }
  EXPECT_EQ(sorted_ints(rows, "i"), expected);
}

TEST_F(PartnerValuesTest, WholePartnersKeepEveryPropertyAndLabel) {
  auto [rows, ran] = run_counting("MATCH (a:P {i: 0})-[:T]->(b:P) RETURN b", "walker::partner_values.read");
  EXPECT_EQ(ran, 0u);
  ASSERT_EQ(rows.size(), 1u);
  const auto* node = rows[0].at("b").get_if<core::NodeValue>();
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->labels.contains("P"));
  EXPECT_EQ(node->properties.at("i"), RuntimeValue(int64_t{3}));
  EXPECT_EQ(node->properties.at("g"), RuntimeValue(int64_t{3}));
  EXPECT_EQ(node->properties.at("t"), RuntimeValue(std::string("odd")));
}

TEST_F(PartnerValuesTest, ParameterFiltersOverAScanTestTheColumns) {
  Params params;
  params["ts"] = RuntimeValue(core::RuntimeList{RuntimeValue(std::string("odd")), RuntimeValue(std::string("x"))});
  params["x"] = RuntimeValue(int64_t{30});
  auto [rows, ran] = run_counting("MATCH (n:P) WHERE n.t IN $ts AND n.i > $x RETURN n.i AS i",
                                  "walker::column_filtered_scan.ran", params);
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(sorted_ints(rows, "i"), (std::vector<int64_t>{31, 33, 35, 37, 39}));

  // A null in the list is left to the evaluator, which answers the same.
  params["ts"] = RuntimeValue(core::RuntimeList{RuntimeValue(std::string("odd")), RuntimeValue()});
  std::tie(rows, ran) = run_counting("MATCH (n:P) WHERE n.t IN $ts AND n.i > $x RETURN n.i AS i",
                                     "walker::column_filtered_scan.ran", params);
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(sorted_ints(rows, "i"), (std::vector<int64_t>{31, 33, 35, 37, 39}));
}

// A filter of the partners above a streamed expansion is tested once per
// distinct partner before rows are made, and the partners' other values
// (the sources' too, behind a filter few pass) are read at their rows in
// the flushed table; in memory alike. Node i (of kMany) has i, g = i % 4,
// a text t, and links to i + 1 and i + 7.
class TestedPartnersTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr int64_t kMany = 400;

  void SetUp() override {
    db_ = testing::open_memory_database("tested-partners-", 1 << 22);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kMany - 1) +
                    ") AS i CREATE (:P {i: i, g: i % 4, t: 't' + toString(i)})")
                    .ok());
    ASSERT_TRUE(run("MATCH (a:P), (b:P) WHERE b.i = a.i + 1 OR b.i = a.i + 7 CREATE (a)-[:T]->(b)").ok());
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
  }

  StatementOutcome run(const std::string& text, const Params& params = {}) { return run_cypher(*db_, text, params); }

  std::shared_ptr<storage::Database> db_;
};

TEST_P(TestedPartnersTest, PartnersFailingTheFilterMakeNoRow) {
  core::testing::ScopedEnv rows_only("VELKOR_BATCH_EXEC", "0");
  // The flushed partners' values at their rows, whatever share they are.
  core::testing::ScopedEnv partner_rows("VELKOR_PARTNER_READS", "at_rows");
  const uint64_t tested = events("walker::partner_values.tested");
  const uint64_t at_rows = events("fetch_partner_properties.at_rows");
  const uint64_t scanned = events("walker::column_filtered_scan.ran");
  Params params;
  params["x"] = RuntimeValue(int64_t{kMany - 4});
  auto outcome = run("MATCH (a:P)-[:T]->(b:P) WHERE a.i > $x AND b.g = 3 RETURN a.t AS a, b.t AS b ORDER BY a", params);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  std::vector<std::string> pairs;
  for (const Row& row : outcome.value().rows) {
    pairs.push_back(*row.at("a").get_if<std::string>() + ">" + *row.at("b").get_if<std::string>());
  }
  std::sort(pairs.begin(), pairs.end());
  // Sources 397..399; partners 398, 399 (and 404.. that are no node): only 399 has g 3.
  EXPECT_EQ(pairs, (std::vector<std::string>{"t398>t399"}));
  EXPECT_EQ(events("walker::partner_values.tested") - tested, 1u);
  EXPECT_GE(events("walker::column_filtered_scan.ran") - scanned, 1u);
  if (GetParam()) EXPECT_GE(events("fetch_partner_properties.at_rows") - at_rows, 1u);

  // Counted alike.
  params["x"] = RuntimeValue(int64_t{kMany - 40});
  outcome = run("MATCH (a:P)-[:T]->(b:P) WHERE a.i > $x AND b.g = 3 RETURN count(*) AS n", params);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  // Sources 361..399; partners with g 3 below 400: 363, ..., 399 (10 of
  // them), each reached from b - 1 and, but 363 and 367, from b - 7.
  EXPECT_EQ(outcome.value().rows.at(0).at("n"), RuntimeValue(int64_t{18}));
  EXPECT_EQ(events("walker::partner_values.tested") - tested, 2u);
}

TEST_P(TestedPartnersTest, ScannedSourcesAreReadOnlyForTheRowsThatPass) {
  core::testing::ScopedEnv rows_only("VELKOR_BATCH_EXEC", "0");
  // A range on b (g is 0..3), so that the pattern is still walked from a
  // (as written: the estimates would start from the few b that pass).
  core::testing::ScopedEnv written_start("VELKOR_ESTIMATED_START", "0");
  const uint64_t late = events("walker::pipeline.late_source_read");
  auto outcome = run("MATCH (a:P)-[:T]->(b:P) WHERE b.g > 2 AND b.i < 12 RETURN a.t AS a, a.g AS g, b.i AS i ORDER BY a");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  std::vector<std::string> rows;
  for (const Row& row : outcome.value().rows) {
    rows.push_back(*row.at("a").get_if<std::string>() + "/" + std::to_string(*row.at("g").get_if<int64_t>()) + ">" +
                   std::to_string(*row.at("i").get_if<int64_t>()));
  }
  std::sort(rows.begin(), rows.end());
  // Partners 3, 7, 11, from b - 1 and (7 and 11) from b - 7.
  EXPECT_EQ(rows, (std::vector<std::string>{"t0/0>7", "t10/2>11", "t2/2>3", "t4/0>11", "t6/2>7"}));
  EXPECT_EQ(events("walker::pipeline.late_source_read") - late, 1u);
}

TEST_P(TestedPartnersTest, AFilterReadingTheSourceTooMakesEveryRow) {
  const uint64_t tested = events("walker::partner_values.tested");
  auto outcome = run("MATCH (a:P)-[:T]->(b:P) WHERE b.g = 3 AND a.i + 1 = b.i AND b.i < 20 RETURN b.i AS i");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(sorted_ints(outcome.value().rows, "i"), (std::vector<int64_t>{3, 7, 11, 15, 19}));
  EXPECT_EQ(events("walker::partner_values.tested") - tested, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, TestedPartnersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "flushed" : "memtable"; });

}  // namespace
}  // namespace velkor::query
