// Batch lookups that read a node table page by page answer exactly as the
// whole-table read: the same records, the same l1 and node-cache entries,
// the same error for a damaged table; and the rule picks pages only for a
// few ids of a large table the snapshot has not decoded yet.
#include <gtest/gtest.h>

#include "core/test_support.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using Read = Snapshot::BatchTableRead;
using K = core::DataType::Kind;

constexpr uint64_t kRows = 3 * 8192 + 500;  // three write pages and a bit

// A large Person table (some nodes City too, some City only, some
// tombstones), two later tables with newer versions and tombstones of some
// of its ids and ids of their own, and memtable versions over all of them.
struct Fixture {
  testing::ReadFixture fx;
  Fixture() {
    fx.schema().labels["Person"] = core::LabelDef{"Person", {{"age", core::DataType::of(K::kInt64), true}}};
    std::vector<NodeVersion> big, city, later;
    for (uint64_t i = 0; i < kRows; ++i) {
      if (i % 53 == 0) {
        big.push_back({nid(i), 10 + i, {}, std::nullopt});
        continue;
      }
      std::vector<std::string> labels{"Person"};
      if (i % 3 == 0) labels.push_back("City");
      if (i % 11 == 0) labels = {"City"};
      core::PropertyMap p{{"age", int64_t(i % 90)}};
      if (i % 7 == 0) p.emplace("note", "overflow " + std::to_string(i));
      big.push_back({nid(i), 10 + i, labels, p});
    }
    for (uint64_t i = 5; i < kRows + 40; i += 401) {
      city.push_back({nid(i), 100000 + i, {"City", "Person"}, props({{"size", int64_t(i)}})});
    }
    for (uint64_t i = 3; i < kRows; i += 251) {
      if (i % 2 == 0) {
        later.push_back({nid(i), 200000 + i, {}, std::nullopt});
      } else {
        later.push_back({nid(i), 200000 + i, {"Person"}, props({{"age", int64_t(1000 + i)}})});
      }
    }
    later.push_back({nid(106), 5, {"Person"}, props({{"age", int64_t(-1)}})});  // older than the big table's
    fx.add_node_table("Person", big);
    fx.add_node_table("City", city);
    fx.add_node_table("Person", later);
    fx.put_node({nid(4), 300000, {}, std::nullopt});
    fx.put_node({nid(8), 300001, {"City"}, props({})});
    fx.put_node({nid(kRows + 7), 300002, {"Person"}, props({{"age", int64_t(7)}})});
    fx.put_node({nid(254), 1, {"Person"}, props({{"age", int64_t(-2)}})});  // older than the later table's
  }
};

// Every kind of id, with repeats and ids no table holds.
std::vector<core::NodeId> asked() {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < kRows + 50; i += 89) out.push_back(nid(i));
  for (uint64_t i : {3ul, 4ul, 5ul, 8ul, 106ul, 254ul, 406ul, 757ul, 8191ul, 8192ul, 16384ul, kRows - 1, kRows + 7}) {
    out.push_back(nid(i));
  }
  for (uint64_t i = 0; i < 2000; i += 53) out.push_back(nid(i));  // repeats, tombstones
  out.push_back(nid(3, 0xff));                                     // past every table
  return out;
}

uint64_t l1_hits() {
  return core::testing::events("Snapshot::batch_lookup_nodes.l1_hit");
}

std::vector<std::optional<NodeRecord>> batch(const Snapshot& snap, std::string_view label,
                                             std::span<const core::NodeId> ids) {
  auto found = snap.batch_lookup_nodes(label, ids);
  EXPECT_TRUE(found.ok()) << found.error().message();
  return found.ok() ? *found : std::vector<std::optional<NodeRecord>>{};
}

TEST(BatchLookupByPages, AnswersAndCacheEntriesMatchTheWholeTableRead) {
  Fixture f;
  std::vector<core::NodeId> ids = asked();
  std::vector<core::NodeId> distinct = sorted_unique_ids(ids);
  for (const char* label : {"Person", "City"}) {
    auto oracle = f.fx.snapshot(SessionCaches{});
    oracle->TEST_set_batch_table_read(Read::kWhole);
    std::vector<std::optional<NodeRecord>> want = batch(*oracle, label, ids);
    ASSERT_EQ(want.size(), ids.size());
    size_t found = 0;
    for (const auto& node : want) found += node.has_value();
    ASSERT_GT(found, 20u);  // the case is not vacuous
    for (uint64_t ranged : {UINT64_MAX, uint64_t{0}}) {
      for (uint64_t budget : {uint64_t{64} << 20, uint64_t{1}}) {
        SCOPED_TRACE(std::string(label) + " ranged " + std::to_string(ranged) + " budget " + std::to_string(budget));
        for (Read read : {Read::kByPages, Read::kChosen}) {
          SessionCaches caches = testing::all_caches(budget);
          caches.node_cache = std::make_shared<NodeCache>(uint64_t{64} << 20);  // keeps every answer
          auto snap = f.fx.snapshot(caches);
          snap->TEST_set_ranged_read_threshold(ranged);
          snap->TEST_set_batch_table_read(read);
          EXPECT_EQ(batch(*snap, label, ids), want);
          // The node cache holds every answer under the batch's key.
          for (size_t i = 0; i < ids.size(); ++i) {
            auto held = caches.node_cache->get(NodeCacheKey{snap->version(), label, ids[i]});
            ASSERT_TRUE(held.has_value()) << core::format_node_id(ids[i]);
            EXPECT_EQ(*held, want[i]);
          }
        }
        // The l1 map alone answers a second batch of a snapshot without
        // the node cache, once per distinct id.
        SessionCaches bytes_only;
        bytes_only.sst_cache = build_byte_cache(budget);
        auto snap = f.fx.snapshot(bytes_only);
        snap->TEST_set_ranged_read_threshold(ranged);
        snap->TEST_set_batch_table_read(Read::kByPages);
        EXPECT_EQ(batch(*snap, label, ids), want);
        f.fx.store()->clear();
        uint64_t before = l1_hits();
        EXPECT_EQ(batch(*snap, label, ids), want);
        EXPECT_EQ(l1_hits() - before, distinct.size());
        EXPECT_EQ(f.fx.store()->get_count(), 0u);
      }
    }
  }
}

uint64_t held_reads() {
  return core::testing::events("Snapshot::batch_lookup_nodes.held_read");
}

// A later snapshot over the same byte cache reads the pages the first one
// kept from memory, and answers as the whole-table read.
TEST(BatchLookupByPages, PagesHeldFromAnEarlierSnapshotAnswerAsTheWholeTableRead) {
  Fixture f;
  std::vector<core::NodeId> ids = asked();
  for (const char* label : {"Person", "City"}) {
    auto oracle = f.fx.snapshot(SessionCaches{});
    oracle->TEST_set_batch_table_read(Read::kWhole);
    std::vector<std::optional<NodeRecord>> want = batch(*oracle, label, ids);
    for (uint64_t ranged : {UINT64_MAX, uint64_t{0}}) {
      SCOPED_TRACE(std::string(label) + " ranged " + std::to_string(ranged));
      SessionCaches bytes_only;
      bytes_only.sst_cache = build_byte_cache(uint64_t{64} << 20);
      for (int round = 0; round < 2; ++round) {
        auto snap = f.fx.snapshot(bytes_only);
        snap->TEST_set_ranged_read_threshold(ranged);
        snap->TEST_set_batch_table_read(Read::kByPages);
        f.fx.store()->clear();
        const uint64_t before = held_reads();
        EXPECT_EQ(batch(*snap, label, ids), want);
        if (round == 1 && ranged == 0) {
          EXPECT_GT(held_reads(), before);
          EXPECT_EQ(f.fx.store()->get_count(), 0u);
        }
      }
    }
  }
}

std::string error_of(const testing::ReadFixture& fx, Read read, uint64_t ranged, std::span<const core::NodeId> ids) {
  auto snap = fx.snapshot(testing::all_caches());
  snap->TEST_set_ranged_read_threshold(ranged);
  snap->TEST_set_batch_table_read(read);
  auto found = snap->batch_lookup_nodes("Person", ids);
  return found.ok() ? "ok" : found.error().message();
}

TEST(BatchLookupByPages, ADamagedTableFailsAsTheWholeTableRead) {
  std::vector<core::NodeId> ids = asked();
  std::vector<core::NodeId> first_page;  // ids whose pages the damage hits
  for (uint64_t i = 1; i < 60; i += 7) first_page.push_back(nid(i));
  {
    Fixture f;  // the middle table is gone
    const SstDescriptor& lost = f.fx.manifest().ssts[1];
    ASSERT_TRUE(f.fx.store()->delete_object(object_path(f.fx.ns().location, {lost.path})).ok());
    std::string want = error_of(f.fx, Read::kWhole, UINT64_MAX, ids);
    ASSERT_NE(want, "ok");
    for (uint64_t ranged : {UINT64_MAX, uint64_t{0}}) {
      EXPECT_EQ(error_of(f.fx, Read::kByPages, ranged, ids), want) << ranged;
    }
  }
  for (bool flipped_byte : {true, false}) {
    Fixture f;  // a flipped byte in the big table's first pages, or a descriptor that disagrees
    SstDescriptor& big = f.fx.manifest().ssts[0];
    ObjectPath path = object_path(f.fx.ns().location, {big.path});
    std::string bytes = f.fx.store()->get(path).value().bytes;
    bytes[4 + 40] ^= 0x01;
    if (flipped_byte) {
      ASSERT_TRUE(f.fx.store()->put(path, bytes).ok());
    } else {
      big.max_lsn += 1;
    }
    std::string want = error_of(f.fx, Read::kWhole, UINT64_MAX, first_page);
    ASSERT_NE(want, "ok");
    for (uint64_t ranged : {UINT64_MAX, uint64_t{0}}) {
      EXPECT_EQ(error_of(f.fx, Read::kByPages, ranged, first_page), want) << flipped_byte << " " << ranged;
    }
  }
}

// Whether the big table was fetched whole (a get without a range).
bool fetched_whole(testing::ReadFixture& fx) {
  const std::string& big = fx.manifest().ssts[0].path;
  for (const auto& get : fx.store()->gets()) {
    if (get.path.ends_with(big) && !get.range) return true;
  }
  return false;
}

TEST(BatchLookupByPages, PagesServeAFewIdsOfALargeTableNotYetDecoded) {
  Fixture f;
  SessionCaches caches = testing::all_caches();
  auto snap = f.fx.snapshot(caches);
  snap->TEST_set_ranged_read_threshold(0);
  f.fx.store()->clear();
  std::vector<core::NodeId> few{nid(1), nid(20000)};  // no more than the table's pages
  batch(*snap, "Person", few);
  EXPECT_FALSE(fetched_whole(f.fx));

  std::vector<core::NodeId> many;
  for (uint64_t i = 0; i < 10; ++i) many.push_back(nid(1000 + i));
  batch(*snap, "Person", many);
  EXPECT_TRUE(fetched_whole(f.fx));

  // The snapshot holds the decoded table now: a few more ids scan it.
  f.fx.store()->clear();
  std::vector<core::NodeId> more{nid(2001), nid(2002)};
  batch(*snap, "Person", more);
  EXPECT_EQ(f.fx.store()->get_count(), 0u);
}


uint64_t profile_calls(const char* name) {
  return core::testing::events(name);
}

// A commit that rewrites no table publishes a new snapshot over the same
// tables: its batch lookups find the row groups an earlier snapshot
// decoded in the cache bundle and decode none again, and still answer as
// the whole-table read of a snapshot without caches, the memtable's newer
// versions winning.
TEST(BatchLookupAcrossSnapshots, DecodedGroupsOutliveASnapshotAndAnswerAsTheWholeTableRead) {
  Fixture f;
  std::vector<core::NodeId> ids = asked();
  SessionCaches caches = testing::all_caches();
  for (int commit = 0; commit < 3; ++commit) {
    SCOPED_TRACE("commit " + std::to_string(commit));
    if (commit > 0) {
      f.fx.put_node({nid(89 * commit), 400000 + 10 * commit, {"Person"}, props({{"age", int64_t(-10 - commit)}})});
      f.fx.put_node({nid(178 * commit), 400001 + 10 * commit, {}, std::nullopt});
    }
    auto oracle = f.fx.snapshot(SessionCaches{});
    oracle->TEST_set_batch_table_read(Read::kWhole);
    std::vector<std::optional<NodeRecord>> want = batch(*oracle, "Person", ids);
    if (commit > 0) {
      ASSERT_TRUE(want[commit].has_value());  // asked()[k] is nid(89 * k)
      EXPECT_EQ(want[commit]->properties.at("age"), core::PropertyValue(int64_t(-10 - commit)));
      EXPECT_FALSE(want[2 * commit].has_value());
    }
    auto snap = f.fx.snapshot(caches);
    snap->TEST_set_batch_table_read(Read::kWhole);
    const uint64_t decoded = profile_calls("Snapshot::decoded_node_group.decoded");
    const uint64_t by_groups = profile_calls("Snapshot::batch_lookup_nodes.decoded_groups");
    EXPECT_EQ(batch(*snap, "Person", ids), want);
    EXPECT_GT(profile_calls("Snapshot::batch_lookup_nodes.decoded_groups"), by_groups);
    if (commit == 0) {
      EXPECT_GT(profile_calls("Snapshot::decoded_node_group.decoded"), decoded);
    } else {
      EXPECT_EQ(profile_calls("Snapshot::decoded_node_group.decoded"), decoded);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
