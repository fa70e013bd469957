#include "storage/read/matched_edge_count.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::NodeVersion;
using testing::nid;
using testing::props;

// Nodes 1..3 in a table, node 3 tombstoned in memory, node 4 only staged;
// edges to each of them and to the never-written node 9, in tables and in
// memory. Only edges whose ends are both live count, on every path.
TEST(MatchedEdgeCountTest, EdgesWithAnAbsentEndAreNotCounted) {
  testing::ReadFixture fx;
  fx.add_node_table("P", {NodeVersion{nid(1), 1, {"P"}, props({})}, NodeVersion{nid(2), 2, {"P"}, props({})},
                          NodeVersion{nid(3), 3, {"P"}, props({})}});
  fx.add_edge_tables("R", {{nid(1), nid(2), 4, props({})}, {nid(1), nid(9), 5, props({})},
                           {nid(2), nid(3), 6, props({})}});
  fx.put_edge("R", {nid(9), nid(1), 7, props({})});
  fx.put_edge("R", {nid(2), nid(1), 8, props({})});
  fx.put_edge("S", {nid(1), nid(4), 9, props({})});
  fx.put_node(NodeVersion{nid(3), 10, {"P"}, std::nullopt});
  fx.stage_node(NodeVersion{nid(4), 11, {"P"}, props({})});
  const std::vector<std::string> r{"R"}, both{"R", "S"};
  for (const SessionCaches& caches : {testing::all_caches(), SessionCaches{}}) {
    auto committed = fx.snapshot(caches);
    EXPECT_EQ(committed->count_edge_type("R").value(), 5u) << "every stored edge";
    EXPECT_EQ(count_edges_between_live_nodes(*committed, r).value(), 2u);  // 1->2, 2->1
    EXPECT_EQ(count_edges_between_live_nodes(*committed, both).value(), 2u) << "4 is only staged";
    auto staged = fx.snapshot(caches, true);
    EXPECT_EQ(count_edges_between_live_nodes(*staged, both).value(), 3u) << "with the batch, 1->4 counts";
    EXPECT_EQ(count_edges_between_live_nodes(*staged, std::vector<std::string>{"T"}).value(), 0u);
  }
}

// Random versions of nodes and edges in a table, the memtable and the staged
// writes (each with an LSN of its own), counted against a plain model: the
// newest version of each node and edge decides, and an edge counts when it
// and both its ends are live. Edges of one pair in several places, deleted
// edges and edges to nodes never written are all met.
TEST(MatchedEdgeCountTest, CountsWhatTheNewestVersionsHold) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    constexpr uint64_t kNodes = 40;
    uint64_t lsn = 0;
    testing::ReadFixture fx;
    struct Version {
      uint64_t lsn;
      bool live;
    };
    // Per node / edge: the committed newest version, and the staged one.
    std::map<uint64_t, Version> nodes, staged_nodes;
    std::map<std::pair<uint64_t, uint64_t>, Version> edges, staged_edges;
    std::vector<NodeVersion> table_nodes;
    for (uint64_t n = 1; n <= kNodes; ++n) {
      if (rng() % 4 == 0) continue;  // never in a table
      table_nodes.push_back(NodeVersion{nid(n), ++lsn, {"P"}, props({})});
      nodes[n] = {lsn, true};
    }
    fx.add_node_table("P", table_nodes);
    std::vector<EdgeVersion> table_edges;
    std::set<std::pair<uint64_t, uint64_t>> in_table;
    for (int i = 0; i < 150; ++i) {
      const uint64_t a = 1 + rng() % (kNodes + 5), b = 1 + rng() % (kNodes + 5);
      if (!in_table.insert({a, b}).second) continue;
      const bool live = rng() % 5 != 0;
      table_edges.push_back({nid(a), nid(b), ++lsn, live ? std::optional(props({})) : std::nullopt});
      edges[{a, b}] = {lsn, live};
    }
    fx.add_edge_tables("R", table_edges);
    for (int i = 0; i < 40; ++i) {
      const uint64_t n = 1 + rng() % kNodes;
      const bool live = rng() % 3 != 0;
      const NodeVersion v{nid(n), ++lsn, {"P"}, live ? std::optional(props({})) : std::nullopt};
      if (rng() % 2 == 0) {
        fx.put_node(v);
        nodes[n] = {lsn, live};
      } else {
        fx.stage_node(v);
        staged_nodes[n] = {lsn, live};
      }
    }
    for (int i = 0; i < 120; ++i) {
      const uint64_t a = 1 + rng() % (kNodes + 5), b = 1 + rng() % (kNodes + 5);
      const bool live = rng() % 4 != 0;
      const EdgeVersion e{nid(a), nid(b), ++lsn, live ? std::optional(props({})) : std::nullopt};
      if (rng() % 2 == 0) {
        fx.put_edge("R", e);
        edges[{a, b}] = {lsn, live};
      } else {
        fx.stage_edge("R", e);
        staged_edges[{a, b}] = {lsn, live};
      }
    }
    auto newest = [](const auto& committed, const auto& staged, const auto& key, bool with_staged) {
      auto c = committed.find(key);
      auto s = with_staged ? staged.find(key) : staged.end();
      if (s != staged.end() && (c == committed.end() || c->second.lsn < s->second.lsn)) return s->second.live;
      return c != committed.end() && c->second.live;
    };
    for (const bool with_staged : {false, true}) {
      uint64_t want = 0;
      std::set<std::pair<uint64_t, uint64_t>> keys;
      for (const auto& [key, v] : edges) keys.insert(key);
      if (with_staged) {
        for (const auto& [key, v] : staged_edges) keys.insert(key);
      }
      for (const auto& key : keys) {
        want += newest(edges, staged_edges, key, with_staged) &&
                newest(nodes, staged_nodes, key.first, with_staged) &&
                newest(nodes, staged_nodes, key.second, with_staged);
      }
      for (const SessionCaches& caches : {testing::all_caches(), SessionCaches{}}) {
        auto snap = fx.snapshot(caches, with_staged);
        EXPECT_EQ(count_edges_between_live_nodes(*snap, std::vector<std::string>{"R"}).value(), want)
            << (with_staged ? "with the staged writes" : "committed");
      }
    }
  }
}

// Enough edges that their ends are sorted in parts: every end live but one.
TEST(MatchedEdgeCountTest, ManyEdgesInTheMemtable) {
  testing::ReadFixture fx;
  constexpr uint64_t kNodes = 300, kEdges = 200'000;
  uint64_t lsn = 0;
  for (uint64_t n = 1; n <= kNodes; ++n) fx.put_node(NodeVersion{nid(n), ++lsn, {"P"}, props({})});
  uint64_t want = 0;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::mt19937 rng(7);
  for (uint64_t i = 0; i < kEdges; ++i) {
    // Destinations above kNodes: ids no node holds, so the ends are many.
    const uint64_t a = 1 + rng() % kNodes, b = 1 + rng() % (kNodes * 400);
    if (!seen.insert({a, b}).second) continue;
    fx.put_edge("R", {nid(a), nid(b), ++lsn, props({})});
    want += b <= kNodes && a != 17 && b != 17;
  }
  fx.put_node(NodeVersion{nid(17), ++lsn, {"P"}, std::nullopt});
  EXPECT_EQ(count_edges_between_live_nodes(*fx.snapshot(testing::all_caches()), std::vector<std::string>{"R"}).value(),
            want);
}

}  // namespace
}  // namespace velkor::storage
