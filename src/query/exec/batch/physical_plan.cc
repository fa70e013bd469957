// physical_plan: choosing the batch pipelines of a logical plan.
#include "query/exec/batch/physical_plan.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/switches.h"
#include "query/cost/cardinality.h"
#include "query/exec/batch/all_nodes_source.h"
#include "query/exec/batch/chain_orders.h"
#include "query/exec/batch/closing_steps.h"
#include "query/exec/batch/count_choice.h"
#include "query/exec/batch/group_pipes.h"
#include "query/exec/batch/link_filter.h"
#include "query/exec/batch/physical_plan_fits.h"
#include "query/exec/batch/pipeline_build.h"
#include "query/exec/batch/relationship_scan.h"
#include "query/exec/batch/row_folds.h"
#include "query/exec/batch/seek_source.h"
#include "query/exec/batch/scan_text_tests.h"
#include "query/exec/batch/tested_columns.h"
#include "query/exec/batch/target_tests.h"
#include "query/exec/batch/var_expand_fits.h"
#include "query/exec/batch/var_expand_rows.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/walker.h"
#include "query/optimize/passes.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::batch {
namespace {

using plan::LogicalPlan;

const void* payload_of(const LogicalPlan& node) {
  return std::visit([](const auto& payload) { return static_cast<const void*>(&payload); }, node.node);
}

// What the operators above an Aggregate (`above`, nearest first) read of
// each key that is a variable, following the key under the names a
// projection passes it on as (`WITH b`), through Filters, projections and
// top-k, up to where no name holds it any more (a projection that keeps
// only other columns, another aggregation). Another kind of operator on
// the way, or the key among the statement's columns, and it is read whole.
void mark_key_reads(AggregateSink& sink, const std::vector<const LogicalPlan*>& above) {
  sink.key_reads.assign(sink.keys.size(), std::nullopt);
  passes::RequiredProperties read;
  // The names that hold a key's entity, by the key: now, and ever.
  std::vector<std::set<std::string>> held(sink.keys.size());
  for (size_t k = 0; k < sink.keys.size(); ++k) {
    if (sink.keys[k].kind == BKind::kNodePresent) held[k].insert(sink.op->keys[k].alias);
  }
  std::vector<std::set<std::string>> ever = held;
  auto holder = [&held](const Expr& e) -> std::optional<size_t> {
    const auto* v = e.as<VariableExpr>();
    if (v == nullptr) return std::nullopt;
    for (size_t k = 0; k < held.size(); ++k) {
      if (held[k].contains(v->name.text)) return k;
    }
    return std::nullopt;
  };
  auto none_held = [&held]() {
    return std::all_of(held.begin(), held.end(), [](const std::set<std::string>& names) { return names.empty(); });
  };
  bool gone = false;
  for (const LogicalPlan* node : above) {
    if (const auto* p = node->as<plan::Project>()) {
      std::vector<std::set<std::string>> next =
          p->columns_only ? std::vector<std::set<std::string>>(held.size()) : held;
      for (const plan::ProjectItem& item : p->items) {
        if (std::optional<size_t> k = holder(item.expression)) {
          next[*k].insert(item.alias);
          ever[*k].insert(item.alias);
        } else {
          passes::collect_expression_required_properties(item.expression, read);
        }
      }
      held = std::move(next);
    } else if (node->as<plan::Filter>() != nullptr || node->as<plan::TopN>() != nullptr ||
               node->as<plan::Aggregate>() != nullptr) {
      // An aggregation passes on no name of its input but its keys, whose
      // expressions it reads (a bare key variable: whole).
      passes::collect_own_required_properties(*node, read);
      if (node->as<plan::Aggregate>() != nullptr) held.assign(held.size(), {});
    } else {
      return;
    }
    if (none_held()) {
      gone = true;
      break;
    }
  }
  if (!gone) return;
  for (size_t k = 0; k < sink.keys.size(); ++k) {
    if (sink.keys[k].kind != BKind::kNodePresent) continue;
    std::set<std::string> properties;
    bool whole = false;
    for (const std::string& name : ever[k]) {
      auto it = read.find(name);
      if (it == read.end()) continue;
      whole = whole || it->second.needs_all;
      properties.insert(it->second.properties.begin(), it->second.properties.end());
    }
    if (!whole) sink.key_reads[k].emplace(properties.begin(), properties.end());
  }
}

// Whether the pipeline's last Expand groups by type(r) from the degrees.
bool type_degrees_last(const Pipeline& pipe) {
  for (auto it = pipe.stages.rbegin(); it != pipe.stages.rend(); ++it) {
    if (it->expand) return it->expand->counts_only && it->expand->type_degrees;
  }
  return false;
}

// Whether the pipeline's last Expand folds conjuncts that read its rows.
bool folds_row_tests(const Pipeline& pipe) {
  for (auto it = pipe.stages.rbegin(); it != pipe.stages.rend(); ++it) {
    if (it->expand) return it->expand->range || !it->expand->guards.empty();
  }
  return false;
}

// The pipeline of `node` with the chain under an aggregation grouped by
// the far end of that chain (the node itself) reversed (reversed_chain),
// when its last Expand then counts. The aggregation is the first below
// `node`'s Filters and projections that groups each row alone
// (row_aggregate_shape), else `node` itself.
std::unique_ptr<Pipeline> try_reversed(const LogicalPlan& node, const cost::OptimizerStatistics* statistics,
                                       bool by_end_only) {
  if (!batch_folds_enabled()) return nullptr;
  const LogicalPlan* input = sink_input(node);
  if (input == nullptr) return nullptr;
  const plan::Aggregate* grouped = nullptr;
  size_t depth = 0;  // of `grouped` below `input`
  for (const LogicalPlan* at = input; grouped == nullptr; ++depth) {
    if (const auto* f = at->as<plan::Filter>()) {
      at = &*f->input;
    } else if (const auto* p = at->as<plan::Project>(); p != nullptr && !p->distinct) {
      at = &*p->input;
    } else if (const auto* g = at->as<plan::Aggregate>(); g != nullptr && row_aggregate_shape(*g)) {
      grouped = g;
      break;
    } else {
      break;
    }
  }
  const bool inner = grouped != nullptr;
  if (!inner && (grouped = node.as<plan::Aggregate>()) == nullptr) return nullptr;
  std::optional<LogicalPlan> chain = reversed_chain(*grouped->input);
  if (!chain) return nullptr;
  const LogicalPlan* bottom = &*chain;
  while (bottom->as<plan::NodeScan>() == nullptr) bottom = bottom->children().front();
  const std::string& end = bottom->as<plan::NodeScan>()->variable;
  // An end without a label is a scan of every node (all_nodes_source.h);
  // with that source off, taken only where the step to the first scan's
  // nodes then folds a conjunct reading its rows.
  const bool labelled = batch_scan_source(*bottom->as<plan::NodeScan>());
  if (!labelled && inner) return nullptr;
  // Met from the far end, the step to the first scan's nodes may count
  // (checked below), where met from the first scan every row of that step
  // is made. With the scan of every node off, an unlabelled end is taken
  // only where the aggregation reads nothing but it and the step then
  // folds what compares the first scan's nodes with the row (a folded
  // comparison or guard, row_folds.h). Over a relationship scan (no row
  // per node at all), only an aggregation grouped by the end's node
  // itself, each of its scanned rows one group's, is met from it.
  if (by_end_only) {
    const bool by_end = std::any_of(grouped->keys.begin(), grouped->keys.end(), [&](const plan::GroupKey& key) {
      const auto* v = key.expression.as<VariableExpr>();
      return v != nullptr && v->name.text == end;
    });
    if (!by_end) return nullptr;
  }
  if (!labelled) {
    if (!range_folds_enabled()) return nullptr;
    auto reads_end = [&](const Expr& e) {
      plan::NameSet names;
      plan::expression_variables(e, names);
      return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == end; });
    };
    const bool end_alone =
        std::all_of(grouped->keys.begin(), grouped->keys.end(),
                    [&](const plan::GroupKey& key) { return reads_end(key.expression); }) &&
        std::all_of(grouped->aggregates.begin(), grouped->aggregates.end(),
                    [&](const plan::AggregateEntry& a) { return !a.argument || reads_end(*a.argument); });
    if (!end_alone) return nullptr;
  }
  LogicalPlan whole;
  if (inner) {
    whole = *input;
    LogicalPlan* at = &whole;
    for (size_t k = 0; k < depth; ++k) at = at->children().front();
    at->as<plan::Aggregate>()->input = plan::PlanBox(std::move(*chain));
  } else {
    whole = std::move(*chain);
  }
  auto owned = std::make_shared<const LogicalPlan>(std::move(whole));
  std::optional<cost::CardinalityEstimate> estimate;
  if (statistics != nullptr) estimate = cost::estimate_cardinality(*owned, *statistics);
  std::unique_ptr<Pipeline> pipe = try_pipeline(node, nullptr, false, owned.get(), estimate ? &*estimate : nullptr);
  if (pipe == nullptr || pipe->scan == nullptr || !counts_last(*pipe)) return nullptr;
  if (!labelled && !folds_row_tests(*pipe)) return nullptr;
  pipe->reversed = std::move(owned);
  return pipe;
}

// The pipeline of DISTINCT projection `node`, or of a TopN over one
// (distinct_top_k_input), estimated by `estimate`, with the chain under
// the projection met from its far end (reversed_chain), when the step to
// the first scan's nodes is then an existence test and the estimates say
// that makes fewer rows than the chain met from its scan.
std::unique_ptr<Pipeline> try_reversed_distinct(const LogicalPlan& node, const cost::CardinalityEstimate* estimate,
                                                const cost::OptimizerStatistics* statistics) {
  if (!semi_joins_enabled() || !batch_folds_enabled() || statistics == nullptr || estimate == nullptr) return nullptr;
  const auto* project = node.as<plan::Project>();
  const cost::CardinalityEstimate* chain_estimate = estimate;  // the projection's
  if (const auto* top = node.as<plan::TopN>()) {
    project = distinct_top_k_input(node, *top->input);
    chain_estimate = estimate->children.empty() ? nullptr : &estimate->children.front();
  }
  if (project == nullptr || !project->distinct || !project->columns_only || chain_estimate == nullptr ||
      chain_estimate->children.empty()) {
    return nullptr;
  }
  std::optional<LogicalPlan> chain = reversed_chain(*project->input, true);
  if (!chain) return nullptr;
  const LogicalPlan* bottom = &*chain;
  while (bottom->as<plan::NodeScan>() == nullptr) bottom = bottom->children().front();
  if (!batch_scan_source(*bottom->as<plan::NodeScan>())) return nullptr;
  const cost::CardinalityEstimate reversed_estimate = cost::estimate_cardinality(*chain, *statistics);
  const std::optional<double> forward_rows = chain_rows(*project->input, &chain_estimate->children.front(), false);
  const std::optional<double> reversed_rows = chain_rows(*chain, &reversed_estimate, true);
  if (!semi_joins_forced() && (!forward_rows || !reversed_rows || !(*reversed_rows < *forward_rows))) return nullptr;
  // Under a TopN the projection is the chain's top (the pipeline's stages
  // point into this copy of it).
  std::shared_ptr<const LogicalPlan> owned;
  std::optional<cost::CardinalityEstimate> owned_estimate;
  if (project != node.as<plan::Project>()) {
    plan::Project over = *project;
    over.input = plan::PlanBox(std::move(*chain));
    owned = std::make_shared<const LogicalPlan>(std::move(over));
    owned_estimate = cost::CardinalityEstimate{};
    owned_estimate->rows = chain_estimate->rows;
    owned_estimate->children.push_back(reversed_estimate);
  } else {
    owned = std::make_shared<const LogicalPlan>(std::move(*chain));
    owned_estimate = reversed_estimate;
  }
  std::unique_ptr<Pipeline> pipe = try_pipeline(node, nullptr, false, owned.get(), &*owned_estimate);
  if (pipe == nullptr || pipe->scan == nullptr || !counts_last(*pipe)) return nullptr;
  pipe->reversed = std::move(owned);
  return pipe;
}

// The rows a pipeline makes by its estimates: its scan's, each binding
// Expand's, and a counting Expand's sources.
// The sorted TopN right above the aggregation (`above`, nearest first)
// when it orders by the groups' own columns alone. Not with a key that is
// a relationship: its key text is read whole, which the groups do only
// once they are chosen.
void mark_group_top(Pipeline& pipe, const std::vector<const LogicalPlan*>& above) {
  AggregateSink& sink = *pipe.aggregate;
  if (!group_top_k_enabled() || above.empty() || sink.op->keys.empty()) return;
  for (const BExpr& key : sink.keys) {
    if (key.kind == BKind::kNodePresent && pipe.vars[key.index].relationship) return;
  }
  const auto* top = above.front()->as<plan::TopN>();
  if (top == nullptr || top->sort_items.empty()) return;
  const plan::Aggregate& op = *sink.op;
  std::vector<size_t> columns;
  for (const plan::SortItem& item : top->sort_items) {
    const auto* v = item.expression.as<VariableExpr>();
    if (v == nullptr) return;
    size_t column = 0;
    while (column < op.keys.size() && op.keys[column].alias != v->name.text) ++column;
    if (column == op.keys.size()) {
      while (column - op.keys.size() < op.aggregates.size() &&
             op.aggregates[column - op.keys.size()].alias != v->name.text) {
        ++column;
      }
      if (column - op.keys.size() == op.aggregates.size()) return;
    }
    columns.push_back(column);
  }
  sink.top = top;
  sink.top_columns = std::move(columns);
}

double pipeline_rows(const Pipeline& pipe) {
  double rows = pipe.estimated_scan_rows;
  // The rows that reach a stage: a counting step makes none, so the one
  // above it meets no more sources than reached the counting one.
  double reaching = pipe.estimated_scan_rows;
  for (const Stage& stage : pipe.stages) {
    if (const auto& e = stage.expand) {
      if (e->counts_only) {
        reaching = std::min(reaching, e->estimated_sources);
        rows += reaching;
      } else {
        rows += e->estimated_rows;
        reaching = e->estimated_rows;
      }
    }
    if (stage.var_expand) rows += stage.var_expand->estimated_sources;
  }
  return rows;
}

// Another pipeline for `node`'s chain than `chosen`, its Expands in the
// order (reordered_chains) whose pipeline the estimates say makes fewest
// rows, when that is under half of what `chosen` makes (with the switch
// forcing it, whatever `chosen` makes). Taken under sinks that the rows'
// order does not decide: an aggregation, a DISTINCT projection or a TopN
// over one (whose equal rows the row key texts order).
std::unique_ptr<Pipeline> try_reordered(const LogicalPlan& node, const cost::OptimizerStatistics* statistics,
                                        const Pipeline& chosen) {
  if (!step_orders_enabled() || statistics == nullptr || chosen.reversed != nullptr || chosen.seek != nullptr ||
      chosen.relationships != nullptr) {
    return nullptr;
  }
  const plan::Project* project = node.as<plan::Project>();
  const LogicalPlan* input = nullptr;
  if (const auto* a = node.as<plan::Aggregate>()) {
    input = &*a->input;
  } else if (const auto* top = node.as<plan::TopN>()) {
    project = distinct_top_k_input(node, *top->input);
    if (project != nullptr) input = &*project->input;
  } else if (project != nullptr && project->distinct && project->columns_only) {
    input = &*project->input;
  }
  if (input == nullptr) return nullptr;
  std::unique_ptr<Pipeline> best;
  double best_rows = 0;
  // Middle starts first (none where only the step orders are forced, only
  // they where they are).
  std::vector<LogicalPlan> chains;
  if (!step_orders_forced() || middle_starts_forced()) chains = middle_started_chains(*input);
  const size_t middles = chains.size();
  if (!middle_starts_forced()) {
    for (LogicalPlan& chain : reordered_chains(*input)) chains.push_back(std::move(chain));
  }
  for (size_t c = 0; c < chains.size(); ++c) {
    LogicalPlan& chain = chains[c];
    cost::CardinalityEstimate chain_estimate = cost::estimate_cardinality(chain, *statistics);
    std::shared_ptr<const LogicalPlan> owned;
    cost::CardinalityEstimate owned_estimate;
    if (project != nullptr && project != node.as<plan::Project>()) {
      // Under a TopN the projection is the chain's top.
      plan::Project over = *project;
      over.input = plan::PlanBox(std::move(chain));
      owned = std::make_shared<const LogicalPlan>(std::move(over));
      owned_estimate.rows = chain_estimate.rows;
      owned_estimate.children.push_back(std::move(chain_estimate));
    } else {
      owned = std::make_shared<const LogicalPlan>(std::move(chain));
      owned_estimate = std::move(chain_estimate);
    }
    std::unique_ptr<Pipeline> pipe = try_pipeline(node, nullptr, false, owned.get(), &owned_estimate);
    if (pipe == nullptr || pipe->scan == nullptr) continue;
    const double rows = pipeline_rows(*pipe);
    if (best != nullptr && !(rows < best_rows)) continue;
    pipe->reversed = std::move(owned);
    pipe->reordered = true;
    pipe->middle_start = c < middles;
    best = std::move(pipe);
    best_rows = rows;
  }
  const bool forced = step_orders_forced() || middle_starts_forced();
  if (best == nullptr || (!forced && !(best_rows * 2 < pipeline_rows(chosen)))) return nullptr;
  return best;
}

// The relationships the pipeline's Expands are expected to list.
double listed_rows(const Pipeline& pipe) {
  double rows = 0;
  for (const Stage& stage : pipe.stages) {
    if (stage.expand) rows += stage.expand->estimated_rows;
  }
  return rows;
}

// Drops PathCount from the choices for the aggregation `pipe` answers
// where the pipeline, its last Expand counting, is estimated to cost less,
// or where the distinct ends it counts are tested by their properties
// (count_choice.h).
void weigh_path_count(const Pipeline& pipe, const cost::CardinalityEstimate* estimate,
                      const cost::OptimizerStatistics* statistics, const plan::NameSet& used, PhysicalPlan& out) {
  if (!pipe.aggregate || !count_costs_enabled()) return;
  const plan::Aggregate& op = *pipe.aggregate->op;
  if (!out.fuses(&op, FusedOperator::kPathCount)) return;
  std::optional<walker::PathCountSummary> path = walker::path_count_summary(op, used);
  if (!path) return;
  // Distinct ends tested by their properties: the pipeline tests them as
  // columns (count_choice.h).
  const bool cheaper = path->distinct_ends ? path->ends_tested
                                           : counts_last(pipe) &&
                                                 pipeline_counts_cheaper(pipe, op, estimate, statistics, *path);
  if (!cheaper) return;
  std::vector<FusedChoice>& kept = out.fused[&op];
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [](const FusedChoice& c) { return c.op == FusedOperator::kPathCount; }),
             kept.end());
  if (kept.empty()) out.fused.erase(&op);
}

void plan_node(const LogicalPlan& node, const cost::CardinalityEstimate* estimate, PhysicalPlan& out,
               std::vector<const LogicalPlan*>& above, const cost::OptimizerStatistics* statistics,
               const plan::NameSet& used) {
  // A relationship scan first: it answers an expansion whose ends nothing
  // above reads without expanding node by node. A ScanAggregate chosen
  // for the node answers it instead (a ScanTopN keeps the pipeline for
  // the LIMITs past what it keeps).
  std::unique_ptr<Pipeline> pipe;
  const bool fused = out.fuses(payload_of(node), FusedOperator::kScanAggregate);
  const std::vector<const LogicalPlan*> nearest(above.rbegin(), above.rend());
  if (!fused) pipe = try_pipeline(node, estimate, true, nullptr, nullptr, &nearest);
  if (!pipe && !fused) pipe = try_pipeline(node, estimate, false, nullptr, nullptr, &nearest);
  // Grouped by type(r) alone, the Expand from the scanned nodes counts
  // each type from its degrees, where the relationship scan lists them.
  if (pipe && pipe->relationships != nullptr && type_degrees_enabled()) {
    std::unique_ptr<Pipeline> by_types = try_pipeline(node, estimate, false, nullptr, nullptr, &nearest);
    if (by_types && type_degrees_last(*by_types)) pipe = std::move(by_types);
  }
  // A last Expand that groups by its own values is taken where the chain
  // met from its far end does not count.
  if (!fused && (pipe == nullptr || !counts_last(*pipe) || keyed_last(*pipe))) {
    const bool over_relationships = pipe != nullptr && pipe->relationships != nullptr;
    if (std::unique_ptr<Pipeline> reversed = try_reversed(node, statistics, over_relationships)) {
      pipe = std::move(reversed);
    } else if (!over_relationships) {
      if (std::unique_ptr<Pipeline> distinct = try_reversed_distinct(node, estimate, statistics)) {
        pipe = std::move(distinct);
      }
    }
  }
  if (pipe && !fused) {
    if (std::unique_ptr<Pipeline> reordered = try_reordered(node, statistics, *pipe)) pipe = std::move(reordered);
  }
  if (pipe) {
    for (const Stage& stage : pipe->stages) {
      if (stage.filter) out.fused.erase(stage.filter->op);
      if (stage.row_aggregate) out.fused.erase(stage.row_aggregate->op);
    }
    if (pipe->aggregate) leave_to_pipeline(*pipe->aggregate->op, out.fused);
    if (pipe->top_k && pipe->scan_text_tests) leave_text_tested_top_n_to_pipeline(*pipe->top_k->op, out.fused);
    if (pipe->aggregate && statistics != nullptr && estimate != nullptr) {
      leave_group_counts_to_pipeline(*pipe->aggregate->op, listed_rows(*pipe), *statistics, out.fused);
    }
    weigh_path_count(*pipe, estimate, statistics, used, out);
    leave_distinct_ends_to_pipeline(*pipe, out.fused);
    if (estimate != nullptr) pipe->estimated_rows = estimate->rows;
    if (pipe->aggregate) mark_key_reads(*pipe->aggregate, nearest);
    const void* op = pipe->aggregate ? static_cast<const void*>(pipe->aggregate->op)
                     : pipe->top_k   ? static_cast<const void*>(pipe->top_k->op)
                                     : static_cast<const void*>(pipe->rows->op);
    out.by_root[op] = pipe.get();
    if (pipe->aggregate) {
      if (std::unique_ptr<Pipeline> upper = group_pipeline(*pipe, nearest, statistics)) {
        upper->groups = std::move(pipe);
        take_group_pipeline(std::move(upper), out);
        return;
      }
    }
    if (pipe->aggregate) {
      mark_group_top(*pipe, nearest);
      if (pipe->aggregate->top != nullptr) {
        leave_leading_groups_to_pipeline(*pipe->aggregate->op, pipe->estimated_rows, out.fused);
      }
    }
    out.pipelines.push_back(std::move(pipe));
    return;
  }
  std::vector<const LogicalPlan*> children = node.children();
  above.push_back(&node);
  for (size_t i = 0; i < children.size(); ++i) {
    const cost::CardinalityEstimate* child =
        estimate != nullptr && i < estimate->children.size() ? &estimate->children[i] : nullptr;
    plan_node(*children[i], child, out, above, statistics, used);
  }
  above.pop_back();
}

// The counts answered without the general operators, each named in EXPLAIN.
void plan_counts(const LogicalPlan& node, PhysicalPlan& out) {
  if (const auto* op = node.as<plan::Aggregate>()) {
    if (std::optional<walker::ClosingCount> count = walker::closing_count_of(*op)) out.closing_counts.emplace(op, *count);
    if (std::optional<walker::CycleCountPlan> count = walker::cycle_count_of(*op)) out.cycle_counts.emplace(op, *count);
    if (const auto* join = op->input->as<plan::MultiwayJoin>()) {
      if (std::optional<walker::CliqueCountPlan> count = walker::clique_count_of(*join)) {
        out.clique_counts.emplace(join, *count);
      }
    }
  }
  for (const LogicalPlan* child : node.children()) plan_counts(*child, out);
}

}  // namespace

bool batch_enabled() { return core::switch_on("VELKOR_BATCH_EXEC"); }

bool batch_folds_enabled() { return core::switch_on("VELKOR_BATCH_FOLDS"); }

bool semi_joins_enabled() { return core::switch_on("VELKOR_SEMI_JOINS"); }

bool semi_joins_forced() { return core::switch_forced("VELKOR_SEMI_JOINS"); }

bool step_orders_enabled() { return core::switch_on("VELKOR_STEP_ORDERS"); }

bool step_orders_forced() { return core::switch_forced("VELKOR_STEP_ORDERS"); }

bool optional_expands_enabled() { return core::switch_on("VELKOR_BATCH_OPTIONAL"); }

bool weighted_rows_enabled() { return core::switch_on("VELKOR_WEIGHTED_ROWS"); }

bool distinct_top_k_enabled() { return core::switch_on("VELKOR_DISTINCT_TOP_K"); }

bool group_top_k_enabled() { return core::switch_on("VELKOR_GROUP_TOP_K"); }

bool Pipeline::runs_first() const {
  return std::any_of(stages.begin(), stages.end(), [](const Stage& s) {
    // Counting walks leaves the counts the row executor chose to run first.
    return s.var_expand && !s.var_expand->counts_walks &&
           (s.var_expand->per_row || s.var_expand->estimated_sources >= kManyWalkSources);
  });
}

std::shared_ptr<const PhysicalPlan> physical_plan(const LogicalPlan& plan,
                                                  const cost::OptimizerStatistics* statistics) {
  auto out = std::make_shared<PhysicalPlan>();
  plan_counts(plan, *out);
  std::optional<cost::CardinalityEstimate> estimate;
  if (statistics != nullptr) estimate = cost::estimate_cardinality(plan, *statistics);
  choose_fused_operators(plan, estimate ? &*estimate : nullptr, out->fused);
  if (!batch_enabled()) return out;
  std::vector<const LogicalPlan*> above;
  plan_node(plan, estimate ? &*estimate : nullptr, *out, above, statistics, walker::plan_used_variables(plan));
  return out;
}

}  // namespace velkor::query::batch
