// Snapshot read throughput: point lookups by id (warm and cold caches), a
// selective label scan over 1M nodes, and 1-hop expansion over a 10M-edge
// graph through the CSR adjacency cache and through the edge tables.
// Data lives in the in-memory store; tables are written by the real
// writers. Setup runs once per process (it takes a while for the graph).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

// Ids spread over the key space, so tables and row groups hold ranges.
core::NodeId spread(uint64_t n) {
  std::array<uint8_t, 16> bytes{};
  uint64_t hi = n * 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return core::NodeId(bytes);
}

constexpr uint64_t kLookupNodes = 100000;
constexpr uint64_t kScanNodes = 1000000;
constexpr uint64_t kGraphNodes = 1000000;
constexpr uint64_t kDegree = 10;  // 10M edges

testing::ReadFixture& lookup_fixture() {
  static testing::ReadFixture* fx = [] {
    auto* f = new testing::ReadFixture();
    f->schema().labels["Person"] =
        core::LabelDef{"Person", {{"x", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    std::vector<NodeVersion> rows;
    for (uint64_t i = 0; i < kLookupNodes; ++i) {
      rows.push_back(NodeVersion{spread(i), i + 1, {"Person"}, props({{"x", static_cast<int64_t>(i)}})});
    }
    f->add_node_table("Person", std::move(rows));
    return f;
  }();
  return *fx;
}

testing::ReadFixture& scan_fixture() {
  static testing::ReadFixture* fx = [] {
    auto* f = new testing::ReadFixture();
    f->schema().labels["Person"] =
        core::LabelDef{"Person", {{"x", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    std::vector<NodeVersion> rows;
    // x follows the id order, so the statistics of x prune row groups.
    for (uint64_t i = 0; i < kScanNodes; ++i) {
      rows.push_back(NodeVersion{nid(i), i + 1, {"Person"}, props({{"x", static_cast<int64_t>(i)}})});
    }
    f->add_node_table("Person", std::move(rows));
    return f;
  }();
  return *fx;
}

testing::ReadFixture& graph_fixture() {
  static testing::ReadFixture* fx = [] {
    auto* f = new testing::ReadFixture();
    std::mt19937_64 rng(7);
    std::vector<EdgeSstRecord> records;
    records.reserve(kGraphNodes * kDegree);
    for (uint64_t n = 0; n < kGraphNodes; ++n) {
      std::vector<uint64_t> partners;
      while (partners.size() < kDegree) {
        uint64_t p = rng() % kGraphNodes;
        if (std::find(partners.begin(), partners.end(), p) == partners.end()) partners.push_back(p);
      }
      for (uint64_t p : partners) {
        EdgeSstRecord r;
        r.key = nid(n).bytes();
        r.partner = nid(p).bytes();
        r.lsn = 1;
        records.push_back(std::move(r));
      }
    }
    auto by_pair = [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
      return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
    };
    std::sort(records.begin(), records.end(), by_pair);
    f->add_edge_table("KNOWS", false, records);
    for (auto& r : records) std::swap(r.key, r.partner);
    std::sort(records.begin(), records.end(), by_pair);
    f->add_edge_table("KNOWS", true, records);
    return f;
  }();
  return *fx;
}

void BM_LookupNodeWarm(benchmark::State& state) {
  auto& fx = lookup_fixture();
  SessionCaches caches = testing::all_caches(256 << 20);
  caches.node_cache = nullptr;  // every lookup decodes its row from the cached table bytes
  std::mt19937_64 rng(1);
  (void)fx.snapshot(caches)->lookup_node("Person", spread(0));
  for (auto _ : state) {
    auto snap = fx.snapshot(caches);
    auto node = snap->lookup_node("Person", spread(rng() % kLookupNodes));
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeWarm)->Unit(benchmark::kMicrosecond);

// Lookups from several threads over one set of caches, each on its own
// snapshot, as concurrent reads of one client run: items per second should
// grow with the threads (nothing is shared but immutable data and the
// caches' short leaf locks).
void BM_LookupNodeWarmThreads(benchmark::State& state) {
  auto& fx = lookup_fixture();
  static SessionCaches* caches = [&] {
    auto* shared = new SessionCaches(testing::all_caches(256 << 20));
    shared->node_cache = nullptr;  // every lookup decodes its row
    for (uint64_t i = 0; i < kLookupNodes; i += 1000) (void)fx.snapshot(*shared)->lookup_node("Person", spread(i));
    return shared;
  }();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto snap = fx.snapshot(*caches);
    auto node = snap->lookup_node("Person", spread(rng() % kLookupNodes));
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeWarmThreads)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same over the table read by ranges, page by page: the pages a lookup
// needs are decoded once into the page cache and read in place later.
void BM_LookupNodeRangedThreads(benchmark::State& state) {
  auto& fx = lookup_fixture();
  static SessionCaches* caches = [&] {
    auto* shared = new SessionCaches(testing::all_caches(256 << 20));
    shared->node_cache = nullptr;  // every lookup decodes its row
    for (uint64_t i = 0; i < kLookupNodes; i += 100) {
      auto snap = fx.snapshot(*shared);
      snap->TEST_set_ranged_read_threshold(0);
      (void)snap->lookup_node("Person", spread(i));
    }
    return shared;
  }();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto snap = fx.snapshot(*caches);
    snap->TEST_set_ranged_read_threshold(0);
    auto node = snap->lookup_node("Person", spread(rng() % kLookupNodes));
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeRangedThreads)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LookupNodeNodeCacheHit(benchmark::State& state) {
  auto& fx = lookup_fixture();
  SessionCaches caches = testing::all_caches(256 << 20);
  for (uint64_t i = 0; i < 1000; ++i) (void)fx.snapshot(caches)->lookup_node("Person", spread(i));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto snap = fx.snapshot(caches);
    auto node = snap->lookup_node("Person", spread(rng() % 1000));
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeNodeCacheHit)->Unit(benchmark::kMicrosecond);

void BM_LookupNodeCold(benchmark::State& state) {
  auto& fx = lookup_fixture();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto snap = fx.snapshot(SessionCaches{});  // store read, Bloom probe and table open per lookup
    auto node = snap->lookup_node("Person", spread(rng() % kLookupNodes));
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeCold)->Unit(benchmark::kMicrosecond);

void BM_ScanLabelSelective(benchmark::State& state) {
  auto& fx = scan_fixture();
  SessionCaches caches = testing::all_caches(1ull << 30);
  std::vector<PropertyPredicate> predicates{
      PropertyPredicate::compare(PropertyPredicate::Op::kLt, "x", PredicateScalar::int64(1000))};
  size_t found = 0;
  for (auto _ : state) {
    auto snap = fx.snapshot(caches);
    auto nodes = snap->scan_label_nodes("Person", std::vector<std::string>{"x"}, predicates);
    found = nodes.ok() ? nodes->size() : 0;
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kScanNodes);
}
BENCHMARK(BM_ScanLabelSelective)->Unit(benchmark::kMillisecond);

void BM_ExpandOneHop(benchmark::State& state, bool csr) {
  auto& fx = graph_fixture();
  SessionCaches caches = testing::all_caches(2ull << 30);
  auto snap = fx.snapshot(caches);
  (void)snap->out_edges("KNOWS", nid(0), !csr);  // the block is built once per version
  std::mt19937_64 rng(3);
  size_t edges = 0;
  for (auto _ : state) {
    auto out = snap->expand_neighbors(nid(rng() % kGraphNodes), "KNOWS", 0, !csr);
    edges += out.ok() ? out->size() : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["edges_per_op"] = static_cast<double>(edges) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_ExpandOneHop, csr, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExpandOneHop, tables, false)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::storage

BENCHMARK_MAIN();
