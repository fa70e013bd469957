// The read caches: budgets and eviction order, counters, switches, and
// freshness of answers across manifest versions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "core/test_support.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/read_deadline.h"
#include "storage/read/read_test_support.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::NodeVersion;
using testing::nid;
using testing::props;

using core::testing::ScopedEnv;

// An entry weighs its key length plus its value length, and that sum is what the budget is
// compared with. A requested capacity of 0 becomes 1.
TEST(ByteCacheTest, ShardsShareOneBudgetAndEvictLeastRecentlyUsed) {
  EXPECT_EQ(ByteCache(0).capacity(), 1u);

  // One object of most of the budget is kept, whatever its shard.
  ByteCache whole(1000);
  // "big" weighs 3 + 990 = 993 and fits in 1000. "huge" weighs 4 + 1000 = 1004, so it is refused
  // outright, and the check on "big" afterwards shows that the refusal freed nothing.
  auto large = make_shared_bytes(std::string(990, 'v'));
  whole.insert("big", large);
  EXPECT_EQ(whole.get("big"), large);
  EXPECT_EQ(whole.usage_bytes(), 993u);
  // One heavier than the whole budget is not kept, and evicts nothing.
  whole.insert("huge", make_shared_bytes(std::string(1000, 'v')));
  EXPECT_EQ(whole.get("huge"), nullptr);
  EXPECT_EQ(whole.get("big"), large);

  // Keys of 2 + 98 = 100 bytes in a 350-byte cache, spread over the shards:
  // each insertion past the third evicts the entry least recently used in
  // the whole cache, whichever shard holds it (a plain list is the model).
  ByteCache cache(350);
  auto bytes = make_shared_bytes(std::string(98, 'v'));
  std::vector<std::string> model;  // front = least recently used
  // Moves a key to the back of the model, or adds it there. Erasing first keeps a key that is
  // inserted twice from being listed, and so charged, twice.
  auto use = [&](const std::string& key) {
    model.erase(std::remove(model.begin(), model.end(), key), model.end());
    model.push_back(key);
  };
  // The fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    // Keys run from "10" to "21". They must stay two characters long, or an entry would no longer
    // weigh 100 bytes and the usage check below would fail.
    std::string key = std::to_string(10 + rng() % 12);
    if (rng() % 2 == 0) {
      bool held = std::find(model.begin(), model.end(), key) != model.end();
      ASSERT_EQ(cache.get(key) != nullptr, held) << "step " << step;
      // A hit refreshes the key's place in the eviction order, while a miss leaves the order as it
      // was.
      if (held) use(key);
      continue;
    }
    cache.insert(key, bytes);
    use(key);
    // One insertion adds at most one key, so dropping a single entry is enough: a fourth would
    // bring the usage to 400, over the 350 bytes.
    if (model.size() > 3) model.erase(model.begin());
    ASSERT_EQ(cache.usage_bytes(), 100 * model.size()) << "step " << step;
    ASSERT_EQ(cache.size(), model.size()) << "step " << step;
  }
  // Repeats the shard choice for the twelve keys of the loop above. Were they all in one shard,
  // the comparison with the model would say nothing about eviction across shards.
  std::set<size_t> shards;
  for (int i = 10; i < 22; ++i) shards.insert(std::hash<std::string_view>()(std::to_string(i)) % ByteCache::kShards);
  EXPECT_GT(shards.size(), 1u) << "the keys must cross shards";
}

// Forty possible keys of 100 bytes each compete for 1000 bytes, so the threads keep evicting each
// other's entries while others look them up.
TEST(ByteCacheTest, ThreadsSharingTheBudgetLeaveItConsistent) {
  ByteCache cache(1000);
  auto bytes = make_shared_bytes(std::string(98, 'v'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes its own variable while the
    // threads already run. It also seeds each generator differently.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int step = 0; step < 20000; ++step) {
        std::string key = std::to_string(10 + rng() % 40);
        if (rng() % 3 == 0) {
          cache.insert(key, bytes);
        } else if (SharedBytes hit = cache.get(key)) {
          // A hit must be the one shared buffer that was inserted. EXPECT rather than ASSERT lets
          // the thread finish its steps after a mismatch.
          EXPECT_EQ(hit, bytes);
        }
      }
    });
  }
  // The joins must come before the checks: usage and size are two separate calls and agree with
  // each other only once nobody inserts.
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.usage_bytes(), 1000u);
  EXPECT_EQ(cache.usage_bytes(), 100 * cache.size());
  // 1000 / 100 = 10 entries. Fewer would mean that racing insertions evicted more than they
  // needed, or that bytes were charged and not given back.
  EXPECT_EQ(cache.size(), 10u) << "full once insertions stop";
}

TEST(SstCacheTest, FetchCountsHitsMissesAndInserts) {
  testing::ReadFixture fx;
  auto& table = fx.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({})}});
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);
  // Forgets the gets made so far, so that the count below covers the two fetches alone.
  fx.store()->clear();
  ASSERT_TRUE(snap->fetch_object_cached(table).ok());
  ASSERT_TRUE(snap->fetch_object_cached(table).ok());
  EXPECT_EQ(fx.store()->get_count(), 1u);
  // The cache is keyed by the full object path, not by the path in the table's descriptor, so the
  // length of the full path is part of the expected usage.
  std::string path = snap->sst_object_path(table.path).value();
  // The fields are hits, misses, inserts and bytes held: the first fetch misses and inserts, the
  // second hits.
  EXPECT_EQ(caches.sst_cache->stats(),
            (SstCacheStatsView{1, 1, 1, path.size() + table.size_bytes}));

  // A cache of 0 bytes still counts every insertion but keeps nothing.
  auto tiny = build_byte_cache(0);
  // Swaps the cache under an existing snapshot. Both fetches then miss, and both insertions are
  // counted although the usage stays 0.
  snap->set_sst_cache(tiny);
  ASSERT_TRUE(snap->fetch_object_cached(table).ok());
  ASSERT_TRUE(snap->fetch_object_cached(table).ok());
  EXPECT_EQ(tiny->stats(), (SstCacheStatsView{0, 2, 2, 0}));

  // Without a cache every fetch reads the store.
  auto bare = fx.snapshot(SessionCaches{});
  fx.store()->clear();
  ASSERT_TRUE(bare->fetch_object_cached(table).ok());
  ASSERT_TRUE(bare->fetch_object_cached(table).ok());
  EXPECT_EQ(fx.store()->get_count(), 2u);
}

// Raw objects and decoded groups draw on the same 8000 bytes. node_groups() reports the room as it
// stands, while node_groups_for_insert() may first evict objects to make more.
TEST(SstCacheTest, DecodedGroupsGetWhatTheObjectsLeaveOfOneBudget) {
  SstCache cache(8000);
  EXPECT_TRUE(cache.node_groups_for_insert().fits(8000));
  cache.insert("t/a", make_shared_bytes(std::string(599, 'x')));  // 602 with its key
  ASSERT_EQ(cache.stats().usage_bytes, 602u);
  EXPECT_TRUE(cache.node_groups_for_insert().fits(8000 - 602));
  // The room left is 8000 - 602 = 7398 bytes, so a request for 7399 is one byte too many.
  EXPECT_FALSE(cache.node_groups().fits(8000 - 601));
  // 7500 bytes exceed the 7398 left. Going through node_groups() evicts no object, so the group is
  // dropped instead.
  cache.node_groups().insert("g", std::make_shared<const DecodedNodeGroup>(), 7500);
  EXPECT_EQ(cache.node_groups().usage_bytes(), 0u) << "more than the room left is not kept";

  // A large object is kept, then gives up its room for a decoded form
  // (down to a quarter of the budget), and takes none of theirs back.
  SstCache large(8000);
  // The weight is 5 for the key and 5000 for the value. That is above the 2000 bytes, a quarter of
  // 8000, that objects may keep when a decoded form needs room, so the whole object goes.
  large.insert("t/big", make_shared_bytes(std::string(5000, 'x')));
  ASSERT_EQ(large.stats().usage_bytes, 5005u);
  EXPECT_TRUE(large.node_groups_for_insert().fits(7900));
  EXPECT_EQ(large.stats().usage_bytes, 0u);
  // The group takes 1 + 7000 = 7001 bytes and leaves 999. "t/next" at 6 + 1500 = 1506 does not
  // fit, "t/small" at 7 + 900 = 907 does.
  large.node_groups().insert("g", std::make_shared<const DecodedNodeGroup>(), 7000);
  large.insert("t/next", make_shared_bytes(std::string(1500, 'x')));
  EXPECT_EQ(large.stats().usage_bytes, 0u) << "only 999 bytes are left";
  large.insert("t/small", make_shared_bytes(std::string(900, 'x')));
  EXPECT_EQ(large.stats().usage_bytes, 907u);
}

TEST(SstCacheTest, OpenedEdgeTablesStayWithinTheOneBudget) {
  testing::ReadFixture fx;
  // The names have one letter each and the tables hold the same edges, so that the opened tables
  // weigh the same and one measured weight can stand for the five.
  const std::vector<std::string> types = {"A", "B", "C", "D", "E"};
  for (const std::string& type : types) {
    std::vector<EdgeVersion> edges;
    for (uint64_t n = 2; n < 60; ++n) edges.push_back({nid(1), nid(n), 1, props({})});
    fx.add_edge_tables(type, edges);
  }
  // Room for about two opened tables (their bytes with them).
  auto probe = fx.snapshot(testing::all_caches());
  // Opens table A through caches of its own, so that measuring the weight does not warm the cache
  // under test.
  ASSERT_TRUE(probe->edge_lookup_via_sst(nid(1), "A", EdgeDirection::kOut).ok());
  const std::string path_a = probe->sst_object_path(probe->ssts()[manifest_sst_index_lookup(
                                                        probe->sst_index(), SstKind::kEdgesFwd, "A")[0]].path).value();
  // An opened table is charged its path, which is its key, plus the weight of the reader.
  const uint64_t one = path_a.size() + edge_reader_weight(*probe->sst_cache()->edge_readers().get(path_a));
  SessionCaches caches = testing::all_caches();
  // Two and a half times one table: two fit, and a third must push one out.
  caches.sst_cache = build_byte_cache(one * 5 / 2);
  auto snap = fx.snapshot(caches);
  SstCache& cache = *caches.sst_cache;
  uint64_t opened = 0;
  // With five types in turn and room for two, a type has been evicted by the time the second round
  // reaches it, so that round opens the tables again.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& type : types) {
      // The neighbours 2 to 59 make 58 edges.
      ASSERT_EQ(snap->edge_lookup_via_sst(nid(1), type, EdgeDirection::kOut).value().size(), 58u);
      EXPECT_LE(cache.edge_readers().usage_bytes() + cache.objects().usage_bytes(), cache.capacity()) << type;
      // The expected usage is one table after the first lookup and two from then on. The counter
      // is raised inside the macro, which evaluates its arguments once.
      EXPECT_EQ(cache.edge_readers().usage_bytes(), std::min<uint64_t>(++opened, 2) * one)
          << "the two last opened: " << type;
    }
  }
  // The bytes an opened table holds answer an object lookup.
  fx.store()->clear();
  // E was opened last and is therefore still held. Its bytes live in the opened reader, and the
  // object lookup finds them there without a get.
  ASSERT_TRUE(snap->fetch_object_inner(snap->sst_object_path(snap->ssts()[manifest_sst_index_lookup(
                                           snap->sst_index(), SstKind::kEdgesFwd, "E")[0]].path).value()).ok());
  EXPECT_EQ(fx.store()->get_count(), 0u);
}

TEST(SstCacheTest, PassedDeadlineFailsBeforeAnyFetch) {
  testing::ReadFixture fx;
  auto& table = fx.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({})}});
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);
  // The deadline is already a second in the past and applies to this thread until the end of the
  // test, so the scan below fails on it too.
  ReadDeadlineScope scope(ReadClock::now() - std::chrono::seconds(1));
  auto fetched = snap->fetch_object_cached(table);
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().message(), "read query exceeded its deadline");
  // The counters stay at zero: the deadline is checked before the cache is consulted, so not even
  // a miss is recorded.
  EXPECT_EQ(caches.sst_cache->stats(), SstCacheStatsView{});
  auto scan = snap->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().kind(), StorageError::Kind::kTimeout);
}

NodeRecord person_node() {
  return NodeRecord{nid(1), {"Person"}, props({{"name", "Ada"}}), 1, 1};
}

// An entry is charged its own cost, its label and 32 bytes: 202 + 6 + 32 = 240 for the node, and
// 32 + 6 + 32 = 70 for the absence, 310 together.
TEST(NodeCacheTest, CostsFollowLabelsAndPropertyNames) {
  EXPECT_EQ(cached_entry_cost(person_node()), 202u);
  EXPECT_EQ(cached_entry_cost(std::nullopt), 32u);
  NodeCache cache(1000);
  cache.insert({1, "Person", nid(1)}, person_node());
  EXPECT_EQ(cache.used_bytes(), 240u);
  cache.insert({1, "Person", nid(2)}, std::nullopt);
  EXPECT_EQ(cache.used_bytes(), 310u);
  // A cached absence is a hit, distinct from a miss.
  EXPECT_EQ(cache.get({1, "Person", nid(2)}), std::optional<CachedNode>(CachedNode()));
  // The outer optional tells whether an entry exists, the inner one whether the node does. This
  // one is empty on the outside: nothing is known about the id.
  EXPECT_EQ(cache.get({1, "Person", nid(3)}), std::nullopt);
  // Replacing grows the usage by the difference only.
  NodeRecord bigger = person_node();
  // A new property adds its name and 64 bytes, here 3 + 64, which takes the usage from 310 to 377.
  bigger.properties["age"] = 36;
  cache.insert({1, "Person", nid(1)}, bigger);
  EXPECT_EQ(cache.used_bytes(), 310u + 3 + 64);
}

// Eviction goes by key order, version first and then label, not by recency.
TEST(NodeCacheTest, EvictsOldestVersionsThenSmallestLabels) {
  // Every absence entry costs 32 + label + 32; room for three at most.
  NodeCache cache(3 * 70);
  cache.insert({7, "Person", nid(1)}, std::nullopt);  // 70
  cache.insert({7, "Per", nid(1)}, std::nullopt);     // 67
  cache.insert({6, "Person", nid(1)}, std::nullopt);  // 70
  // 70 + 67 + 70 + 69 = 276 exceeds 210. Dropping the version 6 entry leaves 206, although it was
  // inserted after two of the others.
  cache.insert({7, "Movie", nid(1)}, std::nullopt);   // 69: evicts version 6
  EXPECT_FALSE(cache.get({6, "Person", nid(1)}));
  cache.insert({8, "Zed", nid(1)}, std::nullopt);     // 67: evicts Movie
  EXPECT_FALSE(cache.get({7, "Movie", nid(1)}));
  // This lookup does not protect the entry: the next insertion still evicts it, as "Per" sorts
  // before "Person" within version 7.
  EXPECT_TRUE(cache.get({7, "Per", nid(1)}));
  cache.insert({8, "Zz", nid(1)}, std::nullopt);      // 66: evicts Per before Person
  EXPECT_FALSE(cache.get({7, "Per", nid(1)}));
  EXPECT_TRUE(cache.get({7, "Person", nid(1)}));
  EXPECT_TRUE(cache.get({8, "Zed", nid(1)}));
  EXPECT_EQ(cache.used_bytes(), 70u + 67 + 66);

  // Unlike ByteCache, this cache keeps an entry heavier than its whole budget: each costs 32 + 1 +
  // 32 = 65 against 1, and the one with the greater key stays.
  NodeCache one(0);
  EXPECT_EQ(one.budget_bytes(), 1u);
  one.insert({1, "A", nid(1)}, std::nullopt);
  one.insert({1, "A", nid(2)}, std::nullopt);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.get({1, "A", nid(2)}));
}

TEST(AdjacencyCacheTest, BlocksAreChargedByReservedRoom) {
  testing::ReadFixture fx;
  fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 1, props({})}, {nid(1), nid(3), 1, props({})},
                               {nid(2), nid(3), 1, props({})}, {nid(3), nid(1), 1, props({})},
                               {nid(3), nid(2), 1, props({})}});
  auto snap = fx.snapshot(SessionCaches{});
  CsrAdjacency block = build_adjacency(*snap, "KNOWS", EdgeDirection::kOut).value();
  EXPECT_EQ(block.vertices, (std::vector{nid(1), nid(2), nid(3)}));
  // The edges of vertex i lie between offsets i and i + 1: two for the first, one for the second,
  // two for the third. There is one offset more than there are vertices.
  EXPECT_EQ(block.offsets, (std::vector<uint32_t>{0, 2, 3, 5}));
  // One table: every list reserved exactly (64 + 5 + 16 * 3 + 4 * 4 + 5 * (16 + 8 + 1)).
  EXPECT_EQ(csr_size_bytes(block), 258u);
  // A type without edges still has its single closing offset of 4 bytes, besides the 64 fixed
  // bytes and the 4 letters of its name.
  EXPECT_EQ(csr_size_bytes(build_adjacency(*snap, "NONE", EdgeDirection::kOut).value()), 64u + 4 + 4);
  CsrAdjacency knows_empty = build_adjacency(*fx.snapshot(SessionCaches{}), "KNOWX", EdgeDirection::kIn).value();
  // The name is set by hand to show that its length is what counts: 64 + 5 + 4 = 73.
  knows_empty.edge_type = "KNOWS";
  EXPECT_EQ(csr_size_bytes(knows_empty), 73u);
}

TEST(AdjacencyCacheTest, EvictsTheLeastRecentlyUsedBlock) {
  auto block = [](const char* type) {
    return [type]() -> StorageResult<CsrAdjacency> {
      CsrAdjacency b;
      b.edge_type = type;
      // The charge follows reserved room, not length, so the capacity is asked for explicitly
      // before the one offset goes in.
      b.offsets.reserve(1);
      b.offsets.push_back(0);
      return b;
    };
  };
  // Each block costs 64 + type length + 4.
  AdjacencyCache cache(75 + 74 + 76);
  ASSERT_TRUE(cache.get_or_build({"a\n", "KNOWS", EdgeDirection::kOut}, block("KNOWS")).ok());    // 73
  ASSERT_TRUE(cache.get_or_build({"b\n", "LIKES", EdgeDirection::kIn}, block("LIKES")).ok());     // 73
  ASSERT_TRUE(cache.get_or_build({"a\n", "FOLLOWS", EdgeDirection::kOut}, block("FOLLOWS")).ok());  // 75
  // Three blocks take 73 + 73 + 75 = 221 of the 225 bytes. Adding X at 69 makes 290, and dropping
  // LIKES brings it back to 217.
  EXPECT_TRUE(cache.get({"a\n", "KNOWS", EdgeDirection::kOut}));  // LIKES is now least recently used
  ASSERT_TRUE(cache.get_or_build({"c\n", "X", EdgeDirection::kOut}, block("X")).ok());  // 69: evicts LIKES
  EXPECT_FALSE(cache.get({"b\n", "LIKES", EdgeDirection::kIn}));
  // 217 + 70 = 287 is over the budget again. FOLLOWS goes, because the lookup above made KNOWS
  // more recent, and 212 bytes remain.
  ASSERT_TRUE(cache.get_or_build({"c\n", "YY", EdgeDirection::kOut}, block("YY")).ok());  // evicts FOLLOWS
  EXPECT_FALSE(cache.get({"a\n", "FOLLOWS", EdgeDirection::kOut}));
  EXPECT_TRUE(cache.get({"a\n", "KNOWS", EdgeDirection::kOut}));
  // Other tables of a type are another block.
  EXPECT_FALSE(cache.get({"a\nd\n", "KNOWS", EdgeDirection::kOut}));

  // A hit builds nothing; a failed build inserts nothing.
  bool built = false;
  auto counting = [&]() -> StorageResult<CsrAdjacency> {
    built = true;
    return CsrAdjacency{};
  };
  ASSERT_TRUE(cache.get_or_build({"c\n", "X", EdgeDirection::kOut}, counting).ok());
  EXPECT_FALSE(built);
  // The error is handed to the caller and the key stays absent, so a timeout is not remembered as
  // an empty block.
  auto failed = cache.get_or_build({"c\n", "Z", EdgeDirection::kOut},
                                   []() -> StorageResult<CsrAdjacency> { return core::Err(StorageError::timeout()); });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(cache.get({"c\n", "Z", EdgeDirection::kOut}));

  // A block heavier than the whole budget is still kept until the next one replaces it.
  AdjacencyCache one(0);
  ASSERT_TRUE(one.get_or_build({"a\n", "A", EdgeDirection::kOut}, block("A")).ok());
  ASSERT_TRUE(one.get_or_build({"a\n", "B", EdgeDirection::kOut}, block("B")).ok());
  EXPECT_EQ(one.size(), 1u);
}

// Only a plain "0" is shown to switch a cache off: " 0" with a space and "off" leave theirs on.
// The budget accepts a leading plus sign, and 8 MiB is 8 << 20 bytes.
TEST(CacheSwitchesTest, EnvironmentDecidesWhichCachesExist) {
  ScopedEnv node("VELKOR_NODE_CACHE", "0");
  ScopedEnv sst("VELKOR_SST_CACHE", " 0");
  ScopedEnv adj("VELKOR_ADJACENCY", "off");
  ScopedEnv budget("VELKOR_SST_CACHE_BUDGET_MIB", "+8");
  SessionCaches caches = SessionCaches::from_settings(read_session_settings());
  EXPECT_EQ(caches.node_cache, nullptr);
  ASSERT_NE(caches.sst_cache, nullptr);
  EXPECT_EQ(caches.sst_cache->objects().capacity(), 8u << 20);
  EXPECT_NE(caches.adjacency_cache, nullptr);
  EXPECT_NE(caches.property_indexes, nullptr);
  EXPECT_TRUE(adjacency_enabled());
  {
    // The switch is read anew on each call, so the answer changes although it was true a moment
    // before.
    ScopedEnv off("VELKOR_ADJACENCY", "0");
    EXPECT_FALSE(adjacency_enabled());
  }
}

TEST(CacheSwitchesTest, AdjacencyOffReadsTablesWithProperties) {
  testing::ReadFixture fx;
  fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 1, props({{"w", 1}})}});
  auto snap = fx.snapshot(testing::all_caches());
  // With adjacency on, the edge comes back without its "w" property. With it off, the same
  // snapshot and the same call return what the table read gives, property included.
  EXPECT_TRUE(snap->out_edges("KNOWS", nid(1), false).value().front().properties.empty());
  ScopedEnv off("VELKOR_ADJACENCY", "0");
  EXPECT_EQ(snap->out_edges("KNOWS", nid(1), false).value(), snap->edge_lookup_via_sst(nid(1), "KNOWS", EdgeDirection::kOut).value());
}

TEST(FreshnessTest, NodeAndAdjacencyAnswersFollowEveryNewVersion) {
  testing::ReadFixture fx;
  SessionCaches caches = testing::all_caches();
  // Leaves an absence in the shared node cache. The lookup after the flush would repeat it if
  // entries were not tied to a version.
  EXPECT_FALSE(fx.snapshot(caches)->lookup_node("Person", nid(1)).value());  // cached absence
  EXPECT_TRUE(fx.snapshot(caches)->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value().empty());

  // A flush: the node and the edge arrive in tables under a new version.
  fx.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person"}, props({{"x", 1}})}});
  fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 2, props({})}});
  auto after = fx.snapshot(caches);
  ASSERT_TRUE(after->lookup_node("Person", nid(1)).value());
  EXPECT_EQ(after->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value(), std::vector{nid(2)});

  // A commit: the memtable changes the answer again.
  fx.put_node(NodeVersion{nid(1), 5, {"Person"}, props({{"x", 2}})});
  // An edge version without properties is a deletion. At 6 it overrides the edge written at 2, so
  // node 1 has no partner left.
  fx.put_edge("KNOWS", {nid(1), nid(2), 6, std::nullopt});
  auto latest = fx.snapshot(caches);
  EXPECT_EQ(latest->lookup_node("Person", nid(1)).value()->properties.at("x"), core::PropertyValue(2));
  EXPECT_TRUE(latest->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value().empty());
}

// The counter is shared by the whole process, so callers compare it with an earlier reading rather
// than with a fixed number.
uint64_t blocks_built() {
  return core::testing::events("adjacency.block_built");
}

TEST(FreshnessTest, AdjacencyBlocksOutliveVersionsThatLeaveTheirTables) {
  testing::ReadFixture fx;
  SessionCaches caches = testing::all_caches();
  fx.add_edge_tables("KNOWS", {{nid(1), nid(2), 1, props({})}, {nid(2), nid(3), 1, props({})}});
  fx.add_edge_tables("LIKES", {{nid(1), nid(3), 1, props({})}});
  // Looks a block up by the list of tables it was built from, and builds nothing itself. That list
  // is why a new version with the same tables finds the old block.
  auto block_of = [&](const Snapshot& snap, const char* type) {
    return caches.adjacency_cache->get(
        AdjacencyKey{adjacency_tables(snap, type, EdgeDirection::kOut), type, EdgeDirection::kOut});
  };
  const uint64_t built_before = blocks_built();
  auto first = fx.snapshot(caches);
  // The counts are what build the two blocks, so they must run before block_of can find them.
  ASSERT_EQ(first->count_edge_type("KNOWS").value(), 2u);
  ASSERT_EQ(first->count_edge_type("LIKES").value(), 1u);
  const SharedCsr knows = block_of(*first, "KNOWS");
  const SharedCsr likes = block_of(*first, "LIKES");
  ASSERT_TRUE(knows && likes);
  ASSERT_EQ(blocks_built(), built_before + 2);

  // A commit of a node and one of an edge: new versions, the same tables.
  fx.put_node(NodeVersion{nid(4), 2, {"Person"}, props({})});
  fx.put_edge("KNOWS", {nid(1), nid(4), 3, props({})});
  fx.put_edge("KNOWS", {nid(2), nid(3), 4, std::nullopt});
  auto committed = fx.snapshot(caches);
  ASSERT_NE(committed->version(), first->version());
  fx.store()->clear();
  // Two table edges, plus 1 to 4, minus the deleted 2 to 3, make 2 again. The partner lists below
  // tell the old state from the new, which this number cannot.
  EXPECT_EQ(committed->count_edge_type("KNOWS").value(), 2u);
  EXPECT_EQ(committed->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value(), (std::vector{nid(2), nid(4)}));
  EXPECT_TRUE(committed->sorted_partners(nid(2), "KNOWS", EdgeDirection::kOut).value().empty());
  EXPECT_EQ(committed->sorted_partners(nid(1), "LIKES", EdgeDirection::kOut).value(), std::vector{nid(3)});
  EXPECT_EQ(block_of(*committed, "KNOWS").get(), knows.get()) << "no block built again";
  EXPECT_EQ(blocks_built(), built_before + 2) << "no block built again";
  EXPECT_EQ(fx.store()->get_count(), 0u) << "no table read";

  // New tables of one type: that type's block is built anew, the other kept.
  fx.add_edge_tables("LIKES", {{nid(2), nid(1), 5, props({})}});
  auto flushed = fx.snapshot(caches);
  EXPECT_EQ(flushed->count_edge_type("LIKES").value(), 2u);
  EXPECT_EQ(flushed->count_edge_type("KNOWS").value(), 2u);
  EXPECT_EQ(block_of(*flushed, "KNOWS").get(), knows.get());
  // The added table changes the key of LIKES, so the lookup leads to another block. KNOWS keeps
  // its key and with it the block from the start of the test.
  EXPECT_NE(block_of(*flushed, "LIKES").get(), likes.get());
  EXPECT_EQ(flushed->sorted_partners(nid(2), "LIKES", EdgeDirection::kOut).value(), std::vector{nid(1)});
  EXPECT_EQ(blocks_built(), built_before + 3) << "only the type with new tables";
}

TEST(FreshnessTest, WriterSessionCommitsAreSeenByTheNextSnapshot) {
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  auto session = WriterSession::open(ns).value();
  SessionCaches caches = testing::all_caches();
  ASSERT_TRUE(session->stage_node_upsert("Person", nid(1), WriteInput{props({{"x", 1}}), 1}).ok());
  // Staged writes are seen only through a staged snapshot, which carries no node cache.
  Snapshot staged(session->snapshot_with_staged(), caches);
  EXPECT_EQ(staged.node_cache(), nullptr);
  EXPECT_TRUE(staged.lookup_node("Person", nid(1)).value());
  // Besides proving the write invisible, this caches an absence for the uncommitted state, which
  // the lookup after the commit must not return.
  EXPECT_FALSE(Snapshot(session->take_snapshot(), caches).lookup_node("Person", nid(1)).value());
  ASSERT_TRUE(session->commit_batch().ok());
  EXPECT_EQ(Snapshot(session->take_snapshot(), caches).lookup_node("Person", nid(1)).value()->properties.at("x"),
            core::PropertyValue(1));
  ASSERT_TRUE(session->stage_node_upsert("Person", nid(1), WriteInput{props({{"x", 2}}), 1}).ok());
  ASSERT_TRUE(session->commit_batch().ok());
  EXPECT_EQ(Snapshot(session->take_snapshot(), caches).lookup_node("Person", nid(1)).value()->properties.at("x"),
            core::PropertyValue(2));
}

TEST(FreshnessTest, UniquePropertyLookupsFollowEveryCommitAndFlush) {
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  auto session = WriterSession::open(ns).value();
  SessionCaches caches = testing::all_caches();
  // Takes a new snapshot on each call but shares the caches, so an outdated index would show up as
  // a wrong answer.
  auto lookup = [&](const char* value) {
    return Snapshot(session->take_snapshot(), caches).lookup_node_by_property("Person", "name", value).value();
  };
  // An ASSERT that fails here leaves the lambda, not the test.
  auto put = [&](int id, const char* name) {
    ASSERT_TRUE(session->stage_node_upsert("Person", nid(id), WriteInput{props({{"name", name}}), 1}).ok());
    ASSERT_TRUE(session->commit_batch().ok());
  };
  put(1, "A");
  ASSERT_TRUE(lookup("A"));  // builds the registry's index from the label scan
  EXPECT_EQ(caches.property_indexes->size(), 1u);
  put(2, "B");
  ASSERT_TRUE(lookup("B"));
  EXPECT_EQ(lookup("B")->id, nid(2));
  put(2, "C");  // renamed: the old value leaves, the new one arrives
  EXPECT_FALSE(lookup("B"));
  ASSERT_TRUE(lookup("C"));
  // Moves the rows from the memtable into tables without changing any value, so the lookup must
  // still lead to node 2.
  ASSERT_TRUE(session->flush_memtable(session->manifest().manifest.schema).ok());
  EXPECT_EQ(lookup("C")->id, nid(2));
  put(3, "D");
  ASSERT_TRUE(lookup("D"));
  EXPECT_EQ(lookup("D")->id, nid(3));
}

TEST(LookupLevelsTest, RepeatedLookupsAreAnsweredByTheCaches) {
  testing::ReadFixture fx;
  fx.add_node_table("Person", {NodeVersion{nid(1), 1, {"Person", "Movie"}, props({})}});
  SessionCaches caches = testing::all_caches();
  auto count = [](const char* name) {
    return core::testing::events(name);
  };
  auto snap = fx.snapshot(caches);
  ASSERT_TRUE(snap->lookup_node("Movie", nid(1)).value());
  // The absence of a "Car" is remembered as well, and the repeated lookup below is answered from
  // it.
  EXPECT_FALSE(snap->lookup_node("Car", nid(1)).value());
  fx.store()->clear();
  uint64_t l1 = count("Snapshot::lookup_node.l1_hit");
  EXPECT_FALSE(snap->lookup_node("Car", nid(1)).value());
  EXPECT_EQ(count("Snapshot::lookup_node.l1_hit"), l1 + 1);
  uint64_t l2 = count("Snapshot::lookup_node.l2_hit");
  // A new snapshot has an empty first level, but the version is the same, so the shared node cache
  // answers as the second level.
  EXPECT_TRUE(fx.snapshot(caches)->lookup_node("Movie", nid(1)).value());
  EXPECT_EQ(count("Snapshot::lookup_node.l2_hit"), l2 + 1);
  EXPECT_EQ(fx.store()->get_count(), 0u);
}

TEST(PropertyRegistryTest, LabelScanPathRegistersAnIndex) {
  testing::ReadFixture fx;
  fx.put_node(NodeVersion{nid(1), 1, {"Person"}, props({{"email", "a@x"}})});
  fx.put_node(NodeVersion{nid(2), 2, {"Person"}, props({{"email", "b@x"}})});
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);
  EXPECT_EQ(snap->lookup_node_by_property("Person", "email", "a@x").value()->id, nid(1));
  // The first lookup scanned the label and left one index, which covers the property and not just
  // the value asked for.
  EXPECT_EQ(caches.property_indexes->size(), 1u);
  EXPECT_EQ(snap->lookup_node_by_property("Person", "email", "b@x").value()->id, nid(2));
  EXPECT_FALSE(snap->lookup_node_by_property("Person", "email", "c@x").value());
  EXPECT_EQ(snap->lookup_nodes_by_property("Person", "email", "b@x").value().size(), 1u);
  // A staged snapshot neither consults nor fills the registry.
  caches.property_indexes->clear();
  // The staged node is visible to this snapshot alone. Registering an index built from it would
  // show uncommitted data to later readers.
  fx.stage_node(NodeVersion{nid(3), 9, {"Person"}, props({{"email", "c@x"}})});
  auto staged = fx.snapshot(caches, true);
  EXPECT_EQ(staged->lookup_node_by_property("Person", "email", "c@x").value()->id, nid(3));
  EXPECT_EQ(caches.property_indexes->size(), 0u);
}

}  // namespace
}  // namespace velkor::storage
