// Sorted table formats: node table write and full read of 1M rows with five
// typed properties; edge table build of 10M edges and point lookups of
// random keys; Bloom probes. bench/sst_vs_pyarrow.py runs the node-table
// cases beside pyarrow on the same Arrow data (VELKOR_BENCH_DUMP names a
// file that receives that data as an Arrow IPC file).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>

#include "core/write_record.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_writer.h"

namespace {

using namespace velkor::storage;
using velkor::core::DataType;
using K = DataType::Kind;

// Together the edge constants give 1,000,000 * 10 = 10M edge records.
constexpr uint64_t kNodeRows = 1'000'000;
constexpr uint64_t kEdgeKeys = 1'000'000;
constexpr uint64_t kEdgesPerKey = 10;

// Writes both halves with the most significant byte first, so comparing ids byte by byte gives the
// same order as comparing (hi, lo) as numbers. For example, lo = 0x0102 puts 01 in id[14] and 02
// in id[15].
IdBytes id_of(uint64_t hi, uint64_t lo) {
  IdBytes id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

// The property names and kinds must agree with the values that node_input() generates. The same
// definition serves for writing, opening and decoding the table.
velkor::core::LabelDef node_label() {
  return {"Person",
          {{"age", DataType::of(K::kInt64)}, {"score", DataType::of(K::kFloat64)},
           {"name", DataType::of(K::kUtf8)}, {"active", DataType::of(K::kBool)},
           {"born", DataType::of(K::kDate32)}}};
}

// 1M node records (JSON, as the memtable holds them) and their rows.
struct NodeInput {
  std::vector<std::string> records;
  std::vector<NodeSstRecord> rows;
};

// Built on the first call and then shared by the node table benchmarks. The object is deliberately
// kept on the heap without a delete, so no time goes into destroying a million records at exit.
// Callers fetch it before their timed loop, which keeps the generation out of the figures.
const NodeInput& node_input() {
  static NodeInput* input = [] {
    auto* in = new NodeInput;
    in->records.reserve(kNodeRows);
    // A fixed seed gives the same values in every run, so timings and file sizes can be compared
    // between runs.
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kNodeRows; ++i) {
      velkor::core::NodeWriteRecord r;
      r.schema_version = 1;
      r.labels = {0};
      r.properties = {{"age", int64_t(rng() % 100)},
                      {"score", static_cast<double>(rng() % 100000) / 100.0},
                      {"name", "person-" + std::to_string(rng() % 200000)},
                      {"active", (rng() & 1) == 1},
                      {"born", velkor::core::Date{static_cast<int32_t>(rng() % 30000)}}};
      in->records.push_back(velkor::core::encode_node_json(r).value());
    }
    // Starts only after records is complete, so no later push_back can move a string that a row
    // was made from. The high half is constant and the low half is i, so the rows come out in
    // strictly ascending id order.
    for (uint64_t i = 0; i < kNodeRows; ++i) in->rows.push_back({id_of(0x0193, i), i + 1, in->records[i]});
    return in;
  }();
  return *input;
}

// Encodes the table once for the read benchmark and the Arrow dump. A failed write ends in value()
// here, before any timing starts.
const EncodedNodeSst& node_table() {
  static EncodedNodeSst* table = new EncodedNodeSst(write_node_sst(node_label(), node_input().rows).value());
  return *table;
}

void BM_NodeTableWrite1M(benchmark::State& state) {
  const NodeInput& in = node_input();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = write_node_sst(node_label(), in.rows);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    bytes = t->bytes->size();
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  // This counter kind multiplies the value by the iteration count and divides by the elapsed time:
  // 3 iterations of 1M rows in 1.5 s show as 2M rows per second.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kNodeRows), benchmark::Counter::kIsIterationInvariantRate);
  // Hands the same rows to the pyarrow comparison as Arrow data.
  if (const char* dump = std::getenv("VELKOR_BENCH_DUMP")) {
    // Runs after the timed loop, so the dump does not affect the result. The data is decoded from
    // the finished table, so the file holds the Arrow types that the reader yields. The schema
    // comes from the first batch, which means that there must be at least one.
    auto reader = open_node_sst(node_label(), node_table().bytes).value();
    auto batches = decode_node_sst(reader, {}, std::nullopt).value();
    auto file = arrow::io::FileOutputStream::Open(dump).ValueOrDie();
    auto writer = arrow::ipc::MakeFileWriter(file, batches[0]->schema()).ValueOrDie();
    for (const auto& b : batches) (void)writer->WriteRecordBatch(*b);
    (void)writer->Close();
  }
}
BENCHMARK(BM_NodeTableWrite1M)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NodeTableRead1M(benchmark::State& state) {
  // The table is opened once outside the loop, so only decoding is timed.
  auto reader = open_node_sst(node_label(), node_table().bytes).value();
  for (auto _ : state) {
    auto batches = decode_node_sst(reader, {}, std::nullopt);
    if (!batches.ok()) state.SkipWithError(batches.error().message().c_str());
    benchmark::DoNotOptimize(batches);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kNodeRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NodeTableRead1M)->Unit(benchmark::kMillisecond)->Iterations(5);

// Keys ascend with k and the ten partners of each key are sorted before they are appended, so the
// whole vector is ordered by (key, partner) without a sort over 10M records.
std::vector<EdgeSstRecord>& edge_records() {
  static auto* records = [] {
    auto* r = new std::vector<EdgeSstRecord>();
    r->reserve(kEdgeKeys * kEdgesPerKey);
    std::mt19937_64 rng(7);
    for (uint64_t k = 0; k < kEdgeKeys; ++k) {
      std::vector<IdBytes> partners;
      // The shift leaves 40 random bits under the fixed prefix, so the high half lies between
      // 0x0193000000000000 and 0x019300FFFFFFFFFF.
      for (uint64_t p = 0; p < kEdgesPerKey; ++p) partners.push_back(id_of(0x0193'0000'0000'0000ull | (rng() >> 24), rng()));
      std::sort(partners.begin(), partners.end());
      for (const IdBytes& p : partners) {
        EdgeSstRecord e;
        // Only even low halves are used, which leaves a gap after each key for the lookups that
        // must miss: k = 3 is stored as 6, and a probe for 7 finds nothing.
        e.key = id_of(0x0193, k * 2);
        e.partner = p;
        e.lsn = k;
        r->push_back(std::move(e));
      }
    }
    return r;
  }();
  return *records;
}

void BM_EdgeTableBuild10M(benchmark::State& state) {
  const auto& records = edge_records();
  EdgeSstLayout layout = edge_sst_layout("KNOWS", nullptr, false);
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = encode_edge_sst(layout, records);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    bytes = t->bytes.size();
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["edges_per_s"] = benchmark::Counter(static_cast<double>(records.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EdgeTableBuild10M)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EdgeTableLookup10M(benchmark::State& state) {
  // Static because MinTime lets the library call this function several times with growing
  // iteration counts; a local reader would encode and open the 10M-edge table again on each call.
  static auto* reader = new EdgeSstReader(
      open_edge_sst(make_shared_bytes(encode_edge_sst(edge_sst_layout("KNOWS", nullptr, false), edge_records()).value().bytes))
          .value());
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    // Half of the probes hit a key, half fall between keys.
    auto found = edge_sst_lookup(*reader, id_of(0x0193, rng() % (2 * kEdgeKeys)));
    benchmark::DoNotOptimize(found);
  }
  // One lookup per iteration, so the value 1 turns into lookups per second.
  state.counters["lookups_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EdgeTableLookup10M)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BloomProbe(benchmark::State& state) {
  // The filter is made for 1M ids and receives exactly that many, all with even low halves from 0
  // to 1,999,998.
  BloomFilter filter = make_bloom_filter(1'000'000);
  for (uint64_t i = 0; i < 1'000'000; ++i) bloom_insert(filter, id_of(1, i * 2).data());
  std::vector<IdBytes> probes;
  // Probes mix present and absent ids. An odd i gives an odd low half, which was never inserted,
  // and from i = 2048 on the value (2,000,896) is past the largest inserted one. So the 1024 even
  // values of i up to 2046 are present, a quarter of the 4096 probes.
  for (uint64_t i = 0; i < 4096; ++i) probes.push_back(id_of(1, i * 977));
  size_t i = 0;
  for (auto _ : state) {
    // 4095 is the probe count minus one, a mask that works only while that count is a power of
    // two.
    benchmark::DoNotOptimize(bloom_probe(filter.blocks, probes[i++ & 4095].data()));
  }
  state.counters["probes_per_s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BloomProbe);

}  // namespace

BENCHMARK_MAIN();
