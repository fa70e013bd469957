// A flushed label scan filtered on a number that returns other properties
// may read only the passing nodes' ids (from the side-car's id chunks) and
// their values at their rows, or read the table's ids and the values by id.
// Which one a filter takes is a share rule that VELKOR_LATE_IDS overrides:
// each statement runs with the late reads forced, refused and left to the
// rule, and every answer is what a formula of the graph gives, boundary
// values included. Nodes in memory are merged by id whatever the setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

using core::RuntimeValue;

constexpr int64_t kNodes = 2000;

using core::testing::events;

// Node i's score: a permutation of 0..kNodes-1 as floats, so that the
// nodes that pass are spread over the table.
double score_of(int64_t i) { return static_cast<double>(i * 7919 % kNodes); }

class LateFilteredRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("late-filtered-");
    ASSERT_NE(db_, nullptr);
    const std::string n = std::to_string(kNodes);
    ASSERT_TRUE(run("UNWIND range(0, " + n + " - 1) AS i CREATE (:P {i: i, s: toFloat(i * 7919 % " + n +
                    "), t: 'x' + toString(i)})")
                    .ok());
    ASSERT_TRUE(testing::flush_memtable(*db_));
  }

  StatementOutcome run(const std::string& text, const Params& params = {}) { return run_cypher(*db_, text, params); }

  // The `i` of each row (checking its `t`), in row order.
  std::vector<int64_t> rows_of(const std::string& text, const Params& params) {
    auto outcome = run(text, params);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok()) return {};
    std::vector<int64_t> out;
    for (const Row& row : outcome.value().rows) {
      const int64_t i = *row.at("i").get_if<int64_t>();
      EXPECT_EQ(row.at("t"), RuntimeValue("x" + std::to_string(i)));
      out.push_back(i);
    }
    return out;
  }

  std::shared_ptr<storage::Database> db_;
};

// The nodes whose score passes `test`, ascending by i (ids grow with creation).
std::vector<int64_t> passing(const std::function<bool(double)>& test) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < kNodes; ++i) {
    if (test(score_of(i))) out.push_back(i);
  }
  return out;
}

// The settings of VELKOR_LATE_IDS in the order a test runs them: the late
// reads first, as reading the table's ids caches them for later scans.
constexpr const char* kForced = "always";
constexpr const char* kRefused = "never";

TEST_F(LateFilteredRowsTest, PassingRowsReadOnlyTheirIdsAndValuesAtTheirRowsWhenForced) {
  const double x = kNodes - 40;
  struct Case {
    std::string op;
    RuntimeValue bound;
    std::function<bool(double)> test;
    bool few = true;  // a few dozen rows at most: their values are read at their rows
  };
  const std::vector<Case> cases{
      {">", RuntimeValue(x), [&](double s) { return s > x; }},
      {">=", RuntimeValue(x), [&](double s) { return s >= x; }},
      {">=", RuntimeValue(static_cast<int64_t>(x)), [&](double s) { return s >= x; }},  // an integer meets floats
      {"<", RuntimeValue(30.0), [](double s) { return s < 30.0; }},
      {"<=", RuntimeValue(int64_t{30}), [](double s) { return s <= 30.0; }},
      {"=", RuntimeValue(123.0), [](double s) { return s == 123.0; }},
      {">", RuntimeValue(1e9), [](double) { return false; }},
      {">=", RuntimeValue(kNodes / 2.0), [](double s) { return s >= kNodes / 2.0; }, false},  // half the table
  };
  for (const char* setting : {kForced, kRefused, static_cast<const char*>(nullptr)}) {
    core::testing::ScopedEnv late("VELKOR_LATE_IDS", setting);
    for (const Case& c : cases) {
      SCOPED_TRACE("s " + c.op + ", VELKOR_LATE_IDS=" + (setting ? setting : "(unset)"));
      Params params;
      params["x"] = c.bound;
      const uint64_t ids_before = events("storage::scan_label_projected.late_ids");
      const uint64_t values_before = events("storage::placed_properties.read");
      const std::vector<int64_t> want = passing(c.test);
      EXPECT_EQ(rows_of("MATCH (n:P) WHERE n.s " + c.op + " $x RETURN n.i AS i, n.t AS t", params), want);
      const uint64_t late = events("storage::scan_label_projected.late_ids") - ids_before;
      if (setting == kForced) {
        EXPECT_EQ(late, 1u);
        if (c.few) {
          EXPECT_EQ(events("storage::placed_properties.read") - values_before, want.empty() ? 0u : 1u);
        }
      } else if (setting == kRefused) {
        EXPECT_EQ(late, 0u);
      }
    }
  }
}

// A scan under a top (the batch pipeline) ordered by a text: forced, the
// passing rows' texts are read at their rows, the column never decoded
// whole; refused, the column is read; the answer is the formula's alike.
TEST_F(LateFilteredRowsTest, PassingRowsOfAScanUnderATopReadTheirTextsAtTheirRows) {
  struct Case {
    double bound;
    std::function<bool(double)> test;
  };
  const std::vector<Case> cases{
      {kNodes - 40.0, [](double s) { return s >= kNodes - 40.0; }},
      {kNodes / 2.0, [](double s) { return s >= kNodes / 2.0; }},
      {1e9, [](double) { return false; }},
  };
  for (const char* setting : {kForced, kRefused, static_cast<const char*>(nullptr)}) {
    core::testing::ScopedEnv late("VELKOR_LATE_IDS", setting);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.bound) + ", VELKOR_LATE_IDS=" + (setting ? setting : "(unset)"));
      Params params;
      params["x"] = RuntimeValue(c.bound);
      const uint64_t before = events("storage::scan_label_projected.late_values");
      const std::vector<int64_t> want = passing(c.test);
      std::vector<int64_t> got = rows_of("MATCH (n:P) WHERE n.s >= $x RETURN n.i AS i, n.t AS t ORDER BY t LIMIT 100000", params);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
      const uint64_t read_late = events("storage::scan_label_projected.late_values") - before;
      if (setting == kForced) {
        EXPECT_EQ(read_late, want.empty() ? 0u : 1u);
      } else if (setting == kRefused) {
        EXPECT_EQ(read_late, 0u);
      }
    }
  }
}

TEST_F(LateFilteredRowsTest, NodesInMemoryReadByIdWhateverTheSetting) {
  // One node moved into the selection, one out, one deleted: the memtable
  // holds versions of the label's nodes, so every row is merged.
  ASSERT_TRUE(run("MATCH (n:P) WHERE n.i = 5 SET n.s = 1e6").ok());
  ASSERT_TRUE(run("MATCH (n:P) WHERE n.s = " + std::to_string(kNodes - 1) + ".0 SET n.s = -1.0").ok());
  ASSERT_TRUE(run("MATCH (n:P) WHERE n.s = " + std::to_string(kNodes - 2) + ".0 DELETE n").ok());
  Params params;
  params["x"] = RuntimeValue(kNodes - 40.0);
  std::vector<int64_t> want;
  for (int64_t i : passing([](double s) { return s > kNodes - 40.0; })) {
    if (score_of(i) < kNodes - 2) want.push_back(i);
  }
  want.push_back(5);
  std::sort(want.begin(), want.end());
  for (const char* setting : {kForced, kRefused, static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(std::string("VELKOR_LATE_IDS=") + (setting ? setting : "(unset)"));
    core::testing::ScopedEnv late("VELKOR_LATE_IDS", setting);
    const uint64_t merged_before = events("storage::scan_label_projected.late_ids");
    EXPECT_EQ(rows_of("MATCH (n:P) WHERE n.s > $x RETURN n.i AS i, n.t AS t", params), want);
    EXPECT_EQ(events("storage::scan_label_projected.late_ids") - merged_before, 0u);
  }
}

}  // namespace
}  // namespace velkor::query
