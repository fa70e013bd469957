// Presence of partner nodes, checked against the node lookups (the oracle):
// memtable versions, Bloom side-cars, the label-index side-car (decided
// without a lookup where it can), and partner fetches in id order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "storage/flush/sidecar_index.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_label_index.h"
#include "storage/read/partner_presence.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// The even ids 0..998 in one node table with a label index: 500 is a City,
// the others Persons.
struct Fixture {
  testing::ReadFixture fx;
  Fixture() {
    std::vector<testing::NodeVersion> rows;
    std::map<uint32_t, std::vector<core::NodeId>> index;
    for (uint64_t i = 0; i < 1000; i += 2) {
      std::string label = i == 500 ? "City" : "Person";
      rows.push_back({nid(i), 10 + i, {label}, props({{"age", int64_t(i)}})});
      index[fx.label_id(label)].push_back(nid(i));
    }
    SstDescriptor& table = fx.add_node_table("Person", rows);
    std::string name = core::format_node_id(table.id) + "-nodes.labelidx.bin";
    std::string bytes = encode_label_index(index);
    std::string path = sst_relative_path(name);
    (void)fx.store()->put(object_path(fx.ns().location, {path}), bytes);
    table.label_index = LabelIndexDescriptor{path, bytes.size(), index.size(), 500, {}};
    // Memtable: 2 deleted, 1001 created (Person), 4 relabelled City.
    fx.put_node({nid(2), 5000, {}, std::nullopt});
    fx.put_node({nid(1001), 5001, {"Person"}, props({})});
    fx.put_node({nid(4), 5002, {"City"}, props({})});
  }
};

// Over a damaged label index, partners_present answers what the node
// lookups answer (checked every `stride`-th id): the index is read around.
void expect_read_around(const Snapshot& snap, std::span<const core::NodeId> probe,
                        std::optional<std::string_view> label, const std::string& what, size_t stride = 1) {
  auto present = partners_present(snap, probe, label);
  ASSERT_TRUE(present.ok()) << what << ": " << present.error().message();
  for (size_t i = 0; i < probe.size(); i += stride) {
    bool expected = label ? snap.lookup_node(*label, probe[i]).value().has_value()
                          : snap.lookup_node_any_label(probe[i]).value().has_value();
    ASSERT_EQ(present.value()[i], expected) << what << " " << core::format_node_id(probe[i]);
  }
}

std::vector<core::NodeId> ids() {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < 1010; ++i) out.push_back(nid(i));
  out.push_back(nid(3, 0xff));
  return sorted_unique_ids(out);
}

TEST(PartnerPresence, AgreesWithLookupsUnderALabelAndUnderAny) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  auto oracle = f.fx.snapshot(testing::all_caches());
  const std::vector<core::NodeId> probe = ids();
  for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                std::optional<std::string_view>("City"),
                                                std::optional<std::string_view>("Nobody"),
                                                std::optional<std::string_view>()}) {
    auto present = partners_present(*snap, probe, label);
    ASSERT_TRUE(present.ok());
    for (size_t i = 0; i < probe.size(); ++i) {
      bool expected = label ? oracle->lookup_node(*label, probe[i]).value().has_value()
                            : oracle->lookup_node_any_label(probe[i]).value().has_value();
      EXPECT_EQ(present.value()[i], expected) << (label ? *label : "any") << " " << core::format_node_id(probe[i]);
    }
  }
}

TEST(PartnerPresence, SideCarsDecideWithoutReadingTheNodeTable) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  const std::vector<core::NodeId> probe = ids();
  auto decided = partner_presence(*snap, probe, "Person").value();
  // Every id the table holds is decided but City 500 (asked as a Person),
  // which only a lookup can tell from a Person without its label row.
  std::vector<uint64_t> undecided;
  for (uint64_t i = 0; i < 1000; i += 2) {
    if (!decided[i]) undecided.push_back(i);
  }
  EXPECT_EQ(undecided, std::vector<uint64_t>{500});
  EXPECT_EQ(decided[10], std::optional(true));   // in the label index
  EXPECT_EQ(decided[2], std::optional(false));   // deleted in the memtable
  EXPECT_EQ(decided[4], std::optional(false));   // relabelled in the memtable
  for (const auto& get : f.fx.store()->gets()) {
    EXPECT_FALSE(get.path.ends_with(".parquet")) << get.path;
  }
}

// The index reports its damage; presence then reads the table instead.
TEST(PartnerPresence, DamagedLabelIndexIsReadAround) {
  Fixture f;
  const SstDescriptor& table = f.fx.manifest().ssts.front();
  ObjectPath path = object_path(f.fx.ns().location, {table.label_index->path});
  std::string bytes = f.fx.store()->get(path).value().bytes;
  std::swap(bytes[20], bytes[36]);  // the first two ids' first bytes: out of order
  bytes[20] = '\xff';
  ASSERT_TRUE(f.fx.store()->put(path, bytes).ok());
  auto snap = f.fx.snapshot(testing::all_caches());
  const std::vector<core::NodeId> probe = ids();
  std::vector<LabelProbe> probes;
  for (size_t i = 0; i < probe.size(); ++i) probes.push_back(LabelProbe{i, &probe[i]});
  std::vector<std::optional<bool>> out(probe.size());
  auto probed = probe_label_index(*snap, table, snap->label_dict().lookup("Person"), probes, out);
  ASSERT_FALSE(probed.ok());
  EXPECT_NE(probed.error().message().find("label index"), std::string::npos) << probed.error().message();
  EXPECT_EQ(probed.error().kind(), StorageError::Kind::kCorrupted);
  expect_read_around(*snap, probe, "Person", "ids out of order");
}

// Writes a node table of `rows` with a label index of its live rows.
void add_indexed_table(testing::ReadFixture& fx, std::vector<testing::NodeVersion> rows, bool counts) {
  std::map<uint32_t, std::vector<core::NodeId>> index;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const testing::NodeVersion& row : rows) {
    if (row.properties) index[fx.label_id(row.labels.front())].push_back(row.id);
  }
  SstDescriptor& table = fx.add_node_table("Person", rows);
  std::string path = sst_relative_path(core::format_node_id(table.id) + "-nodes.labelidx.bin");
  std::string bytes = encode_label_index(index);
  (void)fx.store()->put(object_path(fx.ns().location, {path}), bytes);
  LabelIndexDescriptor descriptor{path, bytes.size(), index.size(), 0, {}};
  for (const auto& [label, ids] : index) {
    descriptor.posting_count += ids.size();
    if (counts) descriptor.per_label_counts.emplace_back(label, ids.size());
  }
  table.label_index = descriptor;
}

// Large enough for several blocks of sampled ids, over two node tables and
// the memtable: ids 0..9999 but multiples of 7 in the older table (every
// 50th a City, every 97th a tombstone); the newer table creates 20000..20499
// and relabels 9990 and deletes 9991 (its key range starts there, so the
// ids below have one table to ask); the memtable deletes 10, relabels 11 and
// creates 30001. Each table's label index lists its live rows; `counts`
// fills the descriptor's per-label counts (as flushes do) or leaves them.
struct LargeFixture {
  testing::ReadFixture fx;
  explicit LargeFixture(bool counts) {
    std::vector<testing::NodeVersion> older;
    for (uint64_t i = 0; i < 10000; ++i) {
      if (i % 7 == 0) continue;
      std::string label = i % 50 == 0 ? "City" : "Person";
      if (i % 97 == 0) older.push_back({nid(i), 10 + i, {}, std::nullopt});
      else older.push_back({nid(i), 10 + i, {label}, props({{"age", int64_t(i)}})});
    }
    std::vector<testing::NodeVersion> newer{{nid(9990), 20000, {"City"}, props({})},
                                            {nid(9991), 20001, {}, std::nullopt}};
    for (uint64_t i = 20000; i < 20500; ++i) newer.push_back({nid(i), 20002 + i, {"Person"}, props({})});
    add_table(older, counts);
    add_table(newer, counts);
    fx.put_node({nid(10), 50000, {}, std::nullopt});
    fx.put_node({nid(11), 50001, {"City"}, props({})});
    fx.put_node({nid(30001), 50002, {"Person"}, props({})});
  }
  void add_table(std::vector<testing::NodeVersion> rows, bool counts) { add_indexed_table(fx, std::move(rows), counts); }
  // The older table's side-car (the larger).
  const LabelIndexDescriptor& older_index() {
    const LabelIndexDescriptor* out = nullptr;
    for (const SstDescriptor& table : fx.manifest().ssts) {
      if (table.label_index && (!out || table.label_index->size_bytes > out->size_bytes)) out = &*table.label_index;
    }
    return *out;
  }
  ObjectPath older_index_path() { return object_path(fx.ns().location, {older_index().path}); }
};

std::vector<core::NodeId> large_ids() {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < 10010; ++i) out.push_back(nid(i));
  for (uint64_t i = 19990; i < 20510; ++i) out.push_back(nid(i));
  out.push_back(nid(30001));
  out.push_back(nid(4, 0xff));
  return sorted_unique_ids(out);
}

TEST(PartnerPresence, LargeSideCarsAgreeWithLookupsLocalOrRemote) {
  struct Case {
    bool small_reads_cheap;
    bool counts;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    LargeFixture f(c.counts);
    f.fx.store()->set_small_reads_cheap(c.small_reads_cheap);
    auto snap = f.fx.snapshot(testing::all_caches());
    auto oracle = f.fx.snapshot(testing::all_caches());
    const std::vector<core::NodeId> probe = large_ids();
    for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                  std::optional<std::string_view>("City"),
                                                  std::optional<std::string_view>()}) {
      std::vector<bool> expected;
      for (const core::NodeId& id : probe) {
        expected.push_back(label ? oracle->lookup_node(*label, id).value().has_value()
                                 : oracle->lookup_node_any_label(id).value().has_value());
      }
      // A few ids first (blocks met one by one), then all of them twice
      // (blocks sampled, then slices read from the cached samples).
      std::vector<core::NodeId> few{nid(1), nid(4100), nid(9999), nid(20001)};
      auto some = partners_present(*snap, few, label);
      ASSERT_TRUE(some.ok()) << some.error().message();
      // Most ids have one table to ask: the side-cars decide them (but a
      // City asked for as a Person, or the reverse).
      auto decided = partner_presence(*snap, probe, label).value();
      if (label != "City") {
        EXPECT_GT(std::count_if(decided.begin(), decided.end(), [](auto d) { return d.has_value(); }),
                  static_cast<std::ptrdiff_t>(probe.size() * 3 / 4));
      }
      for (int round = 0; round < 2; ++round) {
        auto present = partners_present(*snap, probe, label);
        ASSERT_TRUE(present.ok()) << present.error().message();
        for (size_t i = 0; i < probe.size(); ++i) {
          EXPECT_EQ(present.value()[i], expected[i])
              << c.small_reads_cheap << c.counts << " " << (label ? *label : "any") << " "
              << core::format_node_id(probe[i]);
        }
      }
    }
  }
}

// Bytes and requests of the side-car's reads: a store with cheap small
// reads never reads it whole, and reads nothing once the slices asked for
// are kept; any other reads it whole once, as one request.
TEST(PartnerPresence, SideCarReadsByStoreKind) {
  for (bool cheap : {true, false}) {
    LargeFixture f(true);
    f.fx.store()->set_small_reads_cheap(cheap);
    auto snap = f.fx.snapshot(testing::all_caches());
    const std::string side_car = f.older_index_path().text();
    const uint64_t size = f.older_index().size_bytes;
    std::vector<core::NodeId> few{nid(1), nid(2), nid(4100), nid(9999)};
    for (int round = 0; round < 3; ++round) {
      f.fx.store()->clear();
      ASSERT_TRUE(partner_presence(*snap, few, "Person").ok());
      uint64_t whole = 0, ranged = 0, bytes = 0;
      for (const auto& get : f.fx.store()->gets()) {
        if (get.path != side_car) continue;
        if (!get.range) {
          ++whole;
          continue;
        }
        ++ranged;
        bytes += get.range->end.value_or(size) - get.range->start;
      }
      if (cheap) {
        EXPECT_EQ(whole, 0u);
        EXPECT_LT(bytes, size / 2) << round;
      } else {
        EXPECT_EQ(whole, round == 0 ? 1u : 0u);
      }
      // Ids 1 and 2 share a slice, 4100 has its own (9999 is looked up:
      // two tables may hold it); the first round of a cheap store also
      // reads the samples and the blocks.
      if (!cheap || round == 1) EXPECT_LE(ranged, 2u) << cheap << round;
      if (round == 2) EXPECT_EQ(ranged, 0u) << cheap;
    }
  }
}

// Ids far from evenly spread inside a block (0..3999, then steps of a
// million): a probe's first guess often misses it, and the block is read.
TEST(PartnerPresence, UnevenIdsAgreeWithLookups) {
  testing::ReadFixture fx;
  std::vector<testing::NodeVersion> rows;
  std::vector<core::NodeId> probe;
  for (uint64_t i = 0; i < 9000; ++i) {
    uint64_t value = i < 4000 ? 2 * i : 2 * i * 1000000;
    rows.push_back({nid(value), 10 + i, {"Person"}, props({})});
    probe.push_back(nid(value));
    probe.push_back(nid(value + 1));
  }
  add_indexed_table(fx, rows, true);
  fx.store()->set_small_reads_cheap(true);
  auto snap = fx.snapshot(testing::all_caches());
  auto oracle = fx.snapshot(testing::all_caches());
  probe = sorted_unique_ids(probe);
  for (int round = 0; round < 2; ++round) {
    auto present = partners_present(*snap, probe, "Person");
    ASSERT_TRUE(present.ok()) << present.error().message();
    for (size_t i = 0; i < probe.size(); ++i) {
      EXPECT_EQ(present.value()[i], oracle->lookup_node("Person", probe[i]).value().has_value())
          << round << " " << core::format_node_id(probe[i]);
    }
  }
}

TEST(PartnerPresence, DamagedSideCarReadByRangesIsReadAround) {
  // Byte offsets in the older table's side-car: the City entry (label 0 or
  // 1, whichever was interned first) and the Person ids follow the count.
  struct Damage {
    const char* what;
    std::function<void(std::string&, uint64_t person_ids)> apply;
  };
  const std::vector<Damage> damages{
      {"label count", [](std::string& b, uint64_t) { b[0] = 7; }},
      {"ids out of order in a block", [](std::string& b, uint64_t ids) {
         std::swap_ranges(b.begin() + ids + 5000 * 16, b.begin() + ids + 5001 * 16, b.begin() + ids + 5001 * 16);
       }},
      {"id above its next sample", [](std::string& b, uint64_t ids) { b[ids + 255 * 16] = '\xff'; }},
      {"sample out of order", [](std::string& b, uint64_t ids) { std::fill_n(b.begin() + ids + 4096 * 16, 16, '\0'); }},
      {"entry count", [](std::string& b, uint64_t ids) { b[ids - 8] ^= 1; }},
  };
  for (const Damage& damage : damages) {
    LargeFixture f(true);
    f.fx.store()->set_small_reads_cheap(true);
    const LabelIndexDescriptor& index = f.older_index();
    uint32_t person = f.fx.label_id("Person");
    uint64_t at = 8;
    for (const auto& [label, count] : index.per_label_counts) {
      if (label == person) break;
      at += 12 + 16 * count;
    }
    std::string bytes = f.fx.store()->get(f.older_index_path()).value().bytes;
    damage.apply(bytes, at + 12);
    ASSERT_TRUE(f.fx.store()->put(f.older_index_path(), bytes).ok());
    auto snap = f.fx.snapshot(testing::all_caches());
    expect_read_around(*snap, large_ids(), "Person", damage.what, 7);
  }
}

TEST(PartnerFetch, NodesInIdOrderMatchLookups) {
  Fixture f;
  auto snap = f.fx.snapshot(testing::all_caches());
  std::vector<core::NodeId> asked{nid(8), nid(2), nid(8), nid(7), nid(1001), nid(500)};
  for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                std::optional<std::string_view>()}) {
    PartnerNodes nodes;
    ASSERT_TRUE(fetch_partner_nodes(*snap, label, asked, nodes).ok());
    EXPECT_EQ(nodes.size(), 5u);
    for (const core::NodeId& id : asked) {
      auto expected = label ? snap->lookup_node(*label, id).value() : snap->lookup_node_any_label(id).value();
      ASSERT_NE(nodes.find(id), nullptr);
      EXPECT_EQ(*nodes.find(id), expected);
    }
    EXPECT_EQ(nodes.find(nid(9)), nullptr);
  }
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

// A node table of 42000 ids (multiples of 3; every 40th a City, every 101st
// a tombstone) with a label index, and ids around them that it does not
// hold: enough probes of one table for its side-car to be read whole.
struct WholeReadFixture {
  testing::ReadFixture fx;
  std::vector<core::NodeId> probe;
  WholeReadFixture() {
    std::vector<testing::NodeVersion> rows;
    for (uint64_t i = 0; i < 42000; ++i) {
      if (i % 101 == 0) rows.push_back({nid(3 * i), 10 + i, {}, std::nullopt});
      else rows.push_back({nid(3 * i), 10 + i, {i % 40 == 0 ? "City" : "Person"}, props({})});
      probe.push_back(nid(3 * i));
      probe.push_back(nid(3 * i + 1));
    }
    add_indexed_table(fx, rows, true);
  }
  const LabelIndexDescriptor& index() { return *fx.manifest().ssts.front().label_index; }
  ObjectPath index_path() { return object_path(fx.ns().location, {index().path}); }
};

// Many ids read the side-car whole, once (later calls find it in the byte
// cache), and decide exactly what calls of a few ids decide by ranged reads.
TEST(PartnerPresence, ManyIdsReadTheSideCarWholeAndAgreeWithSmallCalls) {
  for (bool cheap : {true, false}) {
    WholeReadFixture f;
    f.fx.store()->set_small_reads_cheap(cheap);
    ASSERT_GE(f.probe.size() / 2, whole_read_probes(f.index().size_bytes));
    auto snap = f.fx.snapshot(testing::all_caches());
    auto small = f.fx.snapshot(testing::all_caches());
    bool first = true;
    for (std::optional<std::string_view> label : {std::optional<std::string_view>("Person"),
                                                  std::optional<std::string_view>("City"),
                                                  std::optional<std::string_view>()}) {
      f.fx.store()->clear();
      auto decided = partner_presence(*snap, f.probe, label);
      ASSERT_TRUE(decided.ok()) << decided.error().message();
      uint64_t whole = 0, ranged = 0;
      for (const auto& get : f.fx.store()->gets()) {
        if (get.path == f.index_path().text()) ++(get.range ? ranged : whole);
      }
      EXPECT_EQ(whole, first ? 1u : 0u);
      EXPECT_EQ(ranged, 0u);
      first = false;
      constexpr size_t kFew = 700;
      for (size_t at = 0; at < f.probe.size(); at += kFew) {
        std::span<const core::NodeId> few = std::span(f.probe).subspan(at, std::min(kFew, f.probe.size() - at));
        auto expected = partner_presence(*small, few, label);
        ASSERT_TRUE(expected.ok()) << expected.error().message();
        for (size_t i = 0; i < few.size(); ++i) {
          ASSERT_EQ(decided.value()[at + i], expected.value()[i])
              << cheap << " " << (label ? *label : "any") << " " << core::format_node_id(few[i]);
        }
      }
      auto present = partners_present(*snap, f.probe, label);
      ASSERT_TRUE(present.ok()) << present.error().message();
      for (size_t i = 0; i < f.probe.size(); i += 97) {
        EXPECT_EQ(present.value()[i], label ? small->lookup_node(*label, f.probe[i]).value().has_value()
                                            : small->lookup_node_any_label(f.probe[i]).value().has_value())
            << core::format_node_id(f.probe[i]);
      }
    }
  }
}

// Some thousands of probes of a side-car smaller than their windows would
// read (256 ids each) read it whole, once, not window by window.
TEST(PartnerPresence, ThousandsOfProbesReadASmallSideCarWhole) {
  WholeReadFixture f;
  std::span<const core::NodeId> some = std::span(f.probe).subspan(0, 5000);
  ASSERT_LT(f.index().size_bytes, some.size() * 256 * 16);
  auto snap = f.fx.snapshot(testing::all_caches());
  f.fx.store()->clear();
  auto decided = partner_presence(*snap, some, std::optional<std::string_view>("Person"));
  ASSERT_TRUE(decided.ok()) << decided.error().message();
  uint64_t whole = 0, ranged = 0;
  for (const auto& get : f.fx.store()->gets()) {
    if (get.path == f.index_path().text()) ++(get.range ? ranged : whole);
  }
  EXPECT_EQ(whole, 1u);
  EXPECT_EQ(ranged, 0u);
}

TEST(PartnerPresence, DamagedSideCarReadWholeIsReadAround) {
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages{
      {"label count", [](std::string& b) { b[0] = 7; }},
      {"ids out of order", [](std::string& b) { std::swap_ranges(b.end() - 32, b.end() - 16, b.end() - 16); }},
      {"entry count", [](std::string& b) { b[8 + 4] ^= 1; }},
      {"truncated", [](std::string& b) { b.resize(b.size() - 16); }},
  };
  for (const auto& [what, damage] : damages) {
    WholeReadFixture f;
    std::string bytes = f.fx.store()->get(f.index_path()).value().bytes;
    damage(bytes);
    ASSERT_TRUE(f.fx.store()->put(f.index_path(), bytes).ok());
    auto snap = f.fx.snapshot(testing::all_caches());
    expect_read_around(*snap, f.probe, std::nullopt, what, 7);
  }
}

}  // namespace
}  // namespace velkor::storage
