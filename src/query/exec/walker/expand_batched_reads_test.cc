// Projections of a one-hop expansion whose relationships come from ranged
// reads of one large edge table, from the sources (a few) or from the
// targets that pass their tests (a few, beside many sources): the rows a
// plain enumeration of the edge list gives, in the operators' order
// (sources ascending, then partners ascending), with the batched read's
// event, as rows and as the columns' cells; and the same rows where a
// memtable edge leaves them to the other reads.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/test_support.h"
#include "query/cost/statistics.h"
#include "query/exec/walker/plan_facts.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/optimize.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"
#include "storage/read/read_test_support.h"

namespace velkor::query {
namespace {

using storage::testing::nid;
using storage::testing::props;

// Keys 2k of the edge tables have partners 2(k+1+j)+1 for j <= k % 3; the
// hub (v = 0) has 3,000 more. Every id below kIds is a node :P with v = n % 97
// and name "n<n>", except every 50th odd id (relationships to nodes that
// are not stored).
constexpr uint64_t kKeys = 70000;
constexpr uint64_t kIds = 2 * kKeys + 10;
constexpr uint64_t kHub = 970;

bool stored(uint64_t n) { return n % 100 != 51; }
int64_t v_of(uint64_t n) { return static_cast<int64_t>(n % 97); }

std::vector<storage::testing::EdgeVersion> edges() {
  std::vector<storage::testing::EdgeVersion> out;
  for (uint64_t k = 0; k < kKeys; ++k) {
    for (uint64_t j = 0; j <= k % 3; ++j) out.push_back({nid(2 * k), nid(2 * (k + 1 + j) + 1), 1000 + k, props({})});
  }
  for (uint64_t j = 0; j < 3000; ++j) out.push_back({nid(kHub), nid(80 * j + 1), 900, props({})});
  return out;
}

using Tuple = std::tuple<std::string, std::string, int64_t>;

// The rows of `MATCH (a:P)-[:KNOWS]->(b:P)` (or `<-` when `incoming`)
// whose ends pass the tests, as (a.name, b.name, b.v).
template <class SourceTest, class TargetTest>
std::vector<Tuple> enumerated(const std::vector<storage::testing::EdgeVersion>& list, bool incoming,
                              const SourceTest& source_test, const TargetTest& target_test) {
  std::map<uint64_t, std::set<uint64_t>> partners;
  auto number = [](const core::NodeId& id) {
    uint64_t n = 0;
    for (int i = 8; i < 16; ++i) n = (n << 8) | id.bytes()[i];
    return n;
  };
  for (const auto& e : list) {
    const uint64_t src = number(e.src), dst = number(e.dst);
    if (incoming) partners[dst].insert(src);
    else partners[src].insert(dst);
  }
  std::vector<Tuple> out;
  for (const auto& [a, bs] : partners) {
    if (a >= kIds || !stored(a) || !source_test(v_of(a))) continue;
    for (uint64_t b : bs) {
      if (b >= kIds || !stored(b) || !target_test(v_of(b))) continue;
      out.emplace_back("n" + std::to_string(a), "n" + std::to_string(b), v_of(b));
    }
  }
  return out;
}

Tuple tuple_of(const core::RuntimeValue& a_value, const core::RuntimeValue& b_value,
               const core::RuntimeValue& v_value) {
  const auto* a = a_value.get_if<std::string>();
  const auto* b = b_value.get_if<std::string>();
  const auto* v = v_value.get_if<int64_t>();
  return Tuple(a ? *a : "?", b ? *b : "?", v ? *v : -1);
}

std::vector<Tuple> tuples(const std::vector<Row>& rows) {
  std::vector<Tuple> out;
  for (const Row& row : rows) out.push_back(tuple_of(row.at("a"), row.at("b"), row.at("bv")));
  return out;
}

// Cells of the columns a, b, bv; these plain values come packed.
std::vector<Tuple> tuples(const walker::ResultCells& result) {
  std::vector<Tuple> out;
  EXPECT_TRUE(result.cells.empty());
  EXPECT_EQ(result.packed.size(), 3u);
  if (result.packed.size() != 3) return out;
  for (const PackedColumn& column : result.packed) EXPECT_EQ(column.size(), result.rows);
  for (size_t r = 0; r < result.rows; ++r) {
    out.push_back(tuple_of(result.packed[0].value(r), result.packed[1].value(r), result.packed[2].value(r)));
  }
  return out;
}

using core::testing::events;

plan::LogicalPlan planned(const storage::Snapshot& snap, const std::string& text) {
  auto parsed = parse_statement(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto lowered = plan::lower_query(parsed.value());
  EXPECT_TRUE(lowered.ok()) << text;
  return optimize(std::move(lowered).value(), cost::build_statistics(snap.manifest()));
}

walker::RowsResult run(const storage::Snapshot& snap, const std::string& text) {
  plan::LogicalPlan plan = planned(snap, text);
  return walker::execute(plan, snap, {}, walker::plan_used_variables(plan));
}

std::optional<walker::CellsResult> run_cells(const storage::Snapshot& snap, const std::string& text) {
  plan::LogicalPlan plan = planned(snap, text);
  return walker::execute_cells(plan, snap, {}, walker::plan_used_variables(plan), walker::plan_facts(plan));
}

TEST(ExpandBatchedReads, RowsOfAPlainEnumerationFromEitherEnd) {
  const std::vector<storage::testing::EdgeVersion> list = edges();
  storage::testing::ReadFixture fx;
  std::vector<storage::testing::NodeVersion> nodes;
  for (uint64_t n = 0; n < kIds; ++n) {
    if (!stored(n)) continue;
    nodes.push_back({nid(n), 1, {"P"}, props({{"v", v_of(n)}, {"name", "n" + std::to_string(n)}})});
  }
  fx.add_node_table("P", std::move(nodes));
  fx.add_edge_tables("KNOWS", list);

  auto few = [](int64_t v) { return v < 2; };
  auto all = [](int64_t) { return true; };
  auto high = [](int64_t v) { return v > 40; };
  auto low = [](int64_t v) { return v < 2; };
  auto above = [](int64_t v) { return v > 10; };
  struct Case {
    std::string where;
    bool incoming;
    std::vector<Tuple> expected;
  };
  const std::string out = "MATCH (a:P)-[:KNOWS]->(b:P) ";
  const std::string in = "MATCH (a:P)<-[:KNOWS]-(b:P) ";
  const std::vector<Case> cases = {
      // A few sources (the hub among them).
      {"WHERE a.v < 2 AND b.v > 40", false, enumerated(list, false, few, high)},
      {"WHERE a.v < 2", true, enumerated(list, true, few, all)},
      // Every node a source, a few targets.
      {"WHERE b.v < 2", false, enumerated(list, false, all, low)},
      {"WHERE b.v < 2", true, enumerated(list, true, all, low)},
      {"WHERE a.v > 10 AND b.v < 2", false, enumerated(list, false, above, low)},
  };
  for (bool memtable_edge : {false, true}) {
    if (memtable_edge) {
      // Not on any row's ends: the answers stay, the reads change.
      fx.put_edge("OTHER", {nid(4), nid(8), 99000, props({})});
      fx.put_edge("KNOWS", {nid(kIds + 4), nid(kIds + 8), 99001, props({})});
    }
    for (const Case& c : cases) {
      // Caches of its own: a block another statement built would answer.
      storage::SessionCaches caches = storage::testing::all_caches();
      auto snap = fx.snapshot(caches);
      snap->TEST_set_ranged_read_threshold(1);
      const std::string text = (c.incoming ? in : out) + c.where + " RETURN a.name AS a, b.name AS b, b.v AS bv";
      const uint64_t served = events("storage::ranged_partners_of_batch.served");
      const uint64_t projected = events("walker::expand_projection.ran");
      auto got = run(*snap, text);
      ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
      EXPECT_EQ(tuples(got.value()), c.expected) << text << " " << memtable_edge;
      EXPECT_GT(c.expected.size(), 100u) << text;
      EXPECT_EQ(events("walker::expand_projection.ran"), projected + 1) << text;
      EXPECT_EQ(events("storage::ranged_partners_of_batch.served"), served + (memtable_edge ? 0 : 1))
          << text << " " << memtable_edge;
      // The same rows as cells, from caches of their own again.
      storage::SessionCaches cell_caches = storage::testing::all_caches();
      auto cell_snap = fx.snapshot(cell_caches);
      cell_snap->TEST_set_ranged_read_threshold(1);
      auto cells = run_cells(*cell_snap, text);
      ASSERT_TRUE(cells.has_value()) << text;
      ASSERT_TRUE(cells->ok()) << text << ": " << cells->error().text();
      EXPECT_EQ(tuples(cells->value()), c.expected) << text << " " << memtable_edge;
      EXPECT_EQ(events("storage::ranged_partners_of_batch.served"), served + (memtable_edge ? 0 : 2))
          << text << " " << memtable_edge;
    }
  }
}

}  // namespace
}  // namespace velkor::query
