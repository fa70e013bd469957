// Relationship properties read from edge tables cost what the relationships
// asked for cost: a table's property streams are decoded once and kept in
// the byte cache (or, when its budget cannot hold them, by the snapshot for
// the rest of its reads), not once per node. Answers are checked against a
// plain model of the versions written: several tables per type, memtable
// versions overriding table values, tombstones in tables and memtable,
// nodes with no, one and many relationships.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::nid;

constexpr uint64_t kSources = 3000;
constexpr uint64_t kTargets = 500;

// Streams decoded so far in this process (every stream of every table).
uint64_t stream_decodes() {
  auto table = core::profile::TEST_snapshot();
  auto found = table.find("decode_property_stream_rows");
  return found == table.end() ? 0 : found->second.calls;
}

core::NodeId target(uint64_t s, uint64_t j) { return nid((s * 13 + j * 101) % kTargets, 1); }

// The live value of each relationship, newest LSN winning.
using Model = std::map<std::pair<core::NodeId, core::NodeId>, std::pair<uint64_t, std::optional<core::PropertyMap>>>;

class EdgePropertyReads : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.schema().edge_types["KNOWS"] =
        core::EdgeTypeDef{"KNOWS", "", "", {{"w", core::DataType::of(core::DataType::Kind::kFloat64), true}}};
    // The older table: source s has s % 7 relationships; some without `w`,
    // some with an undeclared `note` (the overflow stream).
    std::vector<EdgeVersion> older;
    uint64_t lsn = 10;
    for (uint64_t s = 0; s < kSources; ++s) {
      for (uint64_t j = 0; j < s % 7; ++j) {
        core::PropertyMap p;
        if (s % 5 != 0) p["w"] = static_cast<double>(s * 10 + j) + 0.5;
        if (s % 3 == 0) p["note"] = "a" + std::to_string(s);
        older.push_back(EdgeVersion{nid(s), target(s, j), lsn++, p});
      }
    }
    // The newer table overrides or deletes the first relationship of some
    // sources and adds one to others.
    std::vector<EdgeVersion> newer;
    lsn = 100000;
    for (uint64_t s = 0; s < kSources; ++s) {
      if (s % 7 != 0 && s % 4 == 1) newer.push_back(EdgeVersion{nid(s), target(s, 0), lsn++, testing::props({{"w", -1.0 * s}})});
      if (s % 7 != 0 && s % 4 == 2) newer.push_back(EdgeVersion{nid(s), target(s, 0), lsn++, std::nullopt});
      if (s % 10 == 7) newer.push_back(EdgeVersion{nid(s), nid(kTargets + s, 1), lsn++, testing::props({{"w", 7.25}, {"note", "b"}})});
    }
    for (const auto* versions : {&older, &newer}) {
      std::vector<EdgeVersion> sorted = *versions;
      fx_.add_edge_tables("KNOWS", sorted);
      for (const EdgeVersion& e : sorted) note(e);
    }
    // Memtable versions over both tables.
    lsn = 200000;
    for (uint64_t s = 0; s < kSources; ++s) {
      if (s % 7 > 1 && s % 9 == 3) {
        EdgeVersion e{nid(s), target(s, s % 7 - 1), lsn++, testing::props({{"w", 0.125}, {"note", "mem"}})};
        fx_.put_edge("KNOWS", e);
        note(e);
      }
      if (s % 7 > 2 && s % 11 == 4) {
        EdgeVersion e{nid(s), target(s, 1), lsn++, std::nullopt};
        fx_.put_edge("KNOWS", e);
        note(e);
      }
    }
  }

  void note(const EdgeVersion& e) {
    auto& slot = model_[{e.src, e.dst}];
    if (slot.first < e.lsn) slot = {e.lsn, e.properties};
  }

  // The model's live relationships of `node`, by partner.
  std::map<core::NodeId, core::PropertyMap> expected(const core::NodeId& node, EdgeDirection direction) const {
    std::map<core::NodeId, core::PropertyMap> out;
    for (const auto& [pair, version] : model_) {
      if (!version.second) continue;
      if (direction == EdgeDirection::kOut && pair.first == node) out[pair.second] = *version.second;
      if (direction == EdgeDirection::kIn && pair.second == node) out[pair.first] = *version.second;
    }
    return out;
  }

  static std::map<core::NodeId, core::PropertyMap> by_partner(const std::vector<EdgeRecord>& edges,
                                                               EdgeDirection direction) {
    std::map<core::NodeId, core::PropertyMap> out;
    for (const EdgeRecord& e : edges) out[e.partner(direction)] = e.properties;
    return out;
  }

  std::vector<core::NodeId> all_targets() const {
    std::set<core::NodeId> seen;
    for (const auto& [pair, version] : model_) seen.insert(pair.second);
    return {seen.begin(), seen.end()};
  }

  testing::ReadFixture fx_;
  Model model_;
};

// Four tables (forward and inverse of two flushes), each with the overflow
// and the `w` stream.
constexpr uint64_t kStreamsPerDirection = 4;

TEST_F(EdgePropertyReads, RoomyCacheDecodesEachStreamOnceAcrossCalls) {
  SessionCaches caches = testing::all_caches(64 << 20);
  const uint64_t before = stream_decodes();
  size_t many = 0;
  for (uint64_t s = 0; s < kSources; ++s) {
    auto snap = fx_.snapshot(caches);  // one snapshot per call, as the client reads
    auto edges = snap->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    auto want = expected(nid(s), EdgeDirection::kOut);
    ASSERT_EQ(by_partner(*edges, EdgeDirection::kOut), want) << "source " << s;
    many += want.size() > 3;
  }
  EXPECT_GT(many, 100u);  // the case is not vacuous
  EXPECT_EQ(stream_decodes() - before, kStreamsPerDirection);
  for (const core::NodeId& t : all_targets()) {
    auto snap = fx_.snapshot(caches);
    auto edges = snap->in_edges("KNOWS", t);
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    ASSERT_EQ(by_partner(*edges, EdgeDirection::kIn), expected(t, EdgeDirection::kIn));
  }
  EXPECT_EQ(stream_decodes() - before, 2 * kStreamsPerDirection);
}

TEST_F(EdgePropertyReads, TinyCacheDecodesAgainPerSnapshotOnlyAndAnswersStayRight) {
  SessionCaches caches = testing::all_caches(64 << 20);
  caches.sst_cache = build_byte_cache(1);  // keeps nothing
  // A new snapshot per call decodes again...
  uint64_t before = stream_decodes();
  for (uint64_t s : {1u, 2u, 3u, 13u, 27u}) {
    auto snap = fx_.snapshot(caches);
    auto edges = snap->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    ASSERT_EQ(by_partner(*edges, EdgeDirection::kOut), expected(nid(s), EdgeDirection::kOut));
  }
  EXPECT_GE(stream_decodes() - before, 5u);
  // ...while one snapshot (one statement) walking every node decodes each
  // stream once.
  before = stream_decodes();
  auto snap = fx_.snapshot(caches);
  for (uint64_t s = 0; s < kSources; ++s) {
    auto edges = snap->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    ASSERT_EQ(by_partner(*edges, EdgeDirection::kOut), expected(nid(s), EdgeDirection::kOut)) << "source " << s;
    auto omitted = edges_lsn_omitted(*snap, nid(s), "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(omitted.ok()) << omitted.error().message();
    ASSERT_EQ(by_partner(*omitted, EdgeDirection::kOut), expected(nid(s), EdgeDirection::kOut)) << "source " << s;
  }
  EXPECT_EQ(stream_decodes() - before, kStreamsPerDirection);
}

TEST_F(EdgePropertyReads, EvictedStreamsAreDecodedAgainWithTheSameAnswers) {
  // Room for one table's parts at a time: reading the two flushes' tables
  // in turn evicts the other's.
  SessionCaches caches = testing::all_caches(64 << 20);
  caches.sst_cache = build_byte_cache(96 << 10);
  const uint64_t before = stream_decodes();
  for (int round = 0; round < 2; ++round) {
    for (uint64_t s = 0; s < 200; ++s) {
      auto snap = fx_.snapshot(caches);
      auto edges = snap->out_edges("KNOWS", nid(s));
      ASSERT_TRUE(edges.ok()) << edges.error().message();
      ASSERT_EQ(by_partner(*edges, EdgeDirection::kOut), expected(nid(s), EdgeDirection::kOut)) << "source " << s;
    }
  }
  EXPECT_GT(stream_decodes() - before, kStreamsPerDirection);
  SstCache& cache = *caches.sst_cache;
  EXPECT_LE(cache.stats().usage_bytes + cache.edge_readers().usage_bytes() + cache.edge_streams().usage_bytes(),
            uint64_t{96} << 10);
}

TEST_F(EdgePropertyReads, WholeTypeScanDecodesEachStreamOnce) {
  auto snap = fx_.snapshot(testing::all_caches(1));
  const uint64_t before = stream_decodes();
  auto edges = snap->scan_edge_type_edges("KNOWS");
  ASSERT_TRUE(edges.ok()) << edges.error().message();
  std::map<std::pair<core::NodeId, core::NodeId>, core::PropertyMap> got, want;
  for (const EdgeRecord& e : *edges) got[{e.src, e.dst}] = e.properties;
  for (const auto& [pair, version] : model_) {
    if (version.second) want[pair] = *version.second;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(stream_decodes() - before, kStreamsPerDirection);  // forward tables only
}

}  // namespace
}  // namespace velkor::storage
