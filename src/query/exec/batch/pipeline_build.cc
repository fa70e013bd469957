// pipeline_build: one batch pipeline for one sink of a logical plan.
#include "query/exec/batch/pipeline_build.h"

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
#include "query/exec/batch/expand_reads.h"
#include "query/exec/batch/group_pipes.h"
#include "query/exec/batch/link_binds.h"
#include "query/exec/batch/link_filter.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/physical_plan_fits.h"
#include "query/exec/batch/relationship_scan.h"
#include "query/exec/batch/row_folds.h"
#include "query/exec/batch/rows_listing.h"
#include "query/exec/batch/scan_text_tests.h"
#include "query/exec/batch/seek_source.h"
#include "query/exec/batch/target_tests.h"
#include "query/exec/batch/tested_columns.h"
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

// Whether the pipeline may run `op` as a variable-length Expand, in a
// distinct-ends form or counting walks (what above it must hold is
// checked once the sink is known: distinct_ends_fit, walk_counts_fit).
bool batch_var_expand(const plan::Expand& op) {
  return !op.optional && !op.target_bound && op.range && !op.path_variable &&
         op.shortest == plan::ShortestMode::kNone && op.rel_properties.empty() && op.target_properties.empty() &&
         op.target_labels.size() <= 1 && (ends_found_breadth_first(op) || walk_counts_enabled());
}

// Whether the pipeline may run `op` as a link test: an ExpandInto with
// nothing to test on the relationship, over one type in one direction (so
// at most one relationship per row) or else binding its relationships
// (what above reads it is checked once the sink is known:
// expand_into_fits).
bool batch_expand_into(const plan::Expand& op) {
  return plan::expands_into(op) && !op.optional && op.rel_properties.empty() && link_tests_enabled() &&
         (links_once(op) || bound_links_enabled());
}

// Whether the pipeline may run `op`, an OPTIONAL MATCH's one-hop step, as
// a count (what above reads it is checked once the sink is known:
// optional_counts_fit).
bool batch_optional_expand(const plan::Expand& op) {
  return op.optional && optional_expands_enabled() && !op.target_bound && !op.range && !op.path_variable &&
         op.shortest == plan::ShortestMode::kNone && op.rel_properties.empty() && op.target_properties.empty() &&
         op.target_labels.size() <= 1 && !plan::expands_into(op);
}

// The one-hop step of an OPTIONAL MATCH with a WHERE of its own, run per
// row (`op`): its subplan's Filters, top first, into `filters`, over that
// step from the Argument; null when the subplan holds anything else.
const plan::Expand* optional_apply_step(const plan::Apply& op, std::vector<const plan::Filter*>& filters) {
  if (!op.optional || !optional_expands_enabled()) return nullptr;
  const LogicalPlan* node = &*op.subplan;
  while (const auto* f = node->as<plan::Filter>()) {
    filters.push_back(f);
    node = &*f->input;
  }
  const auto* e = node->as<plan::Expand>();
  if (e == nullptr || !batch_expand(*e) || e->input->as<plan::Argument>() == nullptr) return nullptr;
  return e;
}

// The logical operators of a pipeline's chain, top first, down to its
// source; `estimates` beside them (null where none). The source is a
// node scan (of a label, or of every node: all_nodes_source.h), or with
// `relationships` the first expansion below, when a relationship scan
// answers it (set in pipe.relationships). With `every_node`, a scan of
// every node is taken even where the switch turns that source off.
bool chain_below(const LogicalPlan& input, const cost::CardinalityEstimate* estimate,
                 std::vector<const LogicalPlan*>& chain, std::vector<const cost::CardinalityEstimate*>& estimates,
                 Pipeline& pipe, bool relationships, bool every_node, bool distinct_input = false) {
  const LogicalPlan* node = &input;
  auto down = [&](const LogicalPlan* next) {
    chain.push_back(node);
    estimates.push_back(estimate);
    estimate = estimate != nullptr && !estimate->children.empty() ? &estimate->children.front() : nullptr;
    node = next;
  };
  while (true) {
    if (const auto* s = node->as<plan::NodeScan>()) {
      if (!s->label && !every_node && !batch_scan_source(*s)) return false;
      pipe.scan = s;
      estimates.push_back(estimate);
      return true;
    }
    if ((pipe.seek = seek_source(*node))) {
      estimates.push_back(estimate);
      return true;
    }
    if (const auto* e = node->as<plan::Expand>(); e != nullptr && relationships) {
      pipe.relationships = relationship_source(*e);
      if (pipe.relationships == nullptr) return false;
      pipe.scan = pipe.relationships->scan;
      estimates.push_back(estimate);
      return true;
    }
    if (const auto* f = node->as<plan::Filter>()) {
      down(&*f->input);
      continue;
    }
    if (const auto* p = node->as<plan::Project>(); p != nullptr && (!p->distinct || (distinct_input && node == &input))) {
      down(&*p->input);
      continue;
    }
    if (const auto* e = node->as<plan::Expand>();
        e != nullptr &&
        (batch_expand(*e) || batch_var_expand(*e) || batch_expand_into(*e) || batch_optional_expand(*e))) {
      down(&*e->input);
      continue;
    }
    if (const auto* a = node->as<plan::Aggregate>(); a != nullptr && row_aggregate_shape(*a)) {
      down(&*a->input);
      continue;
    }
    if (const auto* s = node->as<plan::SemiApply>(); s != nullptr && link_tests_enabled() && link_test_step(*s)) {
      down(&*s->input);
      continue;
    }
    std::vector<const plan::Filter*> where;
    if (const auto* a = node->as<plan::Apply>(); a != nullptr && optional_apply_step(*a, where) != nullptr) {
      down(&*a->input);
      continue;
    }
    return false;
  }
}

bool compile_values(const std::vector<const Expr*>& exprs, CompileScope& scope, std::vector<BExpr>& out) {
  for (const Expr* e : exprs) {
    std::optional<BExpr> c = compile_expr(*e, scope);
    if (!c || c->kind == BKind::kNodePresent) return false;
    out.push_back(std::move(*c));
  }
  return true;
}

// A name the Expand binds must be new: a name bound below (an earlier
// clause's variable under the same name) would be matched, not bound.
// A relationship the pattern leaves unnamed is a variable no expression
// can name.
std::optional<size_t> add_var(Pipeline& pipe, CompileScope& scope, const std::optional<std::string>& name,
                              bool relationship) {
  if (name && scope.names.contains(*name)) return std::nullopt;
  pipe.vars.push_back(PipeVar{name.value_or(std::string()), relationship});
  if (name) scope.names[*name] = SlotRef{true, pipe.vars.size() - 1};
  return pipe.vars.size() - 1;
}

// The stage of step `op` from a node in scope: its source, and its
// relationship and target bound as new variables. A variable-length
// step's relationships are never bound: a name for them is a variable
// whose reading above turns the pipeline down.
template <class StepStage>
std::optional<StepStage> step_stage(const plan::Expand& op, Pipeline& pipe, CompileScope& scope) {
  auto source = scope.names.find(op.source);
  if (source == scope.names.end() || !source->second.entity || scope.is_relationship(source->second.slot)) {
    return std::nullopt;
  }
  StepStage stage;
  stage.op = &op;
  stage.source = source->second.slot;
  std::optional<size_t> rel = add_var(pipe, scope, op.rel_variable, true);
  if (!rel) return std::nullopt;
  std::optional<size_t> target = add_var(pipe, scope, op.target, false);
  if (!target) return std::nullopt;
  stage.rel = *rel;
  stage.target = *target;
  if (!op.target_labels.empty()) pipe.vars[*target].label = op.target_labels.front();
  return stage;
}

// The test of pattern predicate `op` between the nodes of two variables
// in scope; none when its step's ends are not both such nodes.
std::optional<LinkTestStage> link_test_stage(const plan::SemiApply& op, const CompileScope& scope) {
  LinkTestStage stage;
  stage.op = &op;
  stage.step = link_test_step(op);
  if (stage.step == nullptr) return std::nullopt;
  auto source = scope.names.find(stage.step->source);
  auto target = scope.names.find(stage.step->target);
  for (auto it : {source, target}) {
    if (it == scope.names.end() || !it->second.entity || scope.is_relationship(it->second.slot)) return std::nullopt;
  }
  stage.source = source->second.slot;
  stage.target = target->second.slot;
  stage.anti = op.anti;
  return stage;
}

// The link test of ExpandInto `op` between the nodes of two variables in
// scope, binding its relationship's name (read by nothing but its
// uniqueness test: expand_into_fits).
std::optional<LinkTestStage> expand_into_stage(const plan::Expand& op, Pipeline& pipe, CompileScope& scope) {
  LinkTestStage stage;
  stage.step = &op;
  auto source = scope.names.find(op.source);
  auto target = scope.names.find(op.target);
  for (auto it : {source, target}) {
    if (it == scope.names.end() || !it->second.entity || scope.is_relationship(it->second.slot)) return std::nullopt;
  }
  stage.source = source->second.slot;
  stage.target = target->second.slot;
  stage.rel = add_var(pipe, scope, op.rel_variable, true);
  if (!stage.rel) return std::nullopt;
  return stage;
}

// An optional step runs only as a count that keeps the rows without a
// relationship: holding its own WHERE alone, grouping and binding apart
// nothing, no row aggregation over its rows, and its variables read by
// nothing but count() of them and the aggregates it carries (a row without
// a relationship carries states of nothing) in the aggregation, which
// adds the rows' matched weights to those counts.
bool optional_counts_fit(Pipeline& pipe) {
  const ExpandStage* optional = nullptr;
  Stage* row_aggregate = nullptr;
  for (Stage& stage : pipe.stages) {
    if (stage.row_aggregate) {
      // The counts of a row aggregation over the step take its matched
      // weights; one below the step would see its null rows.
      if (optional == nullptr) return std::none_of(pipe.stages.begin(), pipe.stages.end(), [](const Stage& s) {
        return s.expand && s.expand->optional;
      });
      row_aggregate = &stage;
    }
    if (!stage.expand || !stage.expand->optional) continue;
    if (optional != nullptr) return false;
    optional = &*stage.expand;
  }
  if (optional == nullptr) return true;
  const ExpandStage& e = *optional;
  if (!e.counts_only || e.type_degrees || e.range || !e.guards.empty() || !e.apart.empty() || !e.keyed.empty() ||
      (row_aggregate != nullptr && !e.carried.empty())) {
    return false;
  }
  // It holds its own WHERE, of its relationship and target alone, and
  // nothing else: a test above it drops null rows.
  for (uint8_t per_row : e.held_per_row) {
    if (per_row != 0) return false;
  }
  for (const auto& [s, c] : e.held) {
    if (!pipe.stages[s].filter->optional_where) return false;
  }
  for (const Stage& stage : pipe.stages) {
    if (!stage.filter || !stage.filter->optional_where) continue;
    const std::vector<uint8_t>& held = stage.filter->held_below;
    if (held.size() != stage.filter->compiled.size() ||
        std::find(held.begin(), held.end(), 0) != held.end()) {
      return false;
    }
  }
  auto of_step = [&](size_t var) { return var == e.rel || var == e.target; };
  if (row_aggregate != nullptr) {
    RowAggregateStage& counts = *row_aggregate->row_aggregate;
    counts.counts_matched.assign(counts.op->aggregates.size(), 0);
    for (size_t a = 0; a < counts.op->aggregates.size(); ++a) {
      const std::optional<Expr>& argument = counts.op->aggregates[a].argument;
      if (!argument) continue;
      auto it = row_aggregate->names.find(argument->as<VariableExpr>()->name.text);
      counts.counts_matched[a] = it != row_aggregate->names.end() && it->second.entity && of_step(it->second.slot);
    }
    return true;
  }
  if (!pipe.aggregate) return true;
  AggregateSink& sink = *pipe.aggregate;
  sink.counts_matched.assign(sink.arguments.size(), 0);
  for (size_t a = 0; a < sink.arguments.size(); ++a) {
    const std::optional<BExpr>& argument = sink.arguments[a];
    if (!argument || argument->kind != BKind::kNodePresent) continue;
    if (!of_step(argument->index)) continue;
    // count(DISTINCT x) reads x, which turned the count down.
    if (sink.op->aggregates[a].function != plan::AggregateFunction::kCount) return false;
    sink.counts_matched[a] = 1;
  }
  return true;
}

// Marks the Expands whose input rows are the scanned nodes, each once.
void mark_distinct_sources(Pipeline& pipe) {
  const bool scanned = pipe.seek == nullptr && pipe.relationships == nullptr;
  bool repeats = false;  // a step below makes several rows of one
  for (Stage& stage : pipe.stages) {
    if (stage.expand) {
      stage.expand->sources_distinct = scanned && !repeats && stage.expand->source == 0;
      repeats = repeats || !stage.expand->counts_only;
    }
    if (stage.var_expand) repeats = true;
  }
}

// Each Expand's live slots: those a stage above it or the sink reads (a
// top-k or projection's rows keep every slot they bind).
void mark_live_slots(Pipeline& pipe) {
  std::vector<uint8_t> live(pipe.slot_count, 0);
  auto mark_all = [&](const std::vector<BExpr>& exprs, const std::map<std::string, SlotRef>& names) {
    for (const BExpr& e : exprs) slots_read(e, names, live);
  };
  if (pipe.aggregate) {
    mark_all(pipe.aggregate->keys, pipe.sink_names);
    for (const auto& argument : pipe.aggregate->arguments) {
      if (argument) slots_read(*argument, pipe.sink_names, live);
    }
  } else {
    if (pipe.top_k) mark_all(pipe.top_k->keys, pipe.sink_names);
    if (pipe.rows) mark_all(pipe.rows->items, pipe.sink_names);
    for (const auto& [name, ref] : pipe.sink_names) {
      if (!ref.entity) live[ref.slot] = 1;
    }
  }
  for (size_t s = pipe.stages.size(); s-- > 0;) {
    Stage& stage = pipe.stages[s];
    if (stage.expand) stage.expand->live_slots = live;
    if (stage.var_expand) stage.var_expand->live_slots = live;
    if (stage.filter) mark_all(stage.filter->compiled, stage.names);
    if (stage.project) mark_all(stage.project->items, stage.names);
    if (stage.row_aggregate) mark_all(stage.row_aggregate->keys, stage.names);
  }
}

}  // namespace

bool counts_last(const Pipeline& pipe) {
  for (auto it = pipe.stages.rbegin(); it != pipe.stages.rend(); ++it) {
    if (it->expand) return it->expand->counts_only;
    if (it->var_expand) return false;
  }
  return false;
}

bool keyed_last(const Pipeline& pipe) {
  for (auto it = pipe.stages.rbegin(); it != pipe.stages.rend(); ++it) {
    if (it->expand) return it->expand->counts_only && !it->expand->keyed.empty();
    if (it->var_expand) return false;
  }
  return false;
}

const LogicalPlan* sink_input(const LogicalPlan& node) {
  if (const auto* a = node.as<plan::Aggregate>()) return &*a->input;
  if (const auto* t = node.as<plan::TopN>();
      t != nullptr && (!t->sort_items.empty() || weighted_rows_enabled())) {
    return &*t->input;
  }
  if (const auto* p = node.as<plan::Project>();
      p != nullptr && p->columns_only && (p->distinct || weighted_rows_enabled())) {
    return &*p->input;
  }
  return nullptr;
}

namespace {

// The names of a top-k's rows that the operators above it (`above`,
// nearest first) read: those its Filters and projections read up to the
// first projection that keeps only its own columns. None (every name)
// when another kind of operator comes first, an expression's reads are
// not all names, or the rows reach the statement's result.
std::optional<std::set<std::string>> names_read_above(const std::vector<const LogicalPlan*>& above) {
  plan::NameSet read;
  for (const LogicalPlan* node : above) {
    if (const auto* f = node->as<plan::Filter>()) {
      if (!plan::expression_names(f->predicate, read)) return std::nullopt;
      continue;
    }
    const auto* p = node->as<plan::Project>();
    if (p == nullptr) return std::nullopt;
    for (const plan::ProjectItem& item : p->items) {
      if (!plan::expression_names(item.expression, read)) return std::nullopt;
    }
    if (p->columns_only) return std::set<std::string>(read.begin(), read.end());
  }
  return std::nullopt;
}

}  // namespace

const plan::Project* distinct_top_k_input(const LogicalPlan& node, const LogicalPlan& input) {
  const auto* top = node.as<plan::TopN>();
  const auto* p = input.as<plan::Project>();
  if (top == nullptr || top->sort_items.empty() || p == nullptr || !p->distinct || !p->columns_only ||
      !semi_joins_enabled() || !distinct_top_k_enabled()) {
    return nullptr;
  }
  for (const plan::ProjectItem& item : p->items) {
    if (item.expression.as<VariableExpr>() != nullptr) return nullptr;
  }
  return p;
}

std::unique_ptr<Pipeline> try_pipeline(const LogicalPlan& node, const cost::CardinalityEstimate* estimate,
                                       bool relationships, const LogicalPlan* reversed,
                                       const cost::CardinalityEstimate* reversed_estimate,
                                       const std::vector<const LogicalPlan*>* above) {
  const LogicalPlan* input = reversed != nullptr ? reversed : sink_input(node);
  if (input == nullptr) return nullptr;
  std::vector<const LogicalPlan*> chain;
  std::vector<const cost::CardinalityEstimate*> estimates;
  auto pipe = std::make_unique<Pipeline>();
  pipe->root = &node;
  const cost::CardinalityEstimate* below =
      reversed != nullptr                              ? reversed_estimate
      : estimate != nullptr && !estimate->children.empty() ? &estimate->children.front()
                                                           : nullptr;
  // A TopN over a DISTINCT projection of values: the projection is the
  // chain's top stage and the top-k keeps each row once.
  const plan::Project* distinct = distinct_top_k_input(node, *input);
  if (distinct != nullptr) {
    if (relationships) return nullptr;
    chain.push_back(input);
    estimates.push_back(below);
    below = below != nullptr && !below->children.empty() ? &below->children.front() : nullptr;
    input = &*distinct->input;
  }
  if (!chain_below(*input, below, chain, estimates, *pipe, relationships, reversed != nullptr)) return nullptr;
  CompileScope scope;
  scope.properties = &pipe->properties;
  scope.vars = &pipe->vars;
  scope.reads = &pipe->property_reads;
  if (pipe->relationships) {
    // The relationship is the pipeline's only variable: nothing above may
    // read the expansion's ends.
    const std::optional<std::string>& name = pipe->relationships->variable;
    pipe->vars.push_back(PipeVar{name.value_or(std::string()), true, std::nullopt});
    if (name) scope.names[*name] = SlotRef{true, 0};
  } else if (pipe->seek) {
    bind_seek_source(*pipe->seek, *pipe, scope);
  } else {
    pipe->vars.push_back(PipeVar{pipe->scan->variable, false, pipe->scan->label});
    scope.names[pipe->scan->variable] = SlotRef{true, 0};
  }
  if (estimates.back() != nullptr) pipe->estimated_scan_rows = estimates.back()->rows;
  bool over_scan = true;
  std::optional<size_t> var_at;  // the variable-length Expand's stage
  std::optional<size_t> row_at;  // the row aggregation's stage
  size_t slots_below = 0;        // value slots filled below it
  // Per stage, the variables its expressions read.
  std::vector<std::vector<uint8_t>> reads;
  for (size_t k = chain.size(); k-- > 0;) {
    const LogicalPlan* op = chain[k];
    Stage stage;
    stage.names = scope.names;
    if (estimates[k] != nullptr) stage.estimated_rows = estimates[k]->rows;
    std::vector<uint8_t> read;
    if (const auto* f = op->as<plan::Filter>()) {
      FilterStage filter;
      filter.op = f;
      filter.over_scan = over_scan;
      walker::conjuncts(f->predicate, filter.conjuncts);
      if (!compile_values(filter.conjuncts, scope, filter.compiled)) return nullptr;
      for (const BExpr& c : filter.compiled) vars_read(c, stage.names, pipe->properties, read);
      stage.filter = std::move(filter);
    } else if (const auto* e = op->as<plan::Expand>(); e != nullptr && plan::expands_into(*e)) {
      std::optional<LinkTestStage> link = expand_into_stage(*e, *pipe, scope);
      if (!link || pipe->relationships) return nullptr;
      read.resize(std::max(link->source, link->target) + 1, 0);
      read[link->source] = 1;
      read[link->target] = 1;
      stage.link_test = link;
    } else if (const auto* e = op->as<plan::Expand>(); e != nullptr && e->range) {
      // One per pipeline: the rows below it go no further.
      if (var_at) return nullptr;
      std::optional<VarExpandStage> var = step_stage<VarExpandStage>(*e, *pipe, scope);
      if (!var) return nullptr;
      if (estimates[k + 1] != nullptr) var->estimated_sources = estimates[k + 1]->rows;
      read.resize(var->source + 1, 0);
      read[var->source] = 1;
      var_at = pipe->stages.size();
      slots_below = pipe->slot_count;
      stage.var_expand = std::move(var);
    } else if (const auto* e = op->as<plan::Expand>()) {
      std::optional<ExpandStage> expand = step_stage<ExpandStage>(*e, *pipe, scope);
      if (!expand) return nullptr;
      if (estimates[k + 1] != nullptr) expand->estimated_sources = estimates[k + 1]->rows;
      if (estimates[k] != nullptr) expand->estimated_rows = estimates[k]->rows;
      expand->optional = e->optional;
      read.resize(expand->source + 1, 0);
      read[expand->source] = 1;
      stage.expand = std::move(expand);
    } else if (const auto* semi = op->as<plan::SemiApply>()) {
      std::optional<LinkTestStage> link = link_test_stage(*semi, scope);
      if (!link || pipe->relationships) return nullptr;
      read.resize(std::max(link->source, link->target) + 1, 0);
      read[link->source] = 1;
      read[link->target] = 1;
      stage.link_test = link;
    } else if (const auto* apply = op->as<plan::Apply>()) {
      // The optional step, then its WHERE as Filters the count holds
      // (optional_counts_fit).
      std::vector<const plan::Filter*> where;
      std::optional<ExpandStage> expand = step_stage<ExpandStage>(*optional_apply_step(*apply, where), *pipe, scope);
      if (!expand) return nullptr;
      if (estimates[k + 1] != nullptr) expand->estimated_sources = estimates[k + 1]->rows;
      if (estimates[k] != nullptr) expand->estimated_rows = estimates[k]->rows;
      expand->optional = true;
      read.resize(expand->source + 1, 0);
      read[expand->source] = 1;
      stage.expand = std::move(expand);
      const double rows = stage.estimated_rows;
      pipe->stages.push_back(std::move(stage));
      reads.push_back(std::move(read));
      for (auto f = where.rbegin(); f != where.rend(); ++f) {
        Stage tested;
        tested.names = scope.names;
        tested.estimated_rows = rows;
        FilterStage filter;
        filter.op = *f;
        filter.optional_where = true;
        walker::conjuncts((*f)->predicate, filter.conjuncts);
        if (!compile_values(filter.conjuncts, scope, filter.compiled)) return nullptr;
        std::vector<uint8_t> r;
        for (const BExpr& c : filter.compiled) vars_read(c, tested.names, pipe->properties, r);
        tested.filter = std::move(filter);
        pipe->stages.push_back(std::move(tested));
        reads.push_back(std::move(r));
      }
      over_scan = false;
      continue;
    } else if (const auto* a = op->as<plan::Aggregate>()) {
      // One per pipeline, over its scan's rows.
      if (row_at || var_at || !pipe->scan || pipe->seek || pipe->relationships) return nullptr;
      std::optional<RowAggregateStage> aggregate = row_aggregate_stage(*a, *pipe, scope, read);
      if (!aggregate) return nullptr;
      row_at = pipe->stages.size();
      stage.row_aggregate = std::move(aggregate);
    } else {
      const auto* p = op->as<plan::Project>();
      ProjectStage project;
      project.op = p;
      std::map<std::string, SlotRef> names = p->columns_only ? std::map<std::string, SlotRef>() : scope.names;
      for (const plan::ProjectItem& item : p->items) {
        std::optional<BExpr> c = compile_expr(item.expression, scope);
        if (!c) return nullptr;
        vars_read(*c, stage.names, pipe->properties, read);
        if (c->kind == BKind::kNodePresent) {
          project.slots.push_back(std::nullopt);
          names[item.alias] = SlotRef{true, c->index};
        } else {
          project.slots.push_back(pipe->slot_count);
          names[item.alias] = SlotRef{false, pipe->slot_count++};
        }
        project.items.push_back(std::move(*c));
      }
      scope.names = std::move(names);
      stage.project = std::move(project);
    }
    over_scan = false;
    pipe->stages.push_back(std::move(stage));
    reads.push_back(std::move(read));
  }
  std::vector<uint8_t> sink_reads;
  if (const auto* a = node.as<plan::Aggregate>()) {
    AggregateSink sink;
    sink.op = a;
    // A key may be a variable itself: its groups are its nodes or
    // relationships, read whole for the group's row.
    for (const plan::GroupKey& key : a->keys) {
      std::optional<BExpr> c = compile_expr(key.expression, scope);
      if (!c) return nullptr;
      vars_read(*c, scope.names, pipe->properties, sink_reads);
      sink.keys.push_back(std::move(*c));
    }
    for (const plan::AggregateEntry& entry : a->aggregates) {
      if (!entry.argument) {
        sink.arguments.push_back(std::nullopt);
        continue;
      }
      std::optional<BExpr> c = compile_expr(*entry.argument, scope);
      if (!c) return nullptr;
      if (c->kind == BKind::kNodePresent && entry.function != plan::AggregateFunction::kCount) return nullptr;
      // count(DISTINCT v) tells the values apart.
      if (c->kind != BKind::kNodePresent || entry.distinct) vars_read(*c, scope.names, pipe->properties, sink_reads);
      sink.arguments.push_back(std::move(*c));
    }
    pipe->sink = SinkKind::kAggregate;
    pipe->aggregate = std::move(sink);
    if (row_at && !rows_are_groups(*pipe, *row_at, reads)) return nullptr;
    pipe->sink_names = scope.names;
    count_last_expand(*pipe, reads, sink_reads, row_at ? *row_at + 1 : 0, pipe->stages.size(), !row_at);
    if (!row_at) count_expand_below(*pipe, reads, sink_reads, pipe->stages.size());
  } else if (row_at) {
    // Its rows would reach a result in an order of their own.
    return nullptr;
  } else if (const auto* t = node.as<plan::TopN>()) {
    TopKSink sink;
    sink.op = t;
    std::vector<const Expr*> keys;
    for (const plan::SortItem& item : t->sort_items) keys.push_back(&item.expression);
    if (!compile_values(keys, scope, sink.keys)) return nullptr;
    for (const BExpr& key : sink.keys) vars_read(key, scope.names, pipe->properties, sink_reads);
    // The top-k hands on the names read above it as they are (every name
    // when that is not known): each is read.
    if (weighted_rows_enabled() && above != nullptr) sink.handed = names_read_above(*above);
    for (const auto& [name, ref] : scope.names) {
      if (!ref.entity || (sink.handed && !sink.handed->contains(name))) continue;
      sink_reads.resize(std::max(sink_reads.size(), ref.slot + 1), 0);
      sink_reads[ref.slot] = 1;
    }
    sink.distinct = distinct != nullptr;
    pipe->sink = SinkKind::kTopK;
    pipe->top_k = std::move(sink);
    if (distinct != nullptr) {
      // Each row kept once: an expansion the projection does not read is
      // whether the row has a relationship.
      pipe->sink_names = scope.names;
      count_last_expand(*pipe, reads, sink_reads, 0, pipe->stages.size(), true);
      const std::vector<std::optional<size_t>>& slots = pipe->stages.back().project->slots;
      if (std::find(slots.begin(), slots.end(), std::nullopt) != slots.end()) return nullptr;
    } else if (pipe->top_k->handed) {
      // An expansion neither the sort keys nor the names handed on read
      // is how many equal rows the row stands for.
      pipe->sink_names = scope.names;
      count_last_expand(*pipe, reads, sink_reads, 0, pipe->stages.size(), true);
    }
    if (t->sort_items.empty() && !counts_last(*pipe)) return nullptr;
  } else {
    const auto* p = node.as<plan::Project>();
    RowsSink sink;
    sink.op = p;
    std::vector<const Expr*> items;
    for (const plan::ProjectItem& item : p->items) items.push_back(&item.expression);
    if (!compile_values(items, scope, sink.items)) return nullptr;
    for (const BExpr& item : sink.items) vars_read(item, scope.names, pipe->properties, sink_reads);
    pipe->sink = p->distinct ? SinkKind::kDistinct : SinkKind::kRows;
    pipe->rows = std::move(sink);
    if (p->distinct && batch_folds_enabled()) {
      // A DISTINCT projection ignores how often a row comes: an expansion
      // none of its items reads is whether the row has a relationship.
      pipe->sink_names = scope.names;
      count_last_expand(*pipe, reads, sink_reads, 0, pipe->stages.size(), true);
    }
    if (!p->distinct) {
      // An expansion none of the items reads is how many times the row
      // comes.
      pipe->sink_names = scope.names;
      count_last_expand(*pipe, reads, sink_reads, 0, pipe->stages.size(), true);
      if (!counts_last(*pipe)) return nullptr;
    }
  }
  pipe->sink_names = scope.names;
  if (!optional_counts_fit(*pipe)) return nullptr;
  if (!expand_into_fits(*pipe, reads, sink_reads)) return nullptr;
  if (pipe->relationships && !relationship_sink_fits(*pipe)) return nullptr;
  if (var_at && !distinct_ends_fit(*pipe, *var_at, slots_below, reads, sink_reads)) {
    VarExpandStage& var = *pipe->stages[*var_at].var_expand;
    if (row_ends_fit(*pipe, *var_at, reads, sink_reads)) {
      var.per_row = true;
    } else if (walk_counts_fit(*pipe, *var_at, reads, sink_reads)) {
      var.per_row = true;
      var.counts_walks = true;
      pipe->weighted = true;
    } else {
      return nullptr;
    }
  }
  plan_node_fold(*pipe, reads, sink_reads);
  mark_live_slots(*pipe);
  mark_distinct_sources(*pipe);
  mark_slice_folds(*pipe);
  mark_distinct_bits(*pipe);
  move_target_tests(*pipe);
  mark_scan_text_tests(*pipe);
  mark_tested_only_columns(*pipe);
  mark_closing_steps(*pipe);
  mark_rows_listings(*pipe);
  mark_expand_reads(*pipe);
  return pipe;
}

}  // namespace velkor::query::batch
