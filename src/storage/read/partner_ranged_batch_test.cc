// Partners of a batch of nodes read by ranges of one large edge table,
// checked against the edge list the table was written from (both
// directions, a hub, nodes the table does not hold), fetched by ranges only;
// and the states the batch leaves to the block or the node-by-node read.
#include "storage/read/partner_ranged_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// 70,000 source keys 2k (a fenced table) with partners 2(k+1+j)+1 for
// j <= k % 3, and a hub (key 2 * 500) with 3,000 more.
constexpr uint64_t kKeys = 70000;
constexpr uint64_t kHub = 2 * 500;

std::vector<testing::EdgeVersion> graph() {
  std::vector<testing::EdgeVersion> edges;
  for (uint64_t k = 0; k < kKeys; ++k) {
    for (uint64_t j = 0; j <= k % 3; ++j) edges.push_back({nid(2 * k), nid(2 * (k + 1 + j) + 1), 1000 + k, props({})});
  }
  for (uint64_t j = 0; j < 3000; ++j) edges.push_back({nid(kHub), nid(2 * (40 * j) + 1), 900, props({})});
  return edges;
}

// Partner sets from the edge list, by key, in each direction.
struct Expected {
  std::map<core::NodeId, std::set<core::NodeId>> out, in;
  explicit Expected(const std::vector<testing::EdgeVersion>& edges) {
    for (const auto& e : edges) {
      out[e.src].insert(e.dst);
      in[e.dst].insert(e.src);
    }
  }
  std::vector<core::NodeId> of(const core::NodeId& node, EdgeDirection d) const {
    const auto& side = d == EdgeDirection::kOut ? out : in;
    auto it = side.find(node);
    if (it == side.end()) return {};
    return std::vector<core::NodeId>(it->second.begin(), it->second.end());
  }
};

// Ascending distinct ids: keys and partners of either direction, the hub,
// ids the tables do not hold (between keys, and beyond the key range).
std::vector<core::NodeId> batch(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<core::NodeId> ids{nid(0), nid(1), nid(kHub), nid(2 * 40 + 1), nid(2 * (kKeys - 1)), nid(2 * kKeys + 9),
                             nid(5, 0xff)};
  while (ids.size() < count) ids.insert(nid(rng() % (2 * kKeys + 20)));
  return std::vector<core::NodeId>(ids.begin(), ids.end());
}

std::unique_ptr<Snapshot> snapshot_of(const testing::ReadFixture& fx, bool with_blocks = false, bool staged = false) {
  SessionCaches caches = testing::all_caches();
  if (!with_blocks) caches.adjacency_cache = nullptr;
  auto snap = fx.snapshot(caches, staged);
  snap->TEST_set_ranged_read_threshold(1);
  return snap;
}

TEST(PartnerRangedBatch, PartnersOfEachNodeAsTheEdgeListGives) {
  testing::ReadFixture fx;
  const std::vector<testing::EdgeVersion> edges = graph();
  fx.add_edge_tables("KNOWS", edges);
  const Expected expected(edges);
  auto snap = snapshot_of(fx);
  for (size_t count : {size_t{1}, size_t{700}, size_t{4000}}) {
    const std::vector<core::NodeId> nodes = batch(count, count);
    for (EdgeDirection d : {EdgeDirection::kOut, EdgeDirection::kIn}) {
      // Where small reads are cheap, far blocks are read apart.
      fx.store()->set_small_reads_cheap(d == EdgeDirection::kIn);
      fx.store()->clear();
      auto read = ranged_partners_of_batch(*snap, "KNOWS", d, nodes);
      ASSERT_TRUE(read.ok()) << read.error().message();
      ASSERT_TRUE(read.value().has_value()) << count;
      const BatchPartners& got = *read.value();
      ASSERT_EQ(got.starts.size(), nodes.size() + 1);
      size_t found = 0;
      for (size_t k = 0; k < nodes.size(); ++k) {
        const std::span<const core::NodeId> listed = got.partners_of(k);
        EXPECT_EQ(std::vector<core::NodeId>(listed.begin(), listed.end()), expected.of(nodes[k], d))
            << count << " " << k;
        found += !listed.empty();
      }
      if (count > 1) {
        EXPECT_GT(found, count / 4);
      }
      for (const auto& get : fx.store()->gets()) EXPECT_FALSE(get.path.ends_with(".csr") && !get.range) << get.path;
    }
  }
  // The hub's partners come whole.
  const std::vector<core::NodeId> hub{nid(kHub)};
  auto read = ranged_partners_of_batch(*snap, "KNOWS", EdgeDirection::kOut, hub);
  ASSERT_TRUE(read.ok() && read.value());
  EXPECT_EQ(read.value()->partners.size(), 3000u + 1u + (500 % 3));
}

// Each state leaves the batch to another read: nothing, never an answer.
TEST(PartnerRangedBatch, NotServedWhereTheTableAloneDoesNotDecideOrIsNotWorthIt) {
  const std::vector<core::NodeId> few = batch(300, 1);
  auto served = [](const Snapshot& snap, std::span<const core::NodeId> nodes) {
    auto read = ranged_partners_of_batch(snap, "KNOWS", EdgeDirection::kOut, nodes);
    EXPECT_TRUE(read.ok()) << read.error().message();
    return read.ok() && read.value().has_value();
  };
  {
    testing::ReadFixture fx;
    fx.add_edge_tables("KNOWS", graph());
    EXPECT_TRUE(served(*snapshot_of(fx), few));
    // Too many nodes beside the keys: the block is cheaper.
    const std::vector<core::NodeId> many = batch(kKeys / kKeysPerBatchNode + 100, 2);
    EXPECT_FALSE(served(*snapshot_of(fx), many));
    // A table below the ranged-read size.
    auto small = snapshot_of(fx);
    small->TEST_set_ranged_read_threshold(uint64_t{1} << 62);
    EXPECT_FALSE(served(*small, few));
    // A block already built answers instead.
    auto blocks = snapshot_of(fx, true);
    ASSERT_TRUE(blocks->exact_partner_block("KNOWS", EdgeDirection::kOut).ok());
    EXPECT_FALSE(served(*blocks, few));
    // A staged edge of the type.
    fx.stage_edge("KNOWS", {nid(4), nid(7), 99000, props({})});
    EXPECT_FALSE(served(*snapshot_of(fx, false, true), few));
    // A committed one.
    fx.put_edge("KNOWS", {nid(4), nid(7), 99000, props({})});
    EXPECT_FALSE(served(*snapshot_of(fx), few));
  }
  {
    // Two tables of the type.
    testing::ReadFixture fx;
    fx.add_edge_tables("KNOWS", graph());
    fx.add_edge_tables("KNOWS", {{nid(4), nid(9), 99000, props({})}});
    EXPECT_FALSE(served(*snapshot_of(fx), few));
  }
  {
    // A tombstone in the table.
    testing::ReadFixture fx;
    std::vector<testing::EdgeVersion> edges = graph();
    edges.push_back({nid(2 * 10), nid(99, 0xee), 5000, std::nullopt});
    fx.add_edge_tables("KNOWS", edges);
    EXPECT_FALSE(served(*snapshot_of(fx), few));
  }
}

}  // namespace
}  // namespace velkor::storage
