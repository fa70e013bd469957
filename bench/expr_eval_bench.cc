// Expression evaluation per row: typical WHERE filters and RETURN
// projections over a row that binds a node with a handful of properties,
// and value_key per value for the kinds that grouping and DISTINCT see.
// The figure of interest is the time per evaluated row (per value for the
// key benchmarks).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/exec/expr_eval.h"
#include "query/exec/expr_text.h"
#include "query/exec/value_key.h"

namespace {

using velkor::core::RuntimeValue;
using namespace velkor::query;

constexpr const char* kExpressions[] = {
    // 0: comparison filter
    "n.age > 30",
    // 1: conjunction with a string predicate
    "n.age >= 18 AND n.city STARTS WITH 'Ber' AND n.active = true",
    // 2: IN over a parameter list
    "n.city IN $cities",
    // 3: regular expression (compiled once per statement)
    "n.name =~ 'A.*a'",
    // 4: projection with arithmetic and concatenation
    "n.name + ' (' + toString(n.age * 2 + 1) + ')'",
    // 5: function calls
    "toUpper(substring(n.name, 0, 3)) + coalesce(n.missing, '-')",
    // 6: list comprehension
    "[x IN n.scores WHERE x > 50 | x * 2]",
    // 7: CASE
    "CASE WHEN n.age < 18 THEN 'minor' WHEN n.age < 65 THEN 'adult' ELSE 'senior' END",
};

Row make_row() {
  velkor::core::NodeValue node;
  node.id = velkor::core::parse_node_id("018f8a5c-0000-7000-8000-000000000001").value();
  node.labels = {"Person"};
  node.properties = {
      {"name", RuntimeValue{"Amanda"}},
      {"age", RuntimeValue{int64_t{42}}},
      {"city", RuntimeValue{"Berlin"}},
      {"active", RuntimeValue{true}},
      {"scores", RuntimeValue{velkor::core::RuntimeList{10, 60, 75, 20, 99}}},
      {"bio", RuntimeValue{std::string(200, 'x')}},
  };
  return Row{{"n", RuntimeValue{std::move(node)}}};
}

void BM_Evaluate(benchmark::State& state) {
  auto expr = parse_expression_text(kExpressions[state.range(0)]);
  if (!expr.ok()) {
    state.SkipWithError("parse failed");
    return;
  }
  Params params{{"cities", RuntimeValue{velkor::core::RuntimeList{"Paris", "Rome", "Berlin"}}}};
  EvalContext ctx(params);
  Row row = make_row();
  for (auto _ : state) {
    auto value = evaluate(expr.value(), row, ctx);
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(kExpressions[state.range(0)]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate)->DenseRange(0, 7);

void BM_ValueKey(benchmark::State& state) {
  std::vector<RuntimeValue> values = {
      RuntimeValue{int64_t{123456789}},
      RuntimeValue{3.25},
      RuntimeValue{"a short string"},
      RuntimeValue{velkor::core::RuntimeList{1, "two", 3.0}},
      make_row().at("n"),
  };
  const RuntimeValue& value = values[state.range(0)];
  for (auto _ : state) {
    std::string key = value_key(value);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueKey)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
