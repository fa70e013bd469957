// NodeId text: parse (the four forms) and print, in ns per id.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/node_id.h"

namespace {

using velkor::core::NodeId;

// The count of 1024 is a power of two because the benchmarks pick an id with "i++ & 1023"; a
// different size needs a matching mask, or the index leaves the vector or skips part of it.
std::vector<NodeId> sample_ids() {
  std::vector<NodeId> ids;
  for (int i = 0; i < 1024; ++i) ids.push_back(NodeId::new_v7());
  return ids;
}

// Rewrites the printed text of each sample id into one input form. Form 0 keeps it as printed, 1
// drops the hyphens, 2 adds braces and 3 adds the URN prefix. A new form needs a case here and a
// wider DenseRange below, since an unlisted number falls through as form 0.
std::vector<std::string> texts_in_form(int form) {
  std::vector<std::string> texts;
  for (const NodeId& id : sample_ids()) {
    std::string text = velkor::core::format_node_id(id);
    switch (form) {
      case 0: break;
      case 1: std::erase(text, '-'); break;
      case 2: text = "{" + text + "}"; break;
      case 3: text = "urn:uuid:" + text; break;
    }
    texts.push_back(text);
  }
  return texts;
}

void BM_ParseNodeId(benchmark::State& state) {
  auto texts = texts_in_form(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the texts without a division: pass 1024 reads index 0 again.
    auto id = velkor::core::parse_node_id(texts[i++ & 1023]);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNodeId)->ArgName("form")->DenseRange(0, 3);

void BM_ParseNodeIdInvalid(benchmark::State& state) {
  // Only the last character is not a hex digit, so a parser that reads from left to right does
  // nearly all its work before it can reject the text.
  std::string text = "a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5dx";
  for (auto _ : state) {
    auto id = velkor::core::parse_node_id(text);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ParseNodeIdInvalid);

void BM_FormatNodeId(benchmark::State& state) {
  auto ids = sample_ids();
  size_t i = 0;
  for (auto _ : state) {
    std::string text = velkor::core::format_node_id(ids[i++ & 1023]);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatNodeId);

void BM_WriteNodeIdToBuffer(benchmark::State& state) {
  auto ids = sample_ids();
  char buffer[NodeId::kTextSize];
  size_t i = 0;
  for (auto _ : state) {
    velkor::core::write_node_id(ids[i++ & 1023], buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNodeIdToBuffer);

void BM_NewV7(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NodeId::new_v7());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewV7);

}  // namespace

BENCHMARK_MAIN();
