// Partners of one node read from large edge tables by ranges, checked
// against the whole-table read of the same snapshot state (the oracle):
// the same lists, with memtable tombstones below, inside and above a
// table's LSN range, and errors (never a crash or another answer) when the
// table's bytes are damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "storage/read/partner_ranged_read.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/edges/edge_sst_reader.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// 70,000 source keys (a fenced table); key k has partners k+1 .. k+1+(k%3),
// table LSNs 1000 + k.
constexpr uint64_t kKeys = 70000;

std::vector<testing::EdgeVersion> big_graph() {
  std::vector<testing::EdgeVersion> edges;
  for (uint64_t k = 0; k < kKeys; ++k) {
    for (uint64_t j = 0; j <= k % 3; ++j) {
      edges.push_back({nid(2 * k), nid(2 * (k + 1 + j) + 1), 1000 + k, props({})});
    }
  }
  return edges;
}

struct Fixture {
  testing::ReadFixture fx;
  Fixture() { fx.add_edge_tables("KNOWS", big_graph()); }

  // Ranged reads on, no CSR block: the path under test.
  std::unique_ptr<Snapshot> ranged() const {
    SessionCaches caches = testing::all_caches();
    caches.adjacency_cache = nullptr;
    auto snap = fx.snapshot(caches);
    snap->TEST_set_ranged_read_threshold(1);
    return snap;
  }
  // Whole-table reads: the oracle.
  std::unique_ptr<Snapshot> whole() const {
    SessionCaches caches = testing::all_caches();
    caches.adjacency_cache = nullptr;
    auto snap = fx.snapshot(caches);
    snap->TEST_set_ranged_read_threshold(uint64_t{1} << 62);
    return snap;
  }
};

std::vector<core::NodeId> probes() {
  std::vector<core::NodeId> out{nid(0), nid(1), nid(2 * 256), nid(2 * 256 + 2), nid(2 * 65536), nid(2 * (kKeys - 1)),
                                nid(2 * kKeys), nid(5, 0xff)};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) out.push_back(nid(rng() % (2 * kKeys + 10)));
  return out;
}

// Every probe's partners in both directions, in probe order.
std::vector<std::vector<core::NodeId>> partners_of_probes(const Snapshot& snap) {
  std::vector<std::vector<core::NodeId>> out;
  for (const core::NodeId& node : probes()) {
    for (EdgeDirection d : {EdgeDirection::kOut, EdgeDirection::kIn}) {
      auto got = snap.sorted_partners(node, "KNOWS", d);
      EXPECT_TRUE(got.ok()) << got.error().message();
      out.push_back(got.ok() ? got.value() : std::vector<core::NodeId>{});
    }
  }
  return out;
}

TEST(PartnerRangedRead, SamePartnersAsWholeTableReads) {
  Fixture f;
  std::vector<std::vector<core::NodeId>> answers = partners_of_probes(*f.ranged());
  // The ranged answers fetched only ranges of the tables, never a whole one.
  for (const auto& get : f.fx.store()->gets()) {
    if (get.path.ends_with(".csr")) {
      EXPECT_TRUE(get.range.has_value()) << get.path;
    }
  }
  EXPECT_EQ(answers, partners_of_probes(*f.whole()));
  size_t found = std::count_if(answers.begin(), answers.end(), [](const auto& a) { return !a.empty(); });
  EXPECT_GT(found, 20u);
}

// A store whose small reads are cheap answers absent nodes by the ranged
// read alone; any other store asks the table's Bloom side-car first. Both
// give the whole-table answers.
TEST(PartnerRangedRead, BloomSideCarOnlyWhereSmallReadsCostMore) {
  for (bool cheap : {true, false}) {
    Fixture f;
    f.fx.store()->set_small_reads_cheap(cheap);
    std::vector<std::vector<core::NodeId>> answers = partners_of_probes(*f.ranged());
    size_t bloom_gets = 0;
    for (const auto& get : f.fx.store()->gets()) bloom_gets += get.path.ends_with(".bloom");
    EXPECT_EQ(answers, partners_of_probes(*f.whole())) << cheap;
    if (cheap) EXPECT_EQ(bloom_gets, 0u);
    else EXPECT_GT(bloom_gets, 0u);
  }
}

// A large table that ranged reads do not serve (it holds a tombstone) is
// fetched whole only for nodes its Bloom side-car admits, even where small
// reads are cheap.
TEST(PartnerRangedRead, UnservedTableIsFetchedOnlyForNodesItMayHold) {
  testing::ReadFixture fx;
  std::vector<testing::EdgeVersion> edges = big_graph();
  edges.push_back({nid(2 * 10), nid(99, 0xee), 5000, std::nullopt});
  fx.add_edge_tables("KNOWS", edges);
  fx.store()->set_small_reads_cheap(true);
  SessionCaches caches = testing::all_caches();
  caches.adjacency_cache = nullptr;
  auto snap = fx.snapshot(caches);
  snap->TEST_set_ranged_read_threshold(1);
  // Odd ids inside the forward table's key range that are none of its keys.
  for (uint64_t n : {1, 2 * 4000 + 1, 2 * 60000 + 1}) {
    auto got = snap->sorted_partners(nid(n), "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got.value().empty());
  }
  for (const auto& get : fx.store()->gets()) EXPECT_FALSE(get.path.ends_with(".csr") && !get.range) << get.path;
}

TEST(PartnerRangedRead, OneNodeCostsTwoRoundsOnceTheHeadIsCached) {
  Fixture f;
  auto ranged = f.ranged();
  ASSERT_TRUE(ranged->sorted_partners(nid(10), "KNOWS", EdgeDirection::kOut).ok());
  f.fx.store()->clear();
  auto got = ranged->sorted_partners(nid(2 * 4000), "KNOWS", EdgeDirection::kOut);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (std::vector{nid(2 * 4001 + 1), nid(2 * 4002 + 1)}));
  size_t table_gets = 0;
  for (const auto& get : f.fx.store()->gets()) table_gets += get.path.ends_with(".csr");
  EXPECT_EQ(table_gets, 3u);  // keys and offsets, then the block
}

TEST(PartnerRangedRead, MemtableVersionsAgainstTheTableLsnRange) {
  // Node 2k's edges carry LSN 1000 + k; k = 100 gives LSN 1100 inside the
  // table range [1000, 70999].
  const core::NodeId node = nid(200);
  const core::NodeId partner = nid(2 * 101 + 1);
  struct Case {
    const char* name;
    uint64_t lsn;
    bool tombstone;
    bool expected_live;
  };
  const Case cases[] = {
      {"tombstone below the range", 10, true, true},
      {"tombstone inside the range, older than the edge", 1050, true, true},
      {"tombstone inside the range, newer than the edge", 1200, true, false},
      {"tombstone with the edge's own lsn", 1100, true, false},
      {"tombstone above the range", 90000, true, false},
      {"put inside the range", 1200, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fx.put_edge("KNOWS", {node, partner, c.lsn, c.tombstone ? std::nullopt : std::optional(props({}))});
    auto got = f.ranged()->sorted_partners(node, "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value(), f.whole()->sorted_partners(node, "KNOWS", EdgeDirection::kOut).value()) << c.name;
    bool live = std::find(got.value().begin(), got.value().end(), partner) != got.value().end();
    EXPECT_EQ(live, c.expected_live) << c.name;
  }
}

// A version that only the ranged table's own LSNs can order, held by a
// second (small, exact) table: the ranged table is then read whole and
// merged with what the exact table and the memtable hold.
TEST(PartnerRangedRead, UnorderedVersionInAnotherTableReadsTheRangedTableWhole) {
  const core::NodeId node = nid(200);
  const core::NodeId partner = nid(2 * 101 + 1);
  for (uint64_t lsn : {1050, 1200}) {
    Fixture f;
    f.fx.add_edge_tables("KNOWS", {{node, partner, lsn, std::nullopt}, {node, nid(7, 0xee), 80000, props({})}});
    f.fx.put_edge("KNOWS", {node, nid(9, 0xee), 90000, props({})});
    auto got = f.ranged()->sorted_partners(node, "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), f.whole()->sorted_partners(node, "KNOWS", EdgeDirection::kOut).value()) << lsn;
    bool live = std::find(got.value().begin(), got.value().end(), partner) != got.value().end();
    EXPECT_EQ(live, lsn < 1100) << lsn;
    EXPECT_EQ(got.value().size(), lsn < 1100 ? 4u : 3u) << lsn;  // the big table's two (or one) and both new
  }
}

TEST(PartnerRangedRead, ResolveRangedPartnersOrdersByRange) {
  const core::NodeId p = nid(1), q = nid(2);
  RangedPartners low{RangedPartners::Answer::kFound, {p, q}, 10, 20};
  RangedPartners high{RangedPartners::Answer::kFound, {p}, 30, 40};
  struct Case {
    const char* name;
    LivePartners exact;
    std::vector<RangedPartners> ranged;
    std::optional<std::vector<core::NodeId>> expected;
  };
  const Case cases[] = {
      {"no exact version", {}, {low}, std::vector{p, q}},
      {"exact put", {{p, {15, true}}}, {low}, std::vector{p, q}},
      {"tombstone above", {{p, {25, false}}}, {low}, std::vector{q}},
      {"tombstone below", {{p, {5, false}}}, {low}, std::vector{p, q}},
      {"tombstone inside", {{p, {15, false}}}, {low}, std::nullopt},
      {"tombstone on the range's edge", {{p, {20, false}}}, {low}, std::nullopt},
      {"inside one range, below a later one", {{p, {15, false}}}, {low, high}, std::vector{p, q}},
      {"above one range, below a later one", {{p, {25, false}}}, {low, high}, std::vector{p, q}},
      {"above both", {{p, {45, false}}}, {low, high}, std::vector{q}},
      {"exact-only partner", {{nid(3), {1, true}}}, {high}, std::vector{p, nid(3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_ranged_partners(c.exact, c.ranged), c.expected) << c.name;
}

// The forward table's descriptor and stored bytes.
std::pair<SstDescriptor, std::string> forward_table(const testing::ReadFixture& fx) {
  SstDescriptor fwd;
  for (const auto& t : const_cast<testing::ReadFixture&>(fx).manifest().ssts) {
    if (t.kind == SstKind::kEdgesFwd) fwd = t;
  }
  return {fwd, fx.store()->get(object_path(fx.ns().location, {fwd.path})).value().bytes};
}

// Stores `bytes` with `damage` applied as the forward table's object.
void store_damaged(testing::ReadFixture& fx, const SstDescriptor& fwd, std::string bytes,
                   const std::function<void(std::string&)>& damage) {
  damage(bytes);
  ASSERT_TRUE(fx.store()->put(object_path(fx.ns().location, {fwd.path}), bytes).ok());
}

TEST(PartnerRangedRead, DamagedBytesFailOrAnswerAsTheCleanTable) {
  Fixture f;
  auto [fwd, clean] = forward_table(f.fx);
  EdgeSstReader reader = open_edge_sst(make_shared_bytes(clean)).value();
  auto section = [&](SectionKind kind) { return *find_edge_section(reader, kind); };
  const uint64_t size = clean.size();
  const std::vector<core::NodeId> nodes{nid(0), nid(2), nid(800), nid(2 * 300), nid(2 * 69000)};
  std::vector<std::vector<core::NodeId>> oracle;
  for (const core::NodeId& node : nodes) {
    oracle.push_back(f.whole()->sorted_partners(node, "KNOWS", EdgeDirection::kOut).value());
  }
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  };
  std::vector<Case> cases{
      {"header magic", [](std::string& b) { b[0] ^= 1; }},
      {"footer byte", [&](std::string& b) { b[size - 40] ^= 1; }},
      {"trailer magic", [&](std::string& b) { b[size - 1] ^= 1; }},
      {"fence byte", [&](std::string& b) { b[section(SectionKind::kFenceIndex).offset + 30] ^= 1; }},
      {"truncated object", [&](std::string& b) { b.resize(size - 100); }},
      {"offsets entries", [&](std::string& b) {
         for (uint64_t i = 0; i < 3 * reader.offset_width; ++i) b[section(SectionKind::kOffsets).offset + i] = '\xff';
       }},
      {"partner blocks", [&](std::string& b) {
         uint64_t at = section(SectionKind::kPartners).offset;
         for (uint64_t i = 0; i < 4096; ++i) b[at + i] = '\x7f';
       }},
  };
  for (const Case& c : cases) {
    store_damaged(f.fx, fwd, clean, c.damage);
    auto ranged = f.ranged();
    size_t refused = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto got = ranged->sorted_partners(nodes[i], "KNOWS", EdgeDirection::kOut);
      if (!got.ok()) {
        ++refused;
        continue;
      }
      EXPECT_EQ(got.value(), oracle[i]) << c.name << " " << i;
    }
    EXPECT_GT(refused, 0u) << c.name;
  }
}

TEST(PartnerRangedRead, EveryHeaderAndFooterByteFlipIsCaughtOrHarmless) {
  Fixture f;
  auto [fwd, clean] = forward_table(f.fx);
  const core::NodeId node = nid(2 * 500);
  auto oracle = f.whole()->sorted_partners(node, "KNOWS", EdgeDirection::kOut).value();
  std::vector<uint64_t> positions;
  for (uint64_t i = 0; i < 64; ++i) positions.push_back(i);
  for (uint64_t i = clean.size() - 400; i < clean.size(); ++i) positions.push_back(i);
  for (uint64_t at : positions) {
    store_damaged(f.fx, fwd, clean, [&](std::string& b) { b[at] ^= 0x10; });
    auto got = f.ranged()->sorted_partners(node, "KNOWS", EdgeDirection::kOut);
    if (got.ok()) {
      EXPECT_EQ(got.value(), oracle) << "byte " << at;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
