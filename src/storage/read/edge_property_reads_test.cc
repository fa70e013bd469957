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

#include "core/test_support.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_reader.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::nid;

constexpr uint64_t kSources = 3000;
constexpr uint64_t kTargets = 500;

// Streams decoded so far in this process (every stream of every table).
uint64_t stream_decodes() {
  return core::testing::events("decode_property_stream_rows");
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

std::map<core::NodeId, core::PropertyMap> by_partner(const std::vector<EdgeRecord>& edges) {
  std::map<core::NodeId, core::PropertyMap> out;
  for (const EdgeRecord& e : edges) out[e.dst] = e.properties;
  return out;
}

// Frames of property streams decoded so far in this process.
uint64_t frame_decodes() {
  return core::testing::events("decode_property_frames");
}

// One forward table past the fence threshold (and its inverse): one node's
// relationships and values are read by ranges, decoding only the frames of
// each stream that hold the node's rows.
class LargeTableReads : public ::testing::Test {
 protected:
  static constexpr uint64_t kLargeSources = 70000;

  void SetUp() override {
    fx_.schema().edge_types["KNOWS"] =
        core::EdgeTypeDef{"KNOWS", "", "", {{"w", core::DataType::of(core::DataType::Kind::kFloat64), true}}};
    std::vector<EdgeVersion> edges;
    uint64_t lsn = 10;
    for (uint64_t s = 0; s < kLargeSources; ++s) {
      for (uint64_t j = 0; j <= s % 3; ++j) {
        core::PropertyMap p;
        if (s % 11 != 0) p["w"] = static_cast<double>(s * 10 + j) + 0.5;
        if (s % 50 == 0) p["note"] = "n" + std::to_string(s);
        edges.push_back(EdgeVersion{nid(s), target(s, j), lsn++, p});
        want_[s][target(s, j)] = p;
      }
    }
    fx_.add_edge_tables("KNOWS", edges);
  }

  std::unique_ptr<Snapshot> ranged_snapshot(const SessionCaches& caches) {
    auto snap = fx_.snapshot(caches);
    snap->TEST_set_ranged_read_threshold(0);
    return snap;
  }

  // The forward table's object path and bytes.
  std::pair<ObjectPath, std::string> forward_table() {
    auto snap = fx_.snapshot(testing::all_caches(1));
    for (const SstDescriptor& d : fx_.manifest().ssts) {
      if (d.kind != SstKind::kEdgesFwd) continue;
      ObjectPath path = ObjectPath::parse(snap->sst_object_path(d.path).value()).value();
      return {path, fx_.store()->get(path).value().bytes};
    }
    ADD_FAILURE() << "no forward table";
    return {};
  }

  // Relabels the table's PropertyFrames sections as a kind no reader
  // knows, as a table written before them reads (footer checksum redone).
  void drop_frames_sections() {
    auto [path, bytes] = forward_table();
    EdgeSstReader r = open_edge_sst(make_shared_bytes(bytes)).value();
    const uint64_t footer_len = load_u32(byte_ptr(bytes) + bytes.size() - 12);
    const uint64_t footer_start = bytes.size() - footer_len;  // the length counts the trailer
    uint64_t c = footer_start;
    for (const SectionEntry& e : r.sections) {
      if (e.kind == SectionKind::kPropertyFrames) bytes[c] = static_cast<char>(0x77);
      c += kSectionEntryFixedSize + e.name.size();
    }
    std::string sum;
    put_u64(sum, xxh3_64(std::string_view(bytes).substr(footer_start, footer_len - kTrailerSize)));
    bytes.replace(bytes.size() - kTrailerSize, 8, sum);
    (void)fx_.store()->put(path, bytes);
  }

  // Flips one byte of the first section of `kind` named `name`, `into` its bytes.
  void damage(SectionKind kind, std::string_view name, uint64_t into) {
    auto [path, bytes] = forward_table();
    EdgeSstReader r = open_edge_sst(make_shared_bytes(bytes)).value();
    for (const SectionEntry& e : r.sections) {
      if (e.kind != kind || e.name != name) continue;
      bytes[e.offset + into] = static_cast<char>(bytes[e.offset + into] ^ 0x40);
      (void)fx_.store()->put(path, bytes);
      return;
    }
    ADD_FAILURE() << "no section " << name;
  }

  std::map<core::NodeId, core::PropertyMap> want(uint64_t s) const { return want_.at(s); }

  testing::ReadFixture fx_;
  std::map<uint64_t, std::map<core::NodeId, core::PropertyMap>> want_;
};

constexpr uint64_t kProbeSources[] = {0, 1, 50, 12345, 35002, 69999};

TEST_F(LargeTableReads, OneNodeDecodesOnlyTheFramesHoldingItsRows) {
  SessionCaches caches = testing::all_caches(64 << 20);
  const uint64_t streams = stream_decodes();
  const uint64_t frames = frame_decodes();
  for (uint64_t s : kProbeSources) {
    fx_.store()->clear();
    auto snap = ranged_snapshot(caches);
    auto edges = snap->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    EXPECT_EQ(by_partner(*edges), want(s)) << "source " << s;
    // The expansions' read (no LSNs) takes the same way.
    auto omitted = edges_lsn_omitted(*snap, nid(s), "KNOWS", EdgeDirection::kOut);
    ASSERT_TRUE(omitted.ok()) << omitted.error().message();
    EXPECT_EQ(by_partner(*omitted), want(s)) << "source " << s;
    for (const auto& get : fx_.store()->gets()) {
      if (!get.path.ends_with(".bloom")) EXPECT_TRUE(get.range.has_value()) << get.path << " read whole";
    }
  }
  EXPECT_EQ(stream_decodes(), streams);
  // Two reads of two streams (overflow and `w`), at most two frames each per node.
  EXPECT_GE(frame_decodes() - frames, 4 * std::size(kProbeSources));
  EXPECT_LE(frame_decodes() - frames, 8 * std::size(kProbeSources));
}

// One relationship of a node, found by its ends, is read as that node's
// relationships are: by ranges, decoding only the frames holding them.
TEST_F(LargeTableReads, OneRelationshipByItsEndsReadsByRanges) {
  SessionCaches caches = testing::all_caches(64 << 20);
  const uint64_t streams = stream_decodes();
  for (uint64_t s : kProbeSources) {
    fx_.store()->clear();
    auto snap = ranged_snapshot(caches);
    for (const auto& [partner, properties] : want(s)) {
      auto edge = snap->edge_between("KNOWS", nid(s), partner);
      ASSERT_TRUE(edge.ok()) << edge.error().message();
      ASSERT_TRUE(edge->has_value()) << "source " << s;
      EXPECT_EQ((*edge)->properties, properties) << "source " << s;
      EXPECT_EQ((*edge)->dst, partner);
    }
    auto absent = snap->edge_between("KNOWS", nid(s), nid(5, 0xff));
    ASSERT_TRUE(absent.ok()) << absent.error().message();
    EXPECT_FALSE(absent->has_value());
    for (const auto& get : fx_.store()->gets()) {
      if (!get.path.ends_with(".bloom")) EXPECT_TRUE(get.range.has_value()) << get.path << " read whole";
    }
  }
  EXPECT_EQ(stream_decodes(), streams);
}

// One statement walking many nodes reads by ranges only until it has read
// a share of the table, then decodes each stream once for the rest.
TEST_F(LargeTableReads, OneStatementWalkingManyNodesDecodesEachStreamOnce) {
  auto snap = ranged_snapshot(testing::all_caches(1));
  const uint64_t streams = stream_decodes();
  const uint64_t frames = frame_decodes();
  for (uint64_t s = 0; s < kLargeSources; s += 7) {
    auto edges = snap->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    ASSERT_EQ(by_partner(*edges), want(s)) << "source " << s;
  }
  EXPECT_EQ(stream_decodes() - streams, 2u);
  EXPECT_GT(frame_decodes(), frames);
  EXPECT_LT(frame_decodes() - frames, kLargeSources / 7);
}

TEST_F(LargeTableReads, TableWithoutFramesIsReadWholeAsBefore) {
  drop_frames_sections();
  SessionCaches caches = testing::all_caches(64 << 20);
  const uint64_t streams = stream_decodes();
  const uint64_t frames = frame_decodes();
  for (uint64_t s : kProbeSources) {
    auto edges = ranged_snapshot(caches)->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    EXPECT_EQ(by_partner(*edges), want(s)) << "source " << s;
  }
  EXPECT_EQ(frame_decodes(), frames);
  EXPECT_EQ(stream_decodes() - streams, 2u);  // each stream once, then cached
}

TEST_F(LargeTableReads, DamagedFramesSectionFallsBackToTheWholeRead) {
  damage(SectionKind::kPropertyFrames, "w", 20);
  SessionCaches caches = testing::all_caches(64 << 20);
  const uint64_t streams = stream_decodes();
  for (uint64_t s : kProbeSources) {
    auto edges = ranged_snapshot(caches)->out_edges("KNOWS", nid(s));
    ASSERT_TRUE(edges.ok()) << edges.error().message();
    EXPECT_EQ(by_partner(*edges), want(s)) << "source " << s;
  }
  EXPECT_GT(stream_decodes(), streams);
}

TEST_F(LargeTableReads, DamagedFrameIsAStorageErrorNeverValues) {
  damage(SectionKind::kPropertyStream, "w", 100);  // inside the first frame
  auto edges = ranged_snapshot(testing::all_caches(64 << 20))->out_edges("KNOWS", nid(1));
  ASSERT_FALSE(edges.ok());
  EXPECT_EQ(edges.error().kind(), StorageError::Kind::kCorrupted);
  EXPECT_NE(edges.error().message().find("property stream w frame 0 xxhash mismatch"), std::string::npos)
      << edges.error().message();
  // A node whose rows lie in intact frames still answers.
  auto far = ranged_snapshot(testing::all_caches(64 << 20))->out_edges("KNOWS", nid(69999));
  ASSERT_TRUE(far.ok()) << far.error().message();
  EXPECT_EQ(by_partner(*far), want(69999));
}

}  // namespace
}  // namespace velkor::storage
