// Weighing PathCount against a counting batch pipeline (count_choice.h).
#include "query/exec/batch/count_choice.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/switches.h"
#include "query/cost/cardinality.h"
#include "query/cost/statistics.h"

namespace velkor::query::batch {
namespace {

// PathCount's cost of a row it walks or a node it counts at, in rows the
// pipeline binds: its node tests read values one node at a time, and each
// step looks its partners up by id (bench/query_shapes.py: a two-step
// count with tested middle and end nodes ran about 6 times slower there).
constexpr double kPathRowCost = 4.0;

// From this many sources, or in a store of at most this many nodes,
// PathCount counts two steps per source from the blocks read whole rather
// than walking them (walker/path_count.cc).
constexpr double kSourcesForBlocks = 64;
constexpr uint64_t kNodesForBlocks = 1 << 16;

// The rows the pipeline's operators touch: its scan's, each bound step's
// and each counting step's sources.
double pipeline_rows(const Pipeline& pipe) {
  double rows = pipe.estimated_scan_rows;
  for (const Stage& stage : pipe.stages) {
    if (stage.expand) rows += stage.expand->counts_only ? stage.expand->estimated_sources : stage.expand->estimated_rows;
    if (stage.var_expand) rows += stage.estimated_rows;
  }
  return rows;
}

// The nodes of the label `label` (every node without one) the statistics
// count; none without them.
std::optional<double> nodes_of(const std::vector<std::string>& labels, const cost::OptimizerStatistics* statistics) {
  if (statistics == nullptr) return std::nullopt;
  if (labels.empty()) return static_cast<double>(statistics->total_nodes);
  auto it = statistics->labels.find(labels.front());
  if (it == statistics->labels.end()) return std::nullopt;
  return static_cast<double>(it->second.node_count);
}

// The relationships of the types `steps` take, each type once; none without
// statistics.
std::optional<double> relationships_of(const std::vector<const plan::Expand*>& steps,
                                       const cost::OptimizerStatistics* statistics) {
  if (statistics == nullptr) return std::nullopt;
  std::set<std::string> types;
  for (const plan::Expand* step : steps) {
    if (!step->types) {
      for (const auto& [name, stats] : statistics->edge_types) types.insert(name);
      continue;
    }
    types.insert(step->types->begin(), step->types->end());
  }
  double listed = 0;
  for (const std::string& type : types) {
    auto found = statistics->edge_types.find(type);
    if (found != statistics->edge_types.end()) listed += static_cast<double>(found->second.edge_count);
  }
  return listed;
}

}  // namespace

bool count_costs_enabled() { return core::switch_on("VELKOR_COUNT_COSTS"); }

bool pipeline_counts_cheaper(const Pipeline& pipe, const plan::Aggregate& op,
                             const cost::CardinalityEstimate* estimate, const cost::OptimizerStatistics* statistics,
                             const walker::PathCountSummary& path) {
  if (estimate == nullptr || estimate->children.empty() || path.by_degrees || path.distinct_ends || path.steps < 2) {
    return false;
  }
  // The chain's steps as the plan runs them, top first, each with its
  // estimated rows; then the sources' rows.
  std::vector<const plan::Expand*> steps;
  std::vector<double> rows;
  const plan::LogicalPlan* at = &*op.input;
  const cost::CardinalityEstimate* e = &estimate->children.front();
  while (true) {
    const plan::LogicalPlan* next = nullptr;
    if (const auto* f = at->as<plan::Filter>()) {
      next = &*f->input;
    } else if (const auto* x = at->as<plan::Expand>(); x != nullptr && steps.size() < path.steps) {
      steps.push_back(x);
      rows.push_back(e->rows);
      next = &*x->input;
    }
    if (next == nullptr) break;
    if (e->children.empty()) return false;
    at = next;
    e = &e->children.front();
  }
  if (steps.size() != path.steps) return false;
  const double sources = e->rows;
  if (path.by_blocks &&
      (sources >= kSourcesForBlocks || (statistics != nullptr && statistics->total_nodes <= kNodesForBlocks))) {
    std::optional<double> listed = relationships_of(steps, statistics);
    return listed && pipeline_rows(pipe) < *listed;
  }
  std::reverse(steps.begin(), steps.end());
  std::reverse(rows.begin(), rows.end());
  // Walked: the sources and every step but the last two. Counted: per node
  // reached before those two, its partners over the next step, each node
  // once (the rows there repeat the label's nodes).
  const size_t k = path.steps;
  double walked = sources;
  for (size_t i = 0; i + 2 < k; ++i) walked += rows[i];
  const double reaching = k == 2 ? sources : rows[k - 3];
  double counted = rows[k - 2];
  if (k > 2 && reaching > 0) {
    if (std::optional<double> nodes = nodes_of(steps[k - 3]->target_labels, statistics)) {
      counted *= std::min(1.0, *nodes / reaching);
    }
  }
  return pipeline_rows(pipe) < kPathRowCost * (walked + counted);
}

}  // namespace velkor::query::batch
