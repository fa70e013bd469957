// Statements that bind relationship values over edge tables read by ranges
// give the rows they give over whole-table reads: relationships returned
// whole, their properties and type, and a relationship property filter, in
// every direction.
#include <gtest/gtest.h>

#include "query/cost/statistics.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/optimize.h"
#include "query/parser/statement_parser.h"
#include "query/plan/lower.h"
#include "storage/read/fenced_edge_graph_test_support.h"

namespace velkor::query {
namespace {

using storage::testing::nid;

// Takes the statement through every stage from text to rows, with the plan optimized on statistics
// of the very snapshot it then reads, and executed with the variables that plan uses.
walker::RowsResult run(const storage::Snapshot& snap, const std::string& text, const Params& params) {
  auto parsed = parse_statement(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto lowered = plan::lower_query(parsed.value());
  EXPECT_TRUE(lowered.ok()) << text;
  plan::LogicalPlan plan = optimize(std::move(lowered).value(), cost::build_statistics(snap.manifest()));
  return walker::execute(plan, snap, params, walker::plan_used_variables(plan));
}

// The adjacency cache is dropped so that no cached block can answer an expansion in place of the
// edge table reads compared here; the threshold is then the one setting in which two snapshots of
// a fixture differ.
std::unique_ptr<storage::Snapshot> snapshot_of(const storage::testing::ReadFixture& fx, uint64_t ranged_threshold) {
  storage::SessionCaches caches = storage::testing::all_caches();
  caches.adjacency_cache = nullptr;
  auto snap = fx.snapshot(caches);
  snap->TEST_set_ranged_read_threshold(ranged_threshold);
  return snap;
}

TEST(ExpandRelationshipValues, SameRowsAsWholeTableReads) {
  // Each statement makes the expansion read relationship properties: the first three because r is
  // used, the last through its inline test on since, although r itself is never returned.
  const char* statements[] = {
      "MATCH (p:Person {_id: $id})-[r:KNOWS]->(q) RETURN q, r",
      "MATCH (p:Person {_id: $id})<-[r:KNOWS]-(q) RETURN q, r.w AS w, r.since AS since, r.note AS note, type(r) AS t",
      "MATCH (p:Person {_id: $id})-[r:KNOWS]-(q) RETURN properties(r) AS props, q, r",
      "MATCH (p:Person {_id: $id})-[r:KNOWS {since: 100}]->(q) RETURN q",
  };
  for (bool properties : {false, true}) {
    storage::testing::ReadFixture fx;
    storage::testing::add_fenced_graph(fx, properties);
    storage::testing::add_mixed_versions(fx);
    std::vector<core::NodeId> probes{nid(2 * storage::testing::kFencedKeys + 4), nid(999, 0xee), nid(7, 0xee)};
    // Adds 36 ids, 196 to 231, to the three above, so each round compares 39 probes over 4
    // statements, 156 results.
    for (uint64_t n = 196; n < 232; ++n) probes.push_back(nid(n));
    // Nodes at both ends of every probe's relationships.
    for (const core::NodeId& id : probes) fx.put_node({id, 1, {"Person"}, storage::testing::props({})});
    for (uint64_t n = 0; n < 300; ++n) fx.put_node({nid(n), 1, {"Person"}, storage::testing::props({})});
    // Both snapshots are taken after the last put, so they see the same data.
    auto ranged = snapshot_of(fx, 1);
    auto whole = snapshot_of(fx, uint64_t{1} << 62);
    size_t rows = 0;
    for (const char* statement : statements) {
      for (const core::NodeId& id : probes) {
        Params params{{"id", core::RuntimeValue(core::format_node_id(id))}};
        auto got = run(*ranged, statement, params);
        // Stops the test on an error, since value() below needs a result; a mere difference in
        // rows lets the remaining probes run.
        ASSERT_TRUE(got.ok()) << statement << ": " << got.error().text();
        auto expected = run(*whole, statement, params);
        ASSERT_TRUE(expected.ok()) << statement << ": " << expected.error().text();
        EXPECT_EQ(got.value(), expected.value()) << statement << " " << core::format_node_id(id);
        rows += got.value().size();
      }
    }
    // Two empty results also compare equal, so the total shows that the probes really matched
    // relationships in this round.
    EXPECT_GT(rows, 100u) << properties;
  }
}

}  // namespace
}  // namespace velkor::query
