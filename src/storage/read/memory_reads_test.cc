// The reads answered from memory alone give exactly what the ordinary reads
// give (memtable rows, table rows, tombstones on either side, absent ids, a
// label the node lacks), and give up rather than fetch or decode.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "storage/database/database.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::EdgeVersion;
using testing::NodeVersion;
using testing::nid;
using testing::props;
using K = core::DataType::Kind;

constexpr uint64_t kIds = 48;

// Flushed rows on the odd ids (some tombstones, some under another label),
// then memtable versions over some of them and on new ids; edges both in
// tables and in the memtable, tombstones included.
void fill(testing::ReadFixture& fx) {
  fx.schema().labels["Person"] = core::LabelDef{
      "Person", {{"age", core::DataType::of(K::kInt64), true}, {"name", core::DataType::of(K::kUtf8), true}}};
  fx.schema().edge_types["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", core::DataType::of(K::kInt64), true}}};
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n < 40; n += 2) {
    if (n % 7 == 0) {
      rows.push_back(NodeVersion{nid(n), n, {}, std::nullopt});
    } else {
      std::vector<std::string> labels{n % 5 == 0 ? "Extra" : "Person"};
      rows.push_back(NodeVersion{nid(n), n, labels, props({{"age", int64_t(n)}, {"name", "t" + std::to_string(n)}})});
    }
  }
  fx.add_node_table("Person", rows);
  std::vector<EdgeVersion> edges;
  for (uint64_t n = 1; n < 30; ++n) {
    std::optional<core::PropertyMap> p;
    if (n % 6 != 0) p = props({{"since", int64_t(n)}, {"note", "e" + std::to_string(n)}});
    edges.push_back(EdgeVersion{nid(n), nid((n * 3) % 31), n, p});
  }
  fx.add_edge_tables("KNOWS", edges);
  for (uint64_t n : {3, 9, 11, 42, 44}) {
    fx.put_node(NodeVersion{nid(n), 100 + n, {"Person"}, props({{"age", int64_t(n + 1000)}})});
  }
  fx.put_node(NodeVersion{nid(13), 200, {}, std::nullopt});  // deletes a table row
  fx.put_edge("KNOWS", EdgeVersion{nid(2), nid(6), 300, props({{"since", int64_t(1)}})});
  fx.put_edge("KNOWS", EdgeVersion{nid(4), nid(12), 301, std::nullopt});  // deletes a table edge
  fx.put_edge("KNOWS", EdgeVersion{nid(45), nid(2), 302, props({})});
}

SessionCaches caches_with(bool node_cache) {
  SessionCaches caches;
  caches.sst_cache = build_byte_cache(64 << 20);
  if (node_cache) caches.node_cache = std::make_shared<NodeCache>(1 << 20);
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  return caches;
}

TEST(MemoryReadsTest, AnswersAsTheOrdinaryReadsOnceTheTablesAreInMemory) {
  testing::ReadFixture fx;
  fill(fx);
  const std::vector<std::string_view> labels{"Person", "Extra", "Nobody"};
  const std::vector<EdgeDirection> directions{EdgeDirection::kOut, EdgeDirection::kIn};
  SessionCaches none;
  none.property_indexes = std::make_shared<PropertyIndexRegistry>();
  auto oracle = fx.snapshot(none);
  std::vector<CachedNode> nodes;
  std::vector<std::vector<EdgeRecord>> edges;
  for (uint64_t n = 0; n < kIds; ++n) {
    for (std::string_view label : labels) nodes.push_back(oracle->lookup_node(label, nid(n)).value());
    edges.push_back(oracle->out_edges("KNOWS", nid(n)).value());
    edges.push_back(oracle->in_edges("KNOWS", nid(n)).value());
  }

  // One published view, as a session hands to every read until its next commit.
  ReadView view = fx.view();
  for (bool node_cache : {false, true}) {
    SessionCaches caches = caches_with(node_cache);
    auto fresh = [&] { return std::make_unique<Snapshot>(view, caches); };
    // Nothing of the tables is in memory yet: a read of a table row gives up.
    EXPECT_FALSE(fresh()->lookup_node_in_memory("Person", nid(1)).has_value());
    EXPECT_FALSE(fresh()->node_edges_in_memory("KNOWS", nid(1), EdgeDirection::kOut).has_value());
    // One ordinary read of each kind brings the tables' parsed forms in.
    ASSERT_TRUE(fresh()->lookup_node("Person", nid(1)).ok());
    ASSERT_TRUE(fresh()->out_edges("KNOWS", nid(1)).ok());
    ASSERT_TRUE(fresh()->in_edges("KNOWS", nid(1)).ok());
    fx.store()->clear();

    for (uint64_t n = 0; n < kIds; ++n) {
      for (size_t l = 0; l < labels.size(); ++l) {
        auto got = fresh()->lookup_node_in_memory(labels[l], nid(n));
        ASSERT_TRUE(got.has_value()) << n << " " << labels[l];
        EXPECT_EQ(*got, nodes[n * labels.size() + l]) << n << " " << labels[l];
      }
      for (size_t d = 0; d < directions.size(); ++d) {
        auto got = fresh()->node_edges_in_memory("KNOWS", nid(n), directions[d]);
        ASSERT_TRUE(got.has_value()) << n;
        EXPECT_EQ(*got, edges[n * directions.size() + d]) << n;
      }
    }
    EXPECT_EQ(fx.store()->get_count(), 0u) << "memory alone answered";
  }
}

TEST(MemoryReadsTest, CountsByteCacheHitsAsTheOrdinaryLookupDoes) {
  testing::ReadFixture fx;
  fill(fx);
  SessionCaches caches = caches_with(false);
  ASSERT_TRUE(fx.snapshot(caches)->lookup_node("Person", nid(1)).ok());
  SstCacheStatsView before = caches.sst_cache->stats();
  ASSERT_TRUE(fx.snapshot(caches)->lookup_node("Person", nid(5)).ok());
  SstCacheStatsView ordinary = caches.sst_cache->stats();
  ASSERT_TRUE(fx.snapshot(caches)->lookup_node_in_memory("Person", nid(17)).has_value());
  SstCacheStatsView memory = caches.sst_cache->stats();
  EXPECT_EQ(memory.hits - ordinary.hits, ordinary.hits - before.hits);
  EXPECT_EQ(memory.misses, before.misses);

  // A lookup that gives up counts nothing; the ordinary read then counts its miss.
  SessionCaches cold = caches_with(false);
  EXPECT_FALSE(fx.snapshot(cold)->lookup_node_in_memory("Person", nid(1)).has_value());
  EXPECT_EQ(cold.sst_cache->stats(), SstCacheStatsView{});
}

// A caller holding a lock of its own must never wait for the session lock.
TEST(MemoryReadsTest, TheTryingReadGivesUpWhileTheSessionLockIsHeld) {
  auto db = Database::open("memory://memory-reads-test", 1 << 20);
  ASSERT_TRUE(db.ok());
  auto read = [](const Snapshot& snapshot) { return std::optional<uint64_t>(snapshot.version()); };
  EXPECT_TRUE(db.value()->try_committed_snapshot(read).has_value());
  std::promise<void> held;
  std::promise<void> release;
  std::thread writer([&] {
    db.value()->with_session([&](WriterSession&) {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  EXPECT_FALSE(db.value()->try_committed_snapshot(read).has_value());
  release.set_value();
  writer.join();
  EXPECT_TRUE(db.value()->try_committed_snapshot(read).has_value());
}

}  // namespace
}  // namespace velkor::storage
