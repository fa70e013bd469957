// Tagged JSON of property maps: encode and decode throughput (bytes of
// JSON text per second), for a typical scalar-heavy node and for a node
// carrying a 384-dimension embedding.
#include <benchmark/benchmark.h>

#include <random>

#include "core/tagged_json.h"
#include "core/write_record.h"

namespace velkor::core {
namespace {

// Gives 8 * 3 + 3 = 27 entries. The quotes inside the name values make the encoder escape and the
// decoder unescape, and the thirds in the floats give long fractions, so neither takes only the
// easy path.
PropertyMap scalar_properties() {
  PropertyMap m;
  for (int i = 0; i < 8; ++i) {
    m.emplace("int_" + std::to_string(i), int64_t{1000003} * i);
    m.emplace("float_" + std::to_string(i), 0.1 * i + 1.0 / 3);
    m.emplace("name_" + std::to_string(i), "some text value with \"quotes\" no. " + std::to_string(i));
  }
  m.emplace("born", Date{19723});
  m.emplace("seen", DateTime{1704067200000000});
  m.emplace("tags", PropertyList{"a", "bb", "ccc"});
  return m;
}

// The seed is fixed, so the embedding, and with it the length of its JSON text, is the same in
// each run with the same standard library.
PropertyMap embedding_properties() {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> embedding(384);
  for (float& f : embedding) f = normal(rng);
  return PropertyMap{{"id", 42}, {"title", "a document"}, {"emb", std::move(embedding)}};
}

// Matches the benchmark argument named "embedding": 0 selects the scalar map, any other value the
// embedding map.
PropertyMap sample(int which) { return which == 0 ? scalar_properties() : embedding_properties(); }

void BM_EncodePropertyMap(benchmark::State& state) {
  const PropertyMap map = sample(static_cast<int>(state.range(0)));
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    // Emptying the string keeps its capacity in practice, so later passes write into memory that
    // is already allocated and the figure shows encoding rather than buffer growth.
    out.clear();
    encode_property_map(map, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodePropertyMap)->Arg(0)->Arg(1)->ArgNames({"embedding"});

void BM_DecodePropertyMap(benchmark::State& state) {
  std::string text;
  // The text is produced once before the loop, so only decoding is timed.
  encode_property_map(sample(static_cast<int>(state.range(0))), text);
  for (auto _ : state) {
    auto map = decode_property_map_json(text);
    benchmark::DoNotOptimize(map);
  }
  // Each pass reads the same text, so the total is a simple product. It counts JSON input bytes,
  // which makes the rate comparable with that of the encoder.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePropertyMap)->Arg(0)->Arg(1)->ArgNames({"embedding"});

void BM_EncodeNodeRecord(benchmark::State& state) {
  // The map is followed by schema version 3 and the labels 0 and 2.
  const NodeWriteRecord record{sample(static_cast<int>(state.range(0))), 3, {0, 2}};
  size_t bytes = 0;
  for (auto _ : state) {
    // Unlike BM_EncodePropertyMap, this gets a new result string on each pass, so its allocation
    // is part of the time.
    auto text = encode_node_json(record);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeNodeRecord)->Arg(0)->Arg(1)->ArgNames({"embedding"});

void BM_DecodeNodeRecord(benchmark::State& state) {
  const std::string text = *encode_node_json(NodeWriteRecord{sample(static_cast<int>(state.range(0))), 3, {0, 2}});
  for (auto _ : state) {
    auto record = decode_node_json(text);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeNodeRecord)->Arg(0)->Arg(1)->ArgNames({"embedding"});

}  // namespace
}  // namespace velkor::core
BENCHMARK_MAIN();
