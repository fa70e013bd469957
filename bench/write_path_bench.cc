// Write path throughput: staging plus commit of node upserts on the local
// store, flush of a large memtable, and Parquet bulk loading.
//
// Peak memory is the process's maximum resident size (getrusage), so run
// one benchmark per process to read it for that benchmark alone, e.g.
//   write_path_bench --benchmark_filter=BM_Flush
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/writer.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "storage/bulk/parquet_loader.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {
namespace {

namespace fs = std::filesystem;

// Linux reports ru_maxrss in KiB, hence the division by 1024. The value is a high-water mark that
// never falls, so it also covers setup that ran while the timer was paused.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The same n always gives the same id, which lets edges name nodes that were written separately.
// Distinct n cannot collide, because the low half holds n itself. With n = 1 the id starts with
// the bytes 9e 37 79 b9, while n = 0 gives all zero bytes.
core::NodeId id_of(uint64_t n) {
  std::array<uint8_t, 16> bytes{};
  uint64_t mixed = n * 0x9e3779b97f4a7c15ULL;  // spread ids over the key space
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(mixed >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return core::NodeId(bytes);
}

// A private directory with a store in it, one for each benchmark iteration. The process id
// separates concurrent runs and the counter separates instances within one process. The destructor
// deletes the directory, so a session opened on ns should be closed before this object goes.
struct TempNamespace {
  fs::path dir = fs::temp_directory_path() / ("velkor_bench_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(counter++));
  std::shared_ptr<IoPool> pool = IoPool::create(8);
  NamespaceStore ns;
  TempNamespace() {
    // The directory must exist before the file store is opened on it.
    fs::create_directories(dir);
    ns = open_store_uri("file://" + dir.string() + "?ns=bench", pool).value();
  }
  ~TempNamespace() { fs::remove_all(dir); }
  static inline int counter = 0;
};

WriteInput node_input(uint64_t i) {
  return WriteInput{{{"name", "user" + std::to_string(i)}, {"age", static_cast<int64_t>(i % 90)}}, 1};
}

// range(0): mutations per commit; range(1): mutations in total.
void BM_StageAndCommitLocal(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const int64_t total = state.range(1);
  for (auto _ : state) {
    state.PauseTiming();
    TempNamespace temp;
    auto session = WriterSession::open(temp.ns, temp.pool).value();
    state.ResumeTiming();
    for (int64_t i = 0; i < total; ++i) {
      (void)session->stage_node_upsert("Person", id_of(static_cast<uint64_t>(i)), node_input(i));
      // Commits after every full batch; with a batch of 100 the first commit follows i = 99. The
      // total has to be a multiple of the batch, or the last mutations stay staged and are counted
      // without being committed. The registered pairs meet this with 2000, 1000 and 10 commits.
      if ((i + 1) % batch == 0 && !session->commit_batch().ok()) state.SkipWithError("commit failed");
    }
    state.PauseTiming();
    // Closes the session while the timer is stopped, so its shutdown is not counted, and before
    // temp removes the directory beneath it.
    session.reset();
    state.ResumeTiming();
  }
  state.counters["mutations_per_s"] =
      benchmark::Counter(static_cast<double>(total) * state.iterations(), benchmark::Counter::kIsRate);
}
// A batch of 1 publishes one manifest per mutation, and each manifest lists
// every segment since the last flush, so that run is kept short.
BENCHMARK(BM_StageAndCommitLocal)->Args({1, 2000})->Args({100, 100000})->Args({10000, 100000})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Times only the flush: staging and committing the nodes and edges happens while the timer is
// paused. The peak memory reported at the end still includes that preparation.
void BM_Flush(benchmark::State& state) {
  const uint64_t nodes = static_cast<uint64_t>(state.range(0));
  const uint64_t edges = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    TempNamespace temp;
    auto session = WriterSession::open(temp.ns, temp.pool).value();
    // Edge ends are drawn below the node count from a fixed seed, so each edge joins two of the
    // nodes staged here and each run flushes the same graph.
    std::mt19937_64 random(7);
    for (uint64_t i = 0; i < nodes; ++i) {
      (void)session->stage_node_upsert("Person", id_of(i), node_input(i));
      // Commits in steps to limit how much is staged at once. The commit after both loops picks up
      // a remainder when a count is not a multiple of 200000; the registered counts leave none.
      if ((i + 1) % 200000 == 0) (void)session->commit_batch();
    }
    for (uint64_t i = 0; i < edges; ++i) {
      (void)session->stage_edge_upsert("KNOWS", id_of(random() % nodes), id_of(random() % nodes),
                                       WriteInput{{{"w", static_cast<int64_t>(i % 100)}}, 1});
      if ((i + 1) % 200000 == 0) (void)session->commit_batch();
    }
    (void)session->commit_batch();
    state.ResumeTiming();
    // The flush takes the schema from the session's current manifest, so it has to be read after
    // the commits above.
    auto flushed = session->flush_memtable(session->manifest().manifest.schema);
    if (!flushed.ok()) state.SkipWithError(flushed.error().message().c_str());
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_Flush)->Args({1000000, 5000000})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// With salt 0 the ids are those of 0 to n - 1, each once, as node rows need. Any other salt seeds
// a random choice among the ids of the first million numbers, where repeats are expected, as for
// edge ends.
std::shared_ptr<arrow::Array> id_array(uint64_t n, uint64_t salt) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  (void)builder.Reserve(static_cast<int64_t>(n));
  std::mt19937_64 random(salt);
  for (uint64_t i = 0; i < n; ++i) {
    core::NodeId id = id_of(salt == 0 ? i : random() % 1000000);
    (void)builder.Append(id.data());
  }
  return builder.Finish().ValueOrDie();
}

// The arrays must all have the same length, and the columns keep the order given. Row groups hold
// at most 1 << 17 = 131072 rows, so 1M rows make 8 groups and 5M rows make 39.
std::string write_parquet(const fs::path& path, std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> cols) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  for (auto& [name, array] : cols) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  auto sink = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  (void)parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1 << 17);
  (void)sink->Close();
  return path.string();
}

void BM_BulkLoad(benchmark::State& state) {
  const bool edges = state.range(0) != 0;
  const uint64_t rows = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    TempNamespace temp;
    std::string path;
    {
      // The enclosing block ends before the load, so the builders and arrays are released by then
      // and only the file is left as input.
      arrow::Int64Builder ints;
      (void)ints.Reserve(static_cast<int64_t>(rows));
      for (uint64_t i = 0; i < rows; ++i) (void)ints.Append(static_cast<int64_t>(i % 1000));
      auto numbers = ints.Finish().ValueOrDie();
      if (edges) {
        // The two salts must differ: equal ones would produce identical columns, and each edge
        // would lead from a node to itself.
        path = write_parquet(temp.dir / "edges.parquet",
                             {{"src", id_array(rows, 1)}, {"dst", id_array(rows, 2)}, {"w", numbers}});
      } else {
        arrow::StringBuilder names;
        for (uint64_t i = 0; i < rows; ++i) (void)names.Append("user" + std::to_string(i));
        path = write_parquet(temp.dir / "nodes.parquet",
                             {{"node_id", id_array(rows, 0)}, {"name", names.Finish().ValueOrDie()}, {"age", numbers}});
      }
    }
    auto session = WriterSession::open(temp.ns, temp.pool).value();
    state.ResumeTiming();
    auto loaded = edges ? parquet_loader::load_edges(*session, "KNOWS", path, 100000)
                        : parquet_loader::load_nodes(*session, "Person", path, 100000);
    // The commit is part of the timed work, and it is attempted only when the load succeeded.
    if (!loaded.ok() || !session->commit_batch().ok()) state.SkipWithError("load failed");
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  // With UseRealTime the rate is based on wall-clock time, so work done on the pool's threads is
  // covered as well as that of the calling thread.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// The first argument selects nodes (0) or edges (1), the second is the row count.
BENCHMARK(BM_BulkLoad)->Args({0, 1000000})->Args({1, 5000000})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velkor::storage

BENCHMARK_MAIN();
