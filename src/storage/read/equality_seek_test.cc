// Equality seeks through the seek directories: what they read from the
// store, and that a missing or damaged directory leaves the answer right.
#include "storage/read/equality_seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/flush/sidecar_index.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

constexpr int kNodes = 20000;
constexpr int kCities = 2000;

std::string city_of(int n) { return "city-" + std::to_string(n % kCities); }

struct IndexedTable {
  std::string eqidx;  // object paths
  std::string eqdir;
  uint64_t eqdir_size = 0;
};

// One node table of `kNodes` nodes of label P with a text `city` and an
// integer `rank`, both indexed: the equality index of `city` listed in the
// descriptor, and a seek directory of each beside the table, as a flush
// writes them.
IndexedTable add_indexed_table(testing::ReadFixture& fx) {
  std::vector<NodeVersion> rows;
  std::map<std::string, std::vector<core::NodeId>> by_city;
  SeekEntries city_keys, rank_keys;
  const uint32_t label = fx.label_id("P");
  for (int n = 0; n < kNodes; ++n) {
    rows.push_back(NodeVersion{nid(n + 1), 1, {"P"}, props({{"city", city_of(n)}, {"rank", int64_t{n % 7}}})});
    by_city[city_of(n)].push_back(nid(n + 1));
    city_keys[*seek_key(label, core::PropertyValue(city_of(n)))].push_back(nid(n + 1));
    rank_keys[*seek_key(label, core::PropertyValue(int64_t{n % 7}))].push_back(nid(n + 1));
  }
  SstDescriptor& table = fx.add_node_table("P", rows);
  const std::string id = core::format_node_id(table.id);
  IndexedTable out;
  const std::string eqidx_bytes = encode_equality_property_index(by_city);
  const std::string eqidx = "sst/level0/" + id + "-nodes-.eqidx_city.bin";
  table.equality_property_indices.push_back(
      {"city", eqidx, eqidx_bytes.size(), by_city.size(), xxh3_64(eqidx_bytes)});
  out.eqidx = object_path(fx.ns().location, {eqidx}).text();
  (void)fx.store()->put(object_path(fx.ns().location, {eqidx}), eqidx_bytes);
  const std::string city_dir = encode_seek_index(city_keys, seek_binding_of(table, "city"));
  out.eqdir = object_path(fx.ns().location, {"sst/level0/" + id + "-nodes-.eqdir_city.bin"}).text();
  out.eqdir_size = city_dir.size();
  (void)fx.store()->put(*ObjectPath::parse(out.eqdir), city_dir);
  (void)fx.store()->put(object_path(fx.ns().location, {"sst/level0/" + id + "-nodes-.eqdir_rank.bin"}),
                        encode_seek_index(rank_keys, seek_binding_of(table, "rank")));
  ++fx.manifest().version;
  return out;
}

std::vector<core::NodeId> ids_of(const std::vector<NodeRecord>& records) {
  std::vector<core::NodeId> out;
  for (const NodeRecord& r : records) out.push_back(r.id);
  return out;
}

std::vector<core::NodeId> expected_city(const std::string& city) {
  std::vector<core::NodeId> out;
  for (int n = 0; n < kNodes; ++n) {
    if (city_of(n) == city) out.push_back(nid(n + 1));
  }
  return out;
}

// The bytes the gets of `path` asked for; a get without a range counts as
// the whole object.
uint64_t bytes_asked(const testing::CountingStore& store, const std::string& path, uint64_t size, size_t* gets) {
  uint64_t total = 0;
  *gets = 0;
  for (const auto& get : store.gets()) {
    if (get.path != path) continue;
    ++*gets;
    if (!get.range) {
      total += size;
    } else if (get.range->suffix) {
      total += std::min(get.range->start, size);
    } else {
      total += get.range->end.value_or(size) - get.range->start;
    }
  }
  return total;
}

// A seek reads neither the equality index nor the whole directory: the
// directory's tail and one block the first time, one more block for another
// key, nothing of either object for a key already read.
TEST(EqualitySeekTest, ReadsOneBlockNotTheWholeIndex) {
  testing::ReadFixture fx;
  IndexedTable t = add_indexed_table(fx);
  SessionCaches caches = testing::all_caches();
  fx.store()->clear();
  auto snap = fx.snapshot(caches);
  auto found = snap->lookup_nodes_by_property("P", "city", "city-7");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(ids_of(*found), expected_city("city-7"));
  size_t gets = 0;
  EXPECT_EQ(bytes_asked(*fx.store(), t.eqidx, 0, &gets), 0u);
  EXPECT_EQ(gets, 0u);
  const uint64_t first = bytes_asked(*fx.store(), t.eqdir, t.eqdir_size, &gets);
  EXPECT_EQ(gets, 2u);  // tail with the directory, one block
  EXPECT_LT(first, t.eqdir_size / 3);

  fx.store()->clear();
  ASSERT_EQ(ids_of(snap->lookup_nodes_by_property("P", "city", "city-1999").value()), expected_city("city-1999"));
  (void)bytes_asked(*fx.store(), t.eqdir, t.eqdir_size, &gets);
  EXPECT_EQ(gets, 1u);

  fx.store()->clear();
  ASSERT_EQ(ids_of(fx.snapshot(caches)->lookup_nodes_by_property("P", "city", "city-7").value()),
            expected_city("city-7"));
  (void)bytes_asked(*fx.store(), t.eqdir, t.eqdir_size, &gets);
  EXPECT_EQ(gets, 0u);
  EXPECT_TRUE(snap->lookup_nodes_by_property("P", "city", "nowhere").value().empty());
}

// Values of other kinds go through the directories too, and never meet a
// key of another kind: the integer 3 finds the nodes of rank 3, the float
// 3.0, the text "3" and the boolean true find none.
TEST(EqualitySeekTest, KindsStayApart) {
  testing::ReadFixture fx;
  (void)add_indexed_table(fx);
  fx.put_node(NodeVersion{nid(kNodes + 1), 5, {"P"}, props({{"rank", 3.0}})});
  fx.put_node(NodeVersion{nid(kNodes + 2), 6, {"P"}, props({{"rank", true}})});
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);
  auto seek = [&](core::PropertyValue v) {
    auto got = seek_nodes_by_value(*snap, "P", "rank", v);
    EXPECT_TRUE(got.ok());
    EXPECT_TRUE(got->has_value());
    return ids_of(got->value_or(std::vector<NodeRecord>()));
  };
  std::vector<core::NodeId> threes;
  for (int n = 3; n < kNodes; n += 7) threes.push_back(nid(n + 1));
  EXPECT_EQ(seek(int64_t{3}), threes);
  EXPECT_EQ(seek(3.0), std::vector<core::NodeId>{nid(kNodes + 1)});
  EXPECT_EQ(seek(true), std::vector<core::NodeId>{nid(kNodes + 2)});
  EXPECT_TRUE(seek("3").empty());
  // A kind the directories do not hold is not served.
  EXPECT_FALSE(seek_nodes_by_value(*snap, "P", "rank", core::PropertyValue(core::Bytes{{3}})).value().has_value());
}

// A directory that is missing, cut short, or has a flipped byte in its
// directory or in the block the seek reads: the answer is the same, read
// from the equality index.
TEST(EqualitySeekTest, UnusableDirectoryFallsBackToTheEqualityIndex) {
  for (const std::string damage : {"missing", "cut", "directory", "block"}) {
    testing::ReadFixture fx;
    IndexedTable t = add_indexed_table(fx);
    const ObjectPath path = *ObjectPath::parse(t.eqdir);
    std::string bytes = fx.store()->get(path).value().bytes;
    if (damage == "missing") {
      (void)fx.store()->delete_object(path);
    } else {
      if (damage == "cut") bytes.resize(bytes.size() - 5);
      if (damage == "directory") bytes[bytes.size() - kSeekTrailerBytes - 3] ^= 0x40;
      if (damage == "block") bytes[10] ^= 0x40;  // the first block's first key
      (void)fx.store()->put(path, bytes);
    }
    SessionCaches caches = testing::all_caches();
    auto snap = fx.snapshot(caches);
    for (int round = 0; round < 2; ++round) {
      auto found = snap->lookup_nodes_by_property("P", "city", "city-0");
      ASSERT_TRUE(found.ok()) << damage;
      EXPECT_EQ(ids_of(*found), expected_city("city-0")) << damage;
    }
    // Without a text value there is no equality index to fall back to: a
    // directory found unusable (a damaged block marks the whole object so)
    // does not serve it, and the caller scans the label.
    auto integer = seek_nodes_by_value(*snap, "P", "city", core::PropertyValue(int64_t{1}));
    ASSERT_TRUE(integer.ok());
    EXPECT_FALSE(integer->has_value()) << damage;
  }
}

// Two directories traded, between the properties of one table or between
// two tables: each passes every check of its own, but is bound to the
// table and property it was made for, so the seek refuses it and answers
// from the equality index, or leaves the value to the caller's scan.
// Before the binding, the `city` seek read the `rank` keys and found no
// node. An unbound directory of an older flush is still used.
TEST(EqualitySeekTest, ADirectoryOfAnotherPropertyOrTableIsRefused) {
  auto swap = [](testing::ReadFixture& fx, const std::string& a, const std::string& b) {
    const ObjectPath pa = *ObjectPath::parse(a), pb = *ObjectPath::parse(b);
    const std::string bytes_a = fx.store()->get(pa).value().bytes, bytes_b = fx.store()->get(pb).value().bytes;
    (void)fx.store()->put(pa, bytes_b);
    (void)fx.store()->put(pb, bytes_a);
  };
  auto rank_dir = [](const testing::ReadFixture& fx, const SstDescriptor& table) {
    return object_path(fx.ns().location, {"sst/level0/" + core::format_node_id(table.id) + "-nodes-.eqdir_rank.bin"})
        .text();
  };
  {
    testing::ReadFixture fx;
    IndexedTable t = add_indexed_table(fx);
    swap(fx, t.eqdir, rank_dir(fx, fx.manifest().ssts[0]));
    SessionCaches caches = testing::all_caches();
    auto snap = fx.snapshot(caches);
    auto city = seek_nodes_by_value(*snap, "P", "city", core::PropertyValue("city-0"));
    ASSERT_TRUE(city.ok() && city->has_value());
    EXPECT_EQ(ids_of(**city), expected_city("city-0"));
    auto rank = seek_nodes_by_value(*snap, "P", "rank", core::PropertyValue(int64_t{3}));
    ASSERT_TRUE(rank.ok());
    EXPECT_FALSE(rank->has_value());
    EXPECT_FALSE(seek_value_is_frequent(*snap, "P", "rank", core::PropertyValue(int64_t{3})).value());
  }
  {
    // A second table of one node in city-0, its own directories beside it.
    testing::ReadFixture fx;
    IndexedTable t = add_indexed_table(fx);
    const SstDescriptor& second =
        fx.add_node_table("P", {NodeVersion{nid(kNodes + 1), 9, {"P"}, props({{"city", "city-0"}})}});
    SeekEntries keys;
    keys[*seek_key(fx.label_id("P"), core::PropertyValue("city-0"))] = {nid(kNodes + 1)};
    const std::string second_dir =
        object_path(fx.ns().location, {"sst/level0/" + core::format_node_id(second.id) + "-nodes-.eqdir_city.bin"})
            .text();
    (void)fx.store()->put(*ObjectPath::parse(second_dir), encode_seek_index(keys, seek_binding_of(second, "city")));
    std::vector<core::NodeId> expected = expected_city("city-0");
    expected.push_back(nid(kNodes + 1));
    {
      SessionCaches caches = testing::all_caches();
      auto served = seek_nodes_by_value(*fx.snapshot(caches), "P", "city", core::PropertyValue("city-0"));
      ASSERT_TRUE(served.ok() && served->has_value());
      EXPECT_EQ(ids_of(**served), expected);
    }
    swap(fx, t.eqdir, second_dir);
    SessionCaches caches = testing::all_caches();
    auto snap = fx.snapshot(caches);
    auto found = seek_nodes_by_value(*snap, "P", "city", core::PropertyValue("city-0"));
    ASSERT_TRUE(found.ok());
    // The second table has no equality index to fall back to.
    EXPECT_FALSE(found->has_value());
    auto looked_up = snap->lookup_nodes_by_property("P", "city", "city-0");
    ASSERT_TRUE(looked_up.ok()) << looked_up.error().message();
    EXPECT_EQ(ids_of(*looked_up), expected);
  }
  {
    // The directory as an older flush wrote it: no binding, still read
    // (the equality index is never fetched).
    testing::ReadFixture fx;
    IndexedTable t = add_indexed_table(fx);
    const ObjectPath path = *ObjectPath::parse(t.eqdir);
    std::string bytes = fx.store()->get(path).value().bytes;
    std::string old = bytes.substr(0, bytes.size() - kSeekTrailerBytes);
    old += bytes.substr(bytes.size() - kSeekTrailerBytes, 24);
    put_u32(old, 1);
    old += "VEQD";
    (void)fx.store()->put(path, old);
    SessionCaches caches = testing::all_caches();
    fx.store()->clear();
    auto found = fx.snapshot(caches)->lookup_nodes_by_property("P", "city", "city-9");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(ids_of(*found), expected_city("city-9"));
    size_t gets = 0;
    EXPECT_EQ(bytes_asked(*fx.store(), t.eqidx, 0, &gets), 0u);
    EXPECT_EQ(gets, 0u);
  }
}

// Asked for ids only, a node listed by the one table that may hold it is
// taken without reading the node table; one with a newer version (in the
// memtable, or in a later table whose key range and Bloom side-car admit
// it) is read, and kept only when it still matches.
TEST(EqualitySeekTest, IdsNeedNoNodeReadUnlessSomethingNewerMayHoldThem) {
  testing::ReadFixture fx;
  (void)add_indexed_table(fx);
  const std::string table_path = object_path(fx.ns().location, {fx.manifest().ssts[0].path}).text();
  SessionCaches caches = testing::all_caches();
  auto ids = [&](const std::string& city) {
    auto got = seek_node_ids_by_value(*fx.snapshot(caches), "P", "city", core::PropertyValue(city));
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() ? got->value_or(std::vector<core::NodeId>()) : std::vector<core::NodeId>();
  };
  (void)ids("city-3");  // the directory's tail read
  fx.store()->clear();
  EXPECT_EQ(ids("city-5"), expected_city("city-5"));
  size_t gets = 0;
  (void)bytes_asked(*fx.store(), table_path, 0, &gets);
  EXPECT_EQ(gets, 0u);

  // city-5 is held by nodes 6, 2006, ...: node 6 moves away in the
  // memtable, node 2006 in a later table, and a new node joins it there.
  fx.put_node(NodeVersion{nid(6), 50, {"P"}, props({{"city", "elsewhere"}})});
  fx.add_node_table("P", {NodeVersion{nid(2006), 40, {"P"}, props({{"city", "elsewhere"}})},
                          NodeVersion{nid(kNodes + 5), 40, {"P"}, props({{"city", "city-5"}})}});
  std::vector<core::NodeId> expected = expected_city("city-5");
  expected.erase(std::find(expected.begin(), expected.end(), nid(6)));
  expected.erase(std::find(expected.begin(), expected.end(), nid(2006)));
  // The later table has no directory: only the memtable and the equality
  // index could tell, and it has none of this property either, so the
  // seek is not served.
  auto unserved = seek_node_ids_by_value(*fx.snapshot(caches), "P", "city", core::PropertyValue("city-5"));
  ASSERT_TRUE(unserved.ok());
  EXPECT_FALSE(unserved->has_value());
  // With its directory written, the seek serves and reads what may be newer.
  SeekEntries later;
  later[*seek_key(fx.label_id("P"), core::PropertyValue("elsewhere"))] = {nid(2006)};
  later[*seek_key(fx.label_id("P"), core::PropertyValue("city-5"))] = {nid(kNodes + 5)};
  const std::string later_id = core::format_node_id(fx.manifest().ssts.back().id);
  (void)fx.store()->put(object_path(fx.ns().location, {"sst/level0/" + later_id + "-nodes-.eqdir_city.bin"}),
                        encode_seek_index(later, seek_binding_of(fx.manifest().ssts.back(), "city")));
  expected.push_back(nid(kNodes + 5));
  caches = testing::all_caches();  // the cache remembers the directory as missing
  EXPECT_EQ(ids("city-5"), expected);
  EXPECT_EQ(ids_of(fx.snapshot(caches)->lookup_nodes_by_property("P", "city", "city-5").value()), expected);
}

}  // namespace
}  // namespace velkor::storage
