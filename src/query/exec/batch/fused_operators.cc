// Choosing the fused operators of a plan (fused_operators.h).
#include "query/exec/batch/fused_operators.h"

#include <algorithm>
#include <cstdlib>

#include "core/switches.h"
#include "query/cost/cardinality.h"
#include "query/cost/statistics.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/expand_count.h"
#include "query/exec/walker/expand_projection.h"
#include "query/exec/walker/path_count.h"
#include "query/exec/walker/run.h"
#include "query/exec/walker/special_paths.h"
#include "query/exec/walker/walker.h"

namespace velkor::query::batch {
namespace {

using plan::LogicalPlan;

// An aggregation without keys whose arguments are names (or none) folds
// the elements of an UNWIND right below it: the streamed rows' top takes
// each input row's elements at once (walker/pipeline.cc).
bool unwind_fold_fits(const plan::Aggregate& op) {
  if (!op.keys.empty() || op.input->as<plan::Unwind>() == nullptr) return false;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.argument && entry.argument->as<VariableExpr>() == nullptr) return false;
  }
  return true;
}

struct Chooser {
  FusedChoices& out;

  const plan::NameSet used;

  void add(const void* key, FusedOperator op, const cost::CardinalityEstimate* estimate) {
    std::vector<FusedChoice>& choices = out[key];
    for (const FusedChoice& choice : choices) {
      if (choice.op == op) return;
    }
    choices.push_back(FusedChoice{op, estimate != nullptr ? estimate->rows : 0.0});
  }

  // The counts an Aggregate's rows may be found by without the general
  // operators, in the order they are tried: each leaves to the next what
  // its shape or data does not hold.
  void counts(const plan::Aggregate& a, const cost::CardinalityEstimate* estimate) {
    if (walker::special_path_on("path_count") && walker::path_count_fits(a, used)) {
      add(&a, FusedOperator::kPathCount, estimate);
    }
    if (walker::special_path_on("expand_count") && walker::expand_count_fits(a)) {
      add(&a, FusedOperator::kExpandCount, estimate);
    }
    if (walker::special_path_on("step_comparison_count") && walker::step_comparison_count_fits(a)) {
      add(&a, FusedOperator::kStepComparisonCount, estimate);
    }
    if (walker::special_path_on("expand_group_count") && walker::expand_group_count_fits(a)) {
      add(&a, FusedOperator::kExpandGroupCount, estimate);
    }
  }

  void node(const LogicalPlan& at, const cost::CardinalityEstimate* estimate) {
    if (const auto* a = at.as<plan::Aggregate>()) {
      if (walker::special_path_on("scan_aggregate") && walker::scan_aggregate_fits(*a)) {
        add(a, FusedOperator::kScanAggregate, estimate);
      } else if (walker::special_path_on("unwind_fold") && unwind_fold_fits(*a)) {
        add(a->input->as<plan::Unwind>(), FusedOperator::kUnwindFold,
            estimate != nullptr && !estimate->children.empty() ? &estimate->children.front() : nullptr);
      }
      counts(*a, estimate);
    } else if (const auto* t = at.as<plan::TopN>()) {
      if (walker::special_path_on("scan_top_n") && walker::scan_top_n_fits(*t)) {
        add(t, FusedOperator::kScanTopN, estimate);
      }
    } else if (const auto* f = at.as<plan::Filter>()) {
      if (walker::special_path_on("column_filtered_scan") && walker::column_filtered_scan_fits(*f)) {
        add(f, FusedOperator::kColumnFilteredScan, estimate);
      }
    }
    std::vector<const LogicalPlan*> children = at.children();
    for (size_t i = 0; i < children.size(); ++i) {
      const cost::CardinalityEstimate* child =
          estimate != nullptr && i < estimate->children.size() ? &estimate->children[i] : nullptr;
      node(*children[i], child);
    }
  }
};

// Drops `op`'s choice of `kind`, if made.
void drop_choice(const void* op, FusedOperator kind, FusedChoices& choices) {
  auto it = choices.find(op);
  if (it == choices.end()) return;
  std::vector<FusedChoice>& kept = it->second;
  kept.erase(std::remove_if(kept.begin(), kept.end(), [kind](const FusedChoice& c) { return c.op == kind; }),
             kept.end());
  if (kept.empty()) choices.erase(it);
}

}  // namespace

std::string_view fused_operator_name(FusedOperator op) {
  switch (op) {
    case FusedOperator::kScanAggregate: return "ScanAggregate";
    case FusedOperator::kScanTopN: return "ScanTopN";
    case FusedOperator::kColumnFilteredScan: return "ColumnFilteredScan";
    case FusedOperator::kExpandProjection: return "ExpandProjection";
    case FusedOperator::kUnwindFold: return "UnwindFold";
    case FusedOperator::kPathCount: return "PathCount";
    case FusedOperator::kExpandCount: return "ExpandCount";
    case FusedOperator::kStepComparisonCount: return "StepComparisonCount";
    case FusedOperator::kExpandGroupCount: return "ExpandGroupCount";
  }
  return "";
}

bool fused_counts(FusedOperator op) {
  return op == FusedOperator::kPathCount || op == FusedOperator::kExpandCount ||
         op == FusedOperator::kStepComparisonCount || op == FusedOperator::kExpandGroupCount;
}

void leave_to_pipeline(const plan::Aggregate& op, FusedChoices& choices) {
  if (walker::expand_count_left_to_pipeline(op)) drop_choice(&op, FusedOperator::kExpandCount, choices);
}

void leave_text_tested_top_n_to_pipeline(const plan::TopN& op, FusedChoices& choices) {
  drop_choice(&op, FusedOperator::kScanTopN, choices);
}

bool costed_group_counts_enabled() { return core::switch_on("VELKOR_COSTED_GROUP_COUNTS"); }

void leave_leading_groups_to_pipeline(const plan::Aggregate& op, double estimated_groups, FusedChoices& choices) {
  // Below this many groups, rows of them all cost little.
  constexpr double kManyGroups = 10000;
  if (estimated_groups >= kManyGroups) drop_choice(&op, FusedOperator::kExpandGroupCount, choices);
}

namespace {

// The combinations of the values of `properties` that nodes of `label`
// may hold, from the statistics' distinct counts; none when one is unknown.
std::optional<double> value_combinations(const std::optional<std::string>& label,
                                         const std::vector<std::string>& properties,
                                         const cost::OptimizerStatistics& statistics) {
  if (properties.empty()) return 1.0;
  if (!label) return std::nullopt;
  auto found = statistics.labels.find(*label);
  if (found == statistics.labels.end()) return std::nullopt;
  double combinations = 1;
  for (const std::string& property : properties) {
    auto stats = found->second.properties.find(property);
    if (stats == found->second.properties.end() || !stats->second.ndv) return std::nullopt;
    combinations *= static_cast<double>(std::max<uint64_t>(*stats->second.ndv, 1));
  }
  return combinations;
}

// A Filter evaluated for a pair of value combinations costs about what
// this many rows of the pipeline's filter do (measured on 200k nodes and
// 1M relationships: ages of both ends paid, names of both ends did not).
constexpr double kCombinationCost = 8.0;

}  // namespace

void leave_group_counts_to_pipeline(const plan::Aggregate& op, double listed_rows,
                                    const cost::OptimizerStatistics& statistics, FusedChoices& choices) {
  if (!costed_group_counts_enabled() || !fused_holds(choices, &op, FusedOperator::kExpandGroupCount)) return;
  std::optional<walker::GroupCountReads> reads = walker::expand_group_count_reads(op);
  if (!reads) return;
  bool leave = false;
  if (reads->reads_target && !reads->degrees_may_decide) {
    double passed = static_cast<double>(statistics.total_nodes);
    if (reads->target_label) {
      auto found = statistics.labels.find(*reads->target_label);
      passed = found != statistics.labels.end() ? static_cast<double>(found->second.node_count) : 0.0;
    }
    // A row's target read by its row costs about what a node of the pass
    // costs (measured on 200k nodes, 10k to 1M relationships).
    leave = listed_rows < passed;
  }
  if (!reads->source_filter.empty() || !reads->target_filter.empty()) {
    // The Filters' results are kept per pair of value combinations: they
    // pay where the rows repeat few pairs.
    std::optional<double> sources = value_combinations(reads->source_label, reads->source_filter, statistics);
    std::optional<double> targets = value_combinations(reads->target_label, reads->target_filter, statistics);
    leave = leave || !sources || !targets || *sources * *targets * kCombinationCost > listed_rows;
  }
  if (leave) drop_choice(&op, FusedOperator::kExpandGroupCount, choices);
}

bool fused_holds(const FusedChoices& choices, const void* op, FusedOperator kind) {
  auto it = choices.find(op);
  if (it == choices.end()) return false;
  for (const FusedChoice& choice : it->second) {
    if (choice.op == kind) return true;
  }
  return false;
}

void choose_fused_operators(const LogicalPlan& plan, const cost::CardinalityEstimate* estimate, FusedChoices& out) {
  // What the statement reads, as the row executor is given it.
  Chooser chooser{out, walker::plan_used_variables(plan)};
  // The result's own form: the statement's root.
  if (walker::special_path_on("expand_projection") && walker::expand_projection_fits(plan)) {
    chooser.add(plan.as<plan::Project>(), FusedOperator::kExpandProjection, estimate);
  }
  chooser.node(plan, estimate);
}

}  // namespace velkor::query::batch
