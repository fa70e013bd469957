// A flush that drains its memtable writes the tables a flush that keeps it
// writes, and a failed one leaves every entry readable and flushable.
#include <gtest/gtest.h>

#include "core/test_support.h"
#include "storage/manifest/manifest_loader.h"
#include "storage/namespace_paths.h"
#include "storage/session/faulty_store_test_support.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using core::testing::events;
using core::testing::ScopedEnv;

constexpr const char* kDrained = "flush_memtable.drained";

core::NodeId node(uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>((n * 2654435761u) >> (24 - 8 * i));
  bytes[15] = static_cast<uint8_t>(n);
  return core::NodeId(bytes);
}

core::Schema declared_schema() {
  core::Schema s;
  s.labels.emplace("Person", core::LabelDef{"Person", {{"name", core::DataType::of(core::DataType::Kind::kUtf8),
                                                        true, false, true}}});
  s.edge_types.emplace("B", core::EdgeTypeDef{"B", "Person", "Person",
                                              {{"since", core::DataType::of(core::DataType::Kind::kInt64)}}});
  return s;
}

// Stages `nodes` nodes (every 13th a tombstone), edges of a type that
// declares no property (A: its texts are lent by the records) and of one
// that declares one (B: its records are decoded later), and a tombstoned
// edge; commits them in two batches, the second replacing some of the
// first's entries.
void stage_graph(WriterSession& s, uint32_t nodes, uint32_t edges) {
  for (uint32_t n = 0; n < nodes; ++n) {
    if (n % 13 == 4) {
      ASSERT_TRUE(s.stage_node_tombstone(node(n)).ok());
      continue;
    }
    core::PropertyMap properties{{"age", static_cast<int64_t>(n % 97)}, {"name", "p" + std::to_string(n * 7919u)}};
    ASSERT_TRUE(s.stage_node_upsert(n % 3 ? "Person" : "Place", node(n), {properties, 1}).ok());
  }
  for (uint32_t e = 0; e < edges; ++e) {
    core::PropertyMap properties{{"w", int64_t{e}}};
    if (e % 5 == 0) properties.emplace("since", int64_t{1990 + e % 30});
    ASSERT_TRUE(s.stage_edge_upsert(e % 2 ? "A" : "B", node(e % nodes), node(e * 31 % nodes), {properties, 1}).ok());
  }
  ASSERT_TRUE(s.stage_edge_tombstone("A", node(1), node(2)).ok());
  ASSERT_TRUE(s.commit_batch().ok());
  for (uint32_t n = 0; n < nodes; n += 7) {
    ASSERT_TRUE(s.stage_node_upsert("Person", node(n), {{{"name", "again" + std::to_string(n)}}, 1}).ok());
  }
  ASSERT_TRUE(s.commit_batch().ok());
}

struct Flushed {
  std::vector<std::string> tables;  // in manifest order
  std::vector<SstKind> kinds;
  uint64_t drained = 0;  // events of the draining route
};

Flushed flush_graph(uint32_t nodes, uint32_t edges, size_t threads, bool drain) {
  ScopedEnv on("VELKOR_FLUSH_DRAIN", drain ? "1" : "0");
  ScopedEnv at("VELKOR_FLUSH_DRAIN_MIN_ENTRIES", "1");
  auto store = InMemoryStore::create();
  NamespaceStore ns{store, NamespaceLocation{"", "acme"}};
  auto s = std::move(WriterSession::open(ns, IoPool::create(threads)).value());
  stage_graph(*s, nodes, edges);
  const uint64_t before = events(kDrained);
  auto flushed = s->flush_memtable(declared_schema());
  Flushed out;
  out.drained = events(kDrained) - before;
  EXPECT_TRUE(flushed.ok()) << flushed.error().message();
  if (!flushed.ok()) return out;
  EXPECT_TRUE(s->memtable().empty());
  EXPECT_TRUE(flushed->manifest.wal_segments.empty());
  for (const SstDescriptor& d : flushed->manifest.ssts) {
    auto got = store->get(object_path_from_text("acme/" + d.path));
    EXPECT_TRUE(got.ok()) << d.path;
    out.tables.push_back(got.ok() ? got->bytes : "");
    out.kinds.push_back(d.kind);
  }
  // What was flushed reads back after a reopen, and nothing is replayed.
  auto reopened = WriterSession::open(ns, IoPool::create(2));
  EXPECT_TRUE(reopened.ok());
  if (reopened.ok()) {
    EXPECT_TRUE((*reopened)->memtable().empty());
  }
  return out;
}

// Small memtables (one part, on the calling thread) and large ones (parts
// drained on the pool as others are filled in), with one thread and many:
// the drained flush writes the same table bytes as the one that keeps its
// memtable.
TEST(DrainedFlushTest, WritesTheTablesOfAFlushThatKeepsItsMemtable) {
  struct Case {
    uint32_t nodes;
    uint32_t edges;
    size_t threads;
  };
  for (const Case& c : {Case{40, 90, 1}, Case{40, 90, 4}, Case{150000, 60000, 1}, Case{150000, 60000, 8}}) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.threads) + " threads");
    const Flushed kept = flush_graph(c.nodes, c.edges, c.threads, false);
    const Flushed drained = flush_graph(c.nodes, c.edges, c.threads, true);
    EXPECT_EQ(kept.drained, 0u);
    EXPECT_EQ(drained.drained, 1u);
    ASSERT_EQ(kept.tables.size(), 5u);
    EXPECT_EQ(kept.kinds, drained.kinds);
    ASSERT_EQ(drained.tables.size(), kept.tables.size());
    for (size_t t = 0; t < kept.tables.size(); ++t) EXPECT_TRUE(kept.tables[t] == drained.tables[t]) << "table " << t;
  }
}

// A drained flush that fails reads its memtable back from the WAL: every
// entry is there again, with its LSN, and a later flush writes them all. A
// reader's view taken before the flush keeps what it saw throughout.
TEST(DrainedFlushTest, FailedFlushGetsItsEntriesBackFromTheWal) {
  ScopedEnv at("VELKOR_FLUSH_DRAIN_MIN_ENTRIES", "1");
  auto memory = InMemoryStore::create();
  auto faulty = FaultyStore::wrap(memory);
  NamespaceStore ns{faulty, NamespaceLocation{"", "acme"}};
  auto s = std::move(WriterSession::open(ns, IoPool::create(3)).value());
  stage_graph(*s, 200, 500);
  std::vector<std::pair<MemKey, MemEntry>> before;
  s->memtable().map().for_each([&](const MemKey& k, const MemEntry& e) { before.emplace_back(k, e); });
  const ReadView reader = s->take_snapshot();
  const uint64_t drained = events(kDrained);

  faulty->fail_when([](const FaultyStore::Call& c) { return c.is_put && c.path_has(".csr"); });
  auto failed = s->flush_memtable(declared_schema());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::kObjectStore);
  EXPECT_EQ(events(kDrained), drained + 1);
  EXPECT_FALSE(s->poisoned());
  std::vector<std::pair<MemKey, MemEntry>> after;
  s->memtable().map().for_each([&](const MemKey& k, const MemEntry& e) { after.emplace_back(k, e); });
  EXPECT_TRUE(after == before);
  EXPECT_NE(s->take_snapshot().find(MemKey::node(node(0))), nullptr);
  size_t seen = 0;
  reader.memtable->for_each([&](const MemKey&, const MemEntry&) { ++seen; });
  EXPECT_EQ(seen, before.size());

  faulty->heal();
  ASSERT_TRUE(s->stage_node_upsert("Person", node(100000), {{{"name", "late"}}, 1}).ok());
  auto flushed = s->flush_memtable(declared_schema());
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  EXPECT_TRUE(s->memtable().empty());
  uint64_t rows = 0;
  for (const SstDescriptor& d : flushed->manifest.ssts) rows += d.row_count;
  // Every entry once in the node table or twice in its type's two tables.
  uint64_t expected = 1;
  for (const auto& [key, entry] : before) expected += key.is_node() ? 1 : 2;
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace velkor::storage
