// A scan filtered on property tests whose plan returns whole nodes tests
// the columns and reads the few passing nodes whole by id, as its count
// events show; all of them take the record scan (between the two, the
// share rule chooses). Both answer what a
// formula of the graph gives, before and after a flush.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 800;
constexpr int64_t kGroups = 100;

using core::testing::events;

class WholeFilteredScanTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("whole-filtered-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) +
                    ") AS i CREATE (:P {i: i, g: i % " + std::to_string(kGroups) + ", t: 'x' + toString(i)})")
                    .ok());
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
  }

  StatementOutcome run(const std::string& text, const Params& params = {}) { return run_cypher(*db_, text, params); }

  // The `i` of each returned node, in row order, after checking the node
  // is whole; and how often `event` ran.
  std::pair<std::vector<int64_t>, uint64_t> run_counting(const std::string& text, const std::string& event,
                                                         const Params& params = {}) {
    const uint64_t before = events(event);
    auto outcome = run(text, params);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {{}, 0};
    std::vector<int64_t> out;
    for (const Row& row : outcome.value().rows) {
      const auto* node = row.at("n").get_if<core::NodeValue>();
      EXPECT_NE(node, nullptr);
      if (node == nullptr) continue;
      EXPECT_TRUE(node->labels.contains("P"));
      EXPECT_EQ(node->properties.size(), 3u);
      const int64_t i = *node->properties.at("i").get_if<int64_t>();
      EXPECT_EQ(node->properties.at("t"), RuntimeValue("x" + std::to_string(i)));
      out.push_back(i);
    }
    return {out, events(event) - before};
  }

  std::shared_ptr<storage::Database> db_;
};

// The nodes whose g is `g`, ascending (ids grow with creation).
std::vector<int64_t> group(int64_t g) {
  std::vector<int64_t> out;
  for (int64_t i = g; i < kNodes; i += kGroups) out.push_back(i);
  return out;
}

TEST_P(WholeFilteredScanTest, AParameterFilterReadsTheFewPassingNodesById) {
  Params params;
  params["g"] = RuntimeValue(int64_t{7});
  auto [rows, ran] =
      run_counting("MATCH (n:P) WHERE n.g = $g RETURN n", "walker::column_filtered_scan.whole_by_id", params);
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, group(7));

  // Half the label passes: whichever read the share rule takes, the same
  // answer.
  params["g"] = RuntimeValue(int64_t{50});
  std::tie(rows, ran) =
      run_counting("MATCH (n:P) WHERE n.g < $g RETURN n", "walker::column_filtered_scan.whole_by_id", params);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kNodes / 2));

  // Every node passes: the records are scanned, with the same answer.
  params["g"] = RuntimeValue(kGroups);
  std::tie(rows, ran) =
      run_counting("MATCH (n:P) WHERE n.g < $g RETURN n", "walker::column_filtered_scan.whole_by_id", params);
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kNodes));
}

TEST_P(WholeFilteredScanTest, PushedLiteralPredicatesReadTheFewPassingNodesById) {
  auto [rows, ran] = run_counting("MATCH (n:P) WHERE n.g = 7 RETURN n", "walker::few_passing_values.by_id");
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(rows, group(7));

  // Half the label: whichever read the share rule takes, the same answer.
  std::tie(rows, ran) = run_counting("MATCH (n:P) WHERE n.g < 50 RETURN n", "walker::few_passing_values.by_id");
  EXPECT_EQ(rows.size(), static_cast<size_t>(kNodes / 2));

  // Every node passes: the record scan reads them all.
  std::tie(rows, ran) = run_counting("MATCH (n:P) WHERE n.g < 100 RETURN n", "walker::few_passing_values.by_id");
  EXPECT_EQ(ran, 0u);
  EXPECT_EQ(rows.size(), static_cast<size_t>(kNodes));
}

INSTANTIATE_TEST_SUITE_P(Stores, WholeFilteredScanTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "flushed" : "memtable"; });

}  // namespace
}  // namespace velkor::query
