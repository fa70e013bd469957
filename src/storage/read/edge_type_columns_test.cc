// scan_edge_type_columns against a plain model of the versions written:
// two flushes' tables per direction, memtable and staged versions over
// them, tombstones in tables and memory, declared and undeclared
// properties of mixed kinds, and tables read whole (no frames sections) or
// from streams the byte cache holds decoded.
#include "storage/read/edge_type_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/test_support.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_reader.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::nid;

// LSN ranges keep the layers apart. The older table's 7497 versions take LSNs 10 to 7506, the
// newer table's start at 100000, the memory versions' at 200000 and the staged ones' at 300000, so
// a later layer wins any pair it touches.
constexpr uint64_t kSources = 2500;
// Far fewer targets than sources, so a kIn key gathers edges of many sources, while a kOut key has
// only a handful.
constexpr uint64_t kTargets = 400;

// For j from 0 to 5 the offsets j * 101 mod 400 are 0, 101, 202, 303, 4 and 105, so one source
// never repeats a target. The numbers need not rise with j: source 17 gets 221, 322 and 23, which
// makes partner order something the tables and the scan have to establish.
core::NodeId target(uint64_t s, uint64_t j) { return nid((s * 13 + j * 101) % kTargets, 1); }

using Pair = std::pair<core::NodeId, core::NodeId>;

class EdgeTypeColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `w` is declared (its own stream); `n` (integers), `mixed` (integers,
    // floats and texts) and `note` live in the overflow stream.
    fx_.schema().edge_types["KNOWS"] =
        core::EdgeTypeDef{"KNOWS", "", "", {{"w", core::DataType::of(core::DataType::Kind::kFloat64), true}}};
    std::vector<EdgeVersion> older;
    uint64_t lsn = 10;
    for (uint64_t s = 0; s < kSources; ++s) {
      for (uint64_t j = 0; j < s % 7; ++j) {
        core::PropertyMap p;
        // Sources divisible by 5 leave `w` out, so a column of floats also has to carry Nulls.
        // Otherwise source 17 with j = 2 gets 172.5 here and 53 for `n`.
        if (s % 5 != 0) p["w"] = static_cast<double>(s * 10 + j) + 0.5;
        p["n"] = static_cast<int64_t>(s * 3 + j);
        if (s % 3 == 0) p["note"] = "a" + std::to_string(s);
        if (s % 4 == 0) p["mixed"] = static_cast<int64_t>(s);
        // Sources with s % 4 of 2 or 3 get no `mixed` at all. Source 8 holds the integer 8 and
        // source 9 the float 2.25, so the merged column cannot be one flat array of numbers.
        if (s % 4 == 1) p["mixed"] = 0.25 * static_cast<double>(s);
        older.push_back(EdgeVersion{nid(s), target(s, j), lsn++, p});
      }
    }
    std::vector<EdgeVersion> newer;
    lsn = 100000;
    for (uint64_t s = 0; s < kSources; ++s) {
      // s % 7 != 0 ensures that the older edge with j = 0 exists. The new version replaces the
      // whole property map: source 9's first edge had w 90.5, n 27 and mixed 2.25, and afterwards
      // has w -9.0 and Null for the rest.
      if (s % 7 != 0 && s % 4 == 1) newer.push_back(EdgeVersion{nid(s), target(s, 0), lsn++, testing::props({{"w", -1.0 * s}})});
      // nullopt is a tombstone. Source 22 has a single older edge (22 % 7 = 1) and loses it here,
      // so it must vanish from the keys altogether instead of staying with an empty range.
      if (s % 7 != 0 && s % 4 == 2) newer.push_back(EdgeVersion{nid(s), target(s, 0), lsn++, std::nullopt});
      if (s % 10 == 7) {
        // Partner numbers from kTargets up cannot meet those of target(), so this adds a pair
        // instead of replacing one. Source 7, which has no older edges, exists only through the
        // newer table.
        newer.push_back(EdgeVersion{nid(s), nid(kTargets + s, 1), lsn++, testing::props({{"w", 7.25}, {"note", "b"}})});
      }
    }
    for (const auto* versions : {&older, &newer}) {
      fx_.add_edge_tables("KNOWS", *versions);
      for (const EdgeVersion& e : *versions) note(e);
    }
    lsn = 200000;
    for (uint64_t s = 0; s < kSources; ++s) {
      if (s % 7 > 1 && s % 9 == 3) {
        // Rewrites the source's last older edge. With s % 7 above 1 its index is at least 1, so it
        // is never the j = 0 edge that the newer table changed. Source 3 gets this on its edge to
        // 241, and the text adds a third kind to `mixed`.
        put(EdgeVersion{nid(s), target(s, s % 7 - 1), lsn++, testing::props({{"w", 0.125}, {"mixed", "text"}})});
      }
      // With s % 7 above 2 the last edge has index 2 or more, so this tombstone for j = 1 never
      // falls on the edge rewritten just above.
      if (s % 7 > 2 && s % 11 == 4) put(EdgeVersion{nid(s), target(s, 1), lsn++, std::nullopt});
      // A third range of partner numbers, again a new pair: source 5 gains partner 805, which has
      // `n` but no `w`.
      if (s % 13 == 5) put(EdgeVersion{nid(s), nid(2 * kTargets + s, 1), lsn++, testing::props({{"n", int64_t{-5}}})});
    }
  }

  void put(const EdgeVersion& e) {
    fx_.put_edge("KNOWS", e);
    note(e);
  }
  // Every version that goes into the fixture must also pass through here, whether it lands in a
  // table, in memory or among the staged writes; otherwise the model and the scan part ways.
  void note(const EdgeVersion& e) {
    auto& slot = model_[{e.src, e.dst}];
    // A fresh slot starts at LSN 0, so any version with a positive LSN fills it. The strict
    // comparison keeps the first of two equal LSNs, as the merge does. A tombstone is stored, not
    // erased, so that it goes on hiding older versions.
    if (slot.first < e.lsn) slot = {e.lsn, e.properties};
  }

  // The model's live edges keyed for `direction`, by (key, partner), with
  // the value of `name` (Null for none).
  std::map<Pair, core::PropertyValue> expected(EdgeDirection direction, const std::string& name) const {
    std::map<Pair, core::PropertyValue> out;
    for (const auto& [pair, version] : model_) {
      if (!version.second) continue;
      // Swapping the ends for kIn and inserting into an ordered map sorts the edges anew by
      // (target, source), which is the order the inverse scan must give.
      const Pair keyed = direction == EdgeDirection::kOut ? pair : Pair{pair.second, pair.first};
      auto found = version.second->find(name);
      // An edge without the property still gets an entry, so the edge count is the same for every
      // name, even one that no edge holds.
      out[keyed] = found == version.second->end() ? core::PropertyValue() : found->second;
    }
    return out;
  }

  // The scan's edges in its order, with column `c`'s values; the order must
  // be by (key, partner) ascending.
  static std::vector<std::pair<Pair, core::PropertyValue>> listed(const EdgeTypeColumns& scan, size_t c) {
    // Reads keys, offsets and partners directly, so the scan must have been made with its ends and
    // without shared ones. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::vector<std::pair<Pair, core::PropertyValue>> out;
    EXPECT_EQ(scan.offsets.size(), scan.keys.size() + 1);
    for (size_t k = 0; k < scan.keys.size(); ++k) {
      EXPECT_LT(scan.offsets[k], scan.offsets[k + 1]) << "key without edges";
      for (uint64_t e = scan.offsets[k]; e < scan.offsets[k + 1]; ++e) {
        out.emplace_back(Pair{scan.keys[k], scan.partners[e]}, scan.columns[c].value_at(e));
      }
    }
    return out;
  }

  void expect_matches(const Snapshot& snap, EdgeDirection direction) {
    const std::vector<std::string> names{"w", "n", "mixed", "note", "absent"};
    auto scanned = scan_edge_type_columns(snap, "KNOWS", direction, names);
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    for (size_t c = 0; c < names.size(); ++c) {
      auto want = expected(direction, names[c]);
      auto got = listed(*scanned, c);
      // Must stay an ASSERT: the loop below indexes `got` by the position in `want` and would run
      // past its end if the scan had fewer edges.
      ASSERT_EQ(got.size(), want.size()) << names[c];
      size_t i = 0;
      for (const auto& [pair, value] : want) {
        ASSERT_EQ(got[i].first, pair) << names[c] << " edge " << i;
        ASSERT_EQ(got[i].second, value) << names[c] << " edge " << i;
        ++i;
      }
    }
    // Nulls do not change a column's kind: `w` is missing on many edges and is still a flat array
    // of floats.
    EXPECT_EQ(scanned->columns[0].kind, EdgeColumnKind::kFloats);
    EXPECT_EQ(scanned->columns[1].kind, EdgeColumnKind::kInts);
    EXPECT_EQ(scanned->columns[2].kind, EdgeColumnKind::kValues);
    EXPECT_EQ(scanned->columns[4].kind, EdgeColumnKind::kAbsent);
  }

  // Relabels every PropertyFrames section of the edge tables as a kind no
  // reader knows, as a table written before them reads.
  void drop_frames_sections() {
    auto snap = fx_.snapshot(testing::all_caches(1));
    for (const SstDescriptor& d : fx_.manifest().ssts) {
      if (d.kind != SstKind::kEdgesFwd && d.kind != SstKind::kEdgesInv) continue;
      ObjectPath path = ObjectPath::parse(snap->sst_object_path(d.path).value()).value();
      std::string bytes = fx_.store()->get(path).value().bytes;
      EdgeSstReader r = open_edge_sst(make_shared_bytes(bytes)).value();
      // The footer's length is a 32-bit number 12 bytes before the end of the file. It counts the
      // trailer too, so subtracting it from the size gives the first section entry.
      const uint64_t footer_len = load_u32(byte_ptr(bytes) + bytes.size() - 12);
      const uint64_t footer_start = bytes.size() - footer_len;
      uint64_t c = footer_start;
      for (const SectionEntry& e : r.sections) {
        if (e.kind == SectionKind::kPropertyFrames) bytes[c] = static_cast<char>(0x77);
        // An entry is a fixed part followed by its name, so `c` stays on the first byte of each
        // entry, where the kind lies. Only that byte is changed, which leaves every length and
        // offset in the file valid.
        c += kSectionEntryFixedSize + e.name.size();
      }
      std::string sum;
      // The checksum covers the footer without its trailer and is stored in the trailer's first 8
      // bytes. It has to be computed after the kinds are patched, or it would not match the
      // footer.
      put_u64(sum, xxh3_64(std::string_view(bytes).substr(footer_start, footer_len - kTrailerSize)));
      bytes.replace(bytes.size() - kTrailerSize, 8, sum);
      (void)fx_.store()->put(path, bytes);
    }
  }

  testing::ReadFixture fx_;
  // (source, target) to the winning LSN and its properties, nullopt for a tombstone. It is always
  // keyed by source; expected() turns it around for kIn.
  std::map<Pair, std::pair<uint64_t, std::optional<core::PropertyMap>>> model_;
};

// Only differences between two readings are compared, so decodes counted before a test's first
// reading do not matter.
uint64_t frame_decodes() {
  return core::testing::events("decode_property_frames");
}

TEST_F(EdgeTypeColumnsTest, MergedViewBothDirectionsFromFrames) {
  const uint64_t before = frame_decodes();
  for (EdgeDirection d : {EdgeDirection::kOut, EdgeDirection::kIn}) {
    SCOPED_TRACE(d == EdgeDirection::kOut ? "out" : "in");
    expect_matches(*fx_.snapshot(testing::all_caches()), d);
  }
  // Matching values alone would not show which path was read; the count proves that frames were
  // decoded.
  EXPECT_GT(frame_decodes(), before);
}

TEST_F(EdgeTypeColumnsTest, TypedColumnsAreKeptForLaterScans) {
  // Both scans take a new snapshot but share these caches, so whatever the second one saves comes
  // from them.
  SessionCaches caches = testing::all_caches();
  const std::vector<std::string> numbers{"w", "n"};
  auto first = scan_edge_type_columns(*fx_.snapshot(caches), "KNOWS", EdgeDirection::kOut, numbers);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const uint64_t before = frame_decodes();
  auto again = scan_edge_type_columns(*fx_.snapshot(caches), "KNOWS", EdgeDirection::kOut, numbers);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(frame_decodes(), before);
  for (size_t c = 0; c < numbers.size(); ++c) {
    ASSERT_EQ(again->columns[c].kind, first->columns[c].kind);
    for (size_t e = 0; e < first->size(); ++e) ASSERT_EQ(again->columns[c].value_at(e), first->columns[c].value_at(e));
  }
  // A texts column is parsed again (only number arrays are kept).
  expect_matches(*fx_.snapshot(caches), EdgeDirection::kOut);
}

TEST_F(EdgeTypeColumnsTest, StagedVersionsOverCommittedOnes) {
  uint64_t lsn = 300000;
  for (uint64_t s = 0; s < kSources; s += 17) {
    // Source 34 shows both cases: the newer table deleted its edge to 42 and the staged version
    // brings it back, while its edge to 345 (j = 3) gets a staged tombstone.
    if (s % 7 > 0) {
      EdgeVersion e{nid(s), target(s, 0), lsn++, testing::props({{"w", 99.0}, {"n", int64_t{1}}})};
      fx_.stage_edge("KNOWS", e);
      note(e);
    }
    if (s % 7 > 3) {
      EdgeVersion e{nid(s), target(s, 3), lsn++, std::nullopt};
      fx_.stage_edge("KNOWS", e);
      note(e);
    }
  }
  expect_matches(*fx_.snapshot(testing::all_caches(), /*staged=*/true), EdgeDirection::kOut);
}

TEST_F(EdgeTypeColumnsTest, TablesWithoutFramesAreReadWhole) {
  // Has to run before the snapshots that are compared, since it rewrites the stored tables
  // underneath them.
  drop_frames_sections();
  const uint64_t before = frame_decodes();
  expect_matches(*fx_.snapshot(testing::all_caches()), EdgeDirection::kOut);
  expect_matches(*fx_.snapshot(testing::all_caches()), EdgeDirection::kIn);
  EXPECT_EQ(frame_decodes(), before);
}

TEST_F(EdgeTypeColumnsTest, StreamsHeldDecodedAreReadFromTheCache) {
  SessionCaches caches = testing::all_caches();
  // Node 17 has relationships in both forward tables, whose streams this
  // decodes and keeps.
  auto warm = fx_.snapshot(caches)->out_edges("KNOWS", nid(17));
  ASSERT_TRUE(warm.ok());
  // Read after the warming call, whose own decodes must not count against the scan.
  const uint64_t before = frame_decodes();
  expect_matches(*fx_.snapshot(caches), EdgeDirection::kOut);
  EXPECT_EQ(frame_decodes(), before);
}

TEST(EdgeTypeColumns, NumbersReadBackAsWritten) {
  // Extremes of both kinds, in the overflow map and in a declared stream,
  // beside values of other kinds.
  const std::vector<core::PropertyValue> values{
      int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
      0.1, -0.0, 1e300, -2.5e-308, 5e-324, 123456789.125, core::PropertyValue("x"), core::PropertyValue(true)};
  testing::ReadFixture fx;
  fx.schema().edge_types["E"] =
      core::EdgeTypeDef{"E", "", "", {{"d", core::DataType::of(core::DataType::Kind::kFloat64), true}}};
  std::vector<EdgeVersion> edges;
  for (size_t i = 0; i < values.size(); ++i) {
    core::PropertyMap p;
    p["o"] = values[i];
    if (values[i].get_if<double>() != nullptr) p["d"] = values[i];
    // Never asked for, so the scan has to pass over it in each edge's map to find `o`.
    p["z"] = int64_t(i);
    // One source and rising partner numbers, so edge i of the result is values[i].
    edges.push_back(EdgeVersion{nid(1), nid(100 + i, 1), 10 + i, p});
  }
  fx.add_edge_tables("E", edges);
  auto scanned = scan_edge_type_columns(*fx.snapshot(testing::all_caches()), "E", EdgeDirection::kOut,
                                        std::vector<std::string>{"o", "d"});
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  ASSERT_EQ(scanned->size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const core::PropertyValue o = scanned->columns[0].value_at(i);
    // The kind is compared first: it keeps an integer from passing as a float, and makes the
    // get_if results below safe to dereference.
    ASSERT_EQ(o.kind(), values[i].kind()) << i;
    if (const double* d = values[i].get_if<double>()) {
      // -0.0 == 0.0 holds, so only the sign bit shows whether negative zero survived.
      EXPECT_EQ(std::signbit(*o.get_if<double>()), std::signbit(*d)) << i;
      EXPECT_EQ(*o.get_if<double>(), *d) << i;
      EXPECT_EQ(scanned->columns[1].value_at(i), values[i]) << i;
    } else {
      EXPECT_EQ(o, values[i]) << i;
      EXPECT_TRUE(scanned->columns[1].value_at(i).is_null()) << i;
    }
  }
  EXPECT_EQ(scanned->columns[1].kind, EdgeColumnKind::kFloats);
}

TEST(EdgeTypeColumns, OneTableAloneAndNoPropertiesAsked) {
  // Tables alone (nothing in memory): one table is passed on as it lies,
  // its tombstones left out.
  testing::ReadFixture fx;
  std::vector<EdgeVersion> only;
  std::vector<std::pair<Pair, core::PropertyValue>> want;
  for (uint64_t s = 0; s < 300; ++s) {
    for (uint64_t j = 0; j < s % 4; ++j) {
      // Sources with s % 4 == 3 have their third edge dead. Source 3 writes LSNs 22, 23 and 24,
      // the last a tombstone, and keeps two edges; over all 300 sources 375 of 450 versions stay
      // live.
      const bool dead = j == 2;
      only.push_back(EdgeVersion{nid(s), nid(1000 + j, 1), 10 + s * 4 + j,
                                 dead ? std::nullopt : std::optional(testing::props({{"n", int64_t(s)}}))});
      if (!dead) want.emplace_back(Pair{nid(s), nid(1000 + j, 1)}, core::PropertyValue(int64_t(s)));
    }
  }
  fx.add_edge_tables("KNOWS", only);
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto snap = fx.snapshot(testing::all_caches());
  auto scanned = scan_edge_type_columns(*snap, "KNOWS", EdgeDirection::kOut, std::vector<std::string>{"n"});
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->columns[0].kind, EdgeColumnKind::kInts);
  std::vector<std::pair<Pair, core::PropertyValue>> got;
  for (size_t k = 0; k < scanned->keys.size(); ++k) {
    for (uint64_t e = scanned->offsets[k]; e < scanned->offsets[k + 1]; ++e) {
      got.emplace_back(Pair{scanned->keys[k], scanned->partners[e]}, scanned->columns[0].value_at(e));
    }
  }
  EXPECT_EQ(got, want);
  // Rows as they lie (no tombstone here) share the kept array.
  testing::ReadFixture plain;
  plain.add_edge_tables("KNOWS", {EdgeVersion{nid(1), nid(2, 1), 5, testing::props({{"n", 2.5}})},
                                  EdgeVersion{nid(1), nid(3, 1), 6, testing::props({{"n", 3.5}})}});
  SessionCaches caches = testing::all_caches();
  auto one = scan_edge_type_columns(*plain.snapshot(caches), "KNOWS", EdgeDirection::kOut, std::vector<std::string>{"n"});
  auto two = scan_edge_type_columns(*plain.snapshot(caches), "KNOWS", EdgeDirection::kOut, std::vector<std::string>{"n"});
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->columns[0].kind, EdgeColumnKind::kFloats);
  // Compares addresses, not contents: the second scan must hand on the very array the first one
  // did. Both results are still alive, so an address cannot have been reused.
  EXPECT_EQ(one->columns[0].typed.get(), two->columns[0].typed.get());
  EXPECT_EQ(two->columns[0].value_at(1), core::PropertyValue(3.5));
  auto bare = scan_edge_type_columns(*snap, "KNOWS", EdgeDirection::kIn, {});
  ASSERT_TRUE(bare.ok());
  // With no properties asked the edges must still be counted, and the inverse table has to leave
  // out the same tombstones.
  EXPECT_EQ(bare->size(), want.size());
  EXPECT_TRUE(bare->columns.empty());
  auto none = scan_edge_type_columns(*snap, "OTHER", EdgeDirection::kOut, std::vector<std::string>{"n"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  // An unknown type is an empty result, not an error, and offsets still has keys.size() + 1
  // entries.
  EXPECT_EQ(none->offsets, std::vector<uint64_t>{0});
}

}  // namespace
}  // namespace velkor::storage
