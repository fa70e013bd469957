// The LSN-free edge read against the whole-table read (the oracle): the
// same edges (type, ends, properties, order) for every probe, both
// directions and both ways at once, over fenced tables with and without
// property streams, a second table, memtable and staged versions; a table
// without property streams is never fetched whole, and one with them only
// when its Bloom side-car admits the node.
#include "storage/read/edges_lsn_omitted.h"

#include <gtest/gtest.h>

#include "storage/read/fenced_edge_graph_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;

std::vector<EdgeRecord> without_lsns(std::vector<EdgeRecord> records) {
  for (EdgeRecord& record : records) record.lsn = 0;
  return records;
}

struct Variant {
  const char* name;
  bool properties;
  bool mixed;
  bool staged;
};

std::unique_ptr<Snapshot> snapshot_of(const testing::ReadFixture& fx, bool staged, uint64_t ranged_threshold) {
  SessionCaches caches = testing::all_caches();
  caches.adjacency_cache = nullptr;
  auto snap = fx.snapshot(caches, staged);
  snap->TEST_set_ranged_read_threshold(ranged_threshold);
  return snap;
}

TEST(EdgesLsnOmitted, SameEdgesAsTheWholeTableRead) {
  const Variant variants[] = {
      {"fenced table alone", false, false, false},
      {"with other versions", false, true, false},
      {"with property streams", true, true, false},
      {"staged view", false, true, true},
  };
  for (const Variant& v : variants) {
    testing::ReadFixture fx;
    testing::add_fenced_graph(fx, v.properties);
    if (v.mixed) testing::add_mixed_versions(fx);
    // Every answer of the read under test first, so that the store's log
    // shows what it fetched.
    auto ranged = snapshot_of(fx, v.staged, 1);
    std::vector<std::vector<EdgeRecord>> answers;
    for (const core::NodeId& node : testing::fenced_graph_probes()) {
      for (EdgeDirection d : {EdgeDirection::kOut, EdgeDirection::kIn}) {
        auto got = edges_lsn_omitted(*ranged, node, "KNOWS", d);
        ASSERT_TRUE(got.ok()) << v.name << ": " << got.error().message();
        answers.push_back(std::move(got).value());
      }
      auto both = expand_edges_lsn_omitted(*ranged, node, "KNOWS", 2);
      ASSERT_TRUE(both.ok()) << both.error().message();
      answers.push_back(std::move(both).value());
    }
    bool whole_fetch = false;
    for (const auto& get : fx.store()->gets()) whole_fetch |= get.path.ends_with(".csr") && !get.range;
    if (!v.mixed) EXPECT_FALSE(whole_fetch) << v.name;

    auto oracle = snapshot_of(fx, v.staged, 1);
    size_t at = 0, edges = 0, with_properties = 0;
    for (const core::NodeId& node : testing::fenced_graph_probes()) {
      for (EdgeDirection d : {EdgeDirection::kOut, EdgeDirection::kIn}) {
        auto expected = oracle->edge_lookup_via_sst(node, "KNOWS", d);
        ASSERT_TRUE(expected.ok()) << expected.error().message();
        EXPECT_EQ(answers[at++], without_lsns(expected.value())) << v.name << " " << core::format_node_id(node);
      }
      auto expected = oracle->expand_neighbors(node, "KNOWS", 2, true);
      ASSERT_TRUE(expected.ok()) << expected.error().message();
      EXPECT_EQ(answers[at++], without_lsns(expected.value())) << v.name << " both ways";
    }
    for (const auto& answer : answers) {
      edges += answer.size();
      for (const EdgeRecord& record : answer) with_properties += !record.properties.empty();
    }
    EXPECT_GT(edges, 60u) << v.name;
    EXPECT_EQ(with_properties > 0, v.properties || v.mixed) << v.name;
  }
}

TEST(EdgesLsnOmitted, TableWithPropertyStreamsIsFetchedOnlyForNodesItMayHold) {
  testing::ReadFixture fx;
  testing::add_fenced_graph(fx, true);
  fx.store()->set_small_reads_cheap(true);  // no Bloom probe before a ranged read
  auto snap = snapshot_of(fx, false, 1);
  // Odd ids inside the forward table's key range that are none of its keys.
  for (uint64_t n : {1, 2 * 4000 + 1, 2 * 60000 + 1}) {
    auto got = edges_lsn_omitted(*snap, nid(n), "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value().empty());
  }
  for (const auto& get : fx.store()->gets()) EXPECT_FALSE(get.path.ends_with(".csr") && !get.range) << get.path;
  auto held = edges_lsn_omitted(*snap, nid(2 * 500), "KNOWS", EdgeDirection::kOut);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(held.value().size(), 1 + 500 % 3);
  EXPECT_EQ(held.value().front().properties.size(), 2u);  // since and note
}

}  // namespace
}  // namespace velkor::storage
