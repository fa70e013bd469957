// A labelled scan filtered on property tests runs the tests on the tables'
// columns, as its count events show: a flat typed array for a column of one
// numeric kind, the coded column for texts; a count over such a Filter is
// the selection's size. Answers are those a formula of the graph gives,
// before and after a flush.
#include <gtest/gtest.h>

#include <string>

#include "core/test_support.h"
#include "query/runner/run_cypher.h"
#include "query/testing/memory_database.h"

namespace velkor::query {
namespace {

constexpr int64_t kNodes = 1000;

using core::testing::events;

class ColumnTestsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = testing::open_memory_database("column-tests-");
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(run("UNWIND range(0, " + std::to_string(kNodes - 1) +
                    ") AS i CREATE (:P {i: i, f: i / 4.0, t: 'x' + toString(i % 10)})")
                    .ok());
    if (GetParam()) {
      ASSERT_TRUE(testing::flush_memtable(*db_));
    }
  }

  StatementOutcome run(const std::string& text, const Params& params = {}) { return run_cypher(*db_, text, params); }

  int64_t count(const std::string& text, const Params& params = {}) {
    auto outcome = run(text, params);
    EXPECT_TRUE(outcome.ok()) << text << ": " << (outcome.ok() ? "" : outcome.error().message);
    if (!outcome.ok() || outcome.value().rows.size() != 1) return -1;
    const auto* n = outcome.value().rows[0].at("n").get_if<int64_t>();
    return n == nullptr ? -1 : *n;
  }

  std::shared_ptr<storage::Database> db_;
};

TEST_P(ColumnTestsTest, ACountOverColumnTestsIsTheSelectionsSize) {
  const uint64_t counts = events("walker::column_filtered_scan.count");
  const uint64_t arrays = events("storage::scan_label_projected.array_test");
  const uint64_t coded = events("storage::scan_label_projected.coded_test");
  Params params{{"x", core::RuntimeValue(int64_t{900})}};
  EXPECT_EQ(count("MATCH (p:P) WHERE p.i > $x RETURN count(*) AS n", params), kNodes - 901);
  EXPECT_EQ(count("MATCH (p:P) WHERE p.f <= 10 AND p.i <> 3 RETURN count(p) AS n"), 40);
  Params names{{"names", core::RuntimeValue(core::RuntimeList{core::RuntimeValue("x1"), core::RuntimeValue("x2")})}};
  EXPECT_EQ(count("MATCH (p:P) WHERE p.t IN $names AND p.i >= 500 RETURN count(*) AS n", names), 100);
  EXPECT_EQ(events("walker::column_filtered_scan.count") - counts, 3u);
  if (GetParam()) {
    // Flushed: the numbers come as flat arrays, the texts coded.
    EXPECT_EQ(events("storage::scan_label_projected.array_test") - arrays, 4u);
    EXPECT_EQ(events("storage::scan_label_projected.coded_test") - coded, 1u);
  }
}

TEST_P(ColumnTestsTest, RowsOfATestedScanReadOnlyTheirProperties) {
  auto outcome = run("MATCH (p:P) WHERE p.i >= 995 AND p.t <> 'x7' RETURN p.i AS i, p.f AS f ORDER BY i");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  std::vector<int64_t> found;
  for (const Row& row : outcome.value().rows) {
    const int64_t i = *row.at("i").get_if<int64_t>();
    EXPECT_EQ(*row.at("f").get_if<double>(), static_cast<double>(i) / 4.0);
    found.push_back(i);
  }
  EXPECT_EQ(found, (std::vector<int64_t>{995, 996, 998, 999}));
}

INSTANTIATE_TEST_SUITE_P(Flushed, ColumnTestsTest, ::testing::Bool());

}  // namespace
}  // namespace velkor::query
