// group_pipes: planning a pipeline over an aggregation's groups
// (group_pipes.h).
#include "query/exec/batch/group_pipes.h"

#include "core/switches.h"
#include "query/cost/cardinality.h"
#include "query/exec/walker/property_predicates.h"

namespace velkor::query::batch {
namespace {

using plan::LogicalPlan;

// Stops at the first expression that has no compiled form, leaving `out` partly filled. The
// callers answer false or none with it, and group_pipeline then drops the whole pipeline. A bare
// node variable (kNodePresent) is refused as well.
bool compile_all(const std::vector<const Expr*>& exprs, CompileScope& scope, std::vector<BExpr>& out) {
  for (const Expr* e : exprs) {
    std::optional<BExpr> c = compile_expr(*e, scope);
    if (!c || c->kind == BKind::kNodePresent) return false;
    out.push_back(std::move(*c));
  }
  return true;
}

// The Filter or projection `op` as a stage over the names of `scope`.
std::optional<Stage> group_stage(const LogicalPlan& op, Pipeline& pipe, CompileScope& scope) {
  Stage stage;
  // Copied before a projection replaces the scope, so the stage keeps the names its own
  // expressions were compiled against.
  stage.names = scope.names;
  if (const auto* f = op.as<plan::Filter>()) {
    FilterStage filter;
    filter.op = f;
    walker::conjuncts(f->predicate, filter.conjuncts);
    if (!compile_all(filter.conjuncts, scope, filter.compiled)) return std::nullopt;
    stage.filter = std::move(filter);
    return stage;
  }
  const auto* p = op.as<plan::Project>();
  // Any operator other than a Filter or a projection without DISTINCT ends the attempt.
  if (p == nullptr || p->distinct) return std::nullopt;
  ProjectStage project;
  project.op = p;
  // With columns_only the names start empty and only the items survive the projection. Otherwise
  // the earlier names stay visible, and an item with the same alias replaces the old one.
  std::map<std::string, SlotRef> names = p->columns_only ? std::map<std::string, SlotRef>() : scope.names;
  for (const plan::ProjectItem& item : p->items) {
    // Compiled against `scope`, not the `names` being filled, so an item cannot see the aliases of
    // its neighbours: projecting a AS b, b AS a swaps the two.
    std::optional<BExpr> c = compile_expr(item.expression, scope);
    if (!c) return std::nullopt;
    if (c->kind == BKind::kNodePresent) {
      // A node passed on takes no slot, since its alias just refers to the same variable. The
      // empty entry keeps `slots` parallel to `items`.
      project.slots.push_back(std::nullopt);
      names[item.alias] = SlotRef{true, c->index};
    } else {
      project.slots.push_back(pipe.slot_count);
      // The new column takes the next free slot: with slot_count at 3 the line above records slot
      // 3, the alias maps to 3, and the count becomes 4.
      names[item.alias] = SlotRef{false, pipe.slot_count++};
    }
    project.items.push_back(std::move(*c));
  }
  // Replaced only after the last item is compiled; the next stage or the sink then resolves its
  // names here.
  scope.names = std::move(names);
  stage.project = std::move(project);
  return stage;
}

bool aggregate_sink(const plan::Aggregate& op, Pipeline& pipe, CompileScope& scope) {
  AggregateSink sink;
  sink.op = &op;
  for (const plan::GroupKey& key : op.keys) {
    std::optional<BExpr> c = compile_expr(key.expression, scope);
    if (!c) return false;
    sink.keys.push_back(std::move(*c));
  }
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (!entry.argument) {
      // An aggregate without an argument still gets an entry, because the sink looks up arguments
      // by the aggregate's position.
      sink.arguments.push_back(std::nullopt);
      continue;
    }
    std::optional<BExpr> c = compile_expr(*entry.argument, scope);
    if (!c) return false;
    // A bare node can only be counted here; any other function over one gives up the pipeline.
    if (c->kind == BKind::kNodePresent && entry.function != plan::AggregateFunction::kCount) return false;
    sink.arguments.push_back(std::move(*c));
  }
  // A key that is the group's node is read whole for the row.
  sink.key_reads.assign(sink.keys.size(), std::nullopt);
  pipe.sink = SinkKind::kAggregate;
  pipe.aggregate = std::move(sink);
  return true;
}

bool top_k_sink(const plan::TopN& op, Pipeline& pipe, CompileScope& scope) {
  TopKSink sink;
  sink.op = &op;
  std::vector<const Expr*> keys;
  for (const plan::SortItem& item : op.sort_items) keys.push_back(&item.expression);
  // Sort keys must be values: ordering by a bare node makes compile_all fail, and no pipeline is
  // made.
  if (!compile_all(keys, scope, sink.keys)) return false;
  pipe.sink = SinkKind::kTopK;
  pipe.top_k = std::move(sink);
  return true;
}

bool rows_sink(const plan::Project& op, Pipeline& pipe, CompileScope& scope) {
  RowsSink sink;
  sink.op = &op;
  std::vector<const Expr*> items;
  for (const plan::ProjectItem& item : op.items) items.push_back(&item.expression);
  if (!compile_all(items, scope, sink.items)) return false;
  pipe.sink = op.distinct ? SinkKind::kDistinct : SinkKind::kRows;
  pipe.rows = std::move(sink);
  return true;
}

// Whether an aggregation's answer is the same whatever order its rows
// come in: counts, and minima and maxima of slots that hold Integers
// (`integer_slots`) alone. Of equal values min keeps the first and max
// the last, so 1 and 1.0 would depend on it; a sum of floats, an average
// or a collect does too.
bool order_free(const AggregateSink& sink, const std::vector<uint8_t>& integer_slots) {
  for (size_t a = 0; a < sink.op->aggregates.size(); ++a) {
    const plan::AggregateFunction f = sink.op->aggregates[a].function;
    // A count is order free whatever its argument, DISTINCT or not.
    if (f == plan::AggregateFunction::kCount) continue;
    const std::optional<BExpr>& argument = sink.arguments[a];
    // Only an argument that is a bare slot qualifies. A computed one, such as a count plus 1, is
    // treated as depending on the order, which makes the groups come sorted.
    const bool integers = argument && argument->kind == BKind::kSlot && argument->index < integer_slots.size() &&
                          integer_slots[argument->index] != 0;
    if ((f != plan::AggregateFunction::kMin && f != plan::AggregateFunction::kMax) || !integers) return false;
  }
  return true;
}

// The estimates of the chain from `top` down to `count` operators below it,
// top first.
std::vector<double> chain_estimates(const LogicalPlan& top, size_t count, const cost::OptimizerStatistics* statistics) {
  std::vector<double> out(count + 1, 0);
  if (statistics == nullptr) return out;
  const cost::CardinalityEstimate estimate = cost::estimate_cardinality(top, *statistics);
  const cost::CardinalityEstimate* at = &estimate;
  // Entry 0 is `top` and entry k the operator k steps below it, following first children. If the
  // estimate tree is shorter, the remaining entries stay 0.
  for (size_t k = 0; k <= count && at != nullptr; ++k) {
    out[k] = at->rows;
    at = at->children.empty() ? nullptr : &at->children.front();
  }
  return out;
}

}  // namespace

bool group_pipes_enabled() { return core::switch_on("VELKOR_GROUP_PIPES"); }

std::unique_ptr<Pipeline> group_pipeline(const Pipeline& lower, const std::vector<const LogicalPlan*>& above,
                                         const cost::OptimizerStatistics* statistics) {
  if (!group_pipes_enabled() || !lower.aggregate || lower.relationships) return nullptr;
  const AggregateSink& grouped = *lower.aggregate;
  const plan::Aggregate& op = *grouped.op;
  // One key is a node, the others values.
  std::optional<size_t> node_key;
  for (size_t k = 0; k < grouped.keys.size(); ++k) {
    if (grouped.keys[k].kind != BKind::kNodePresent) continue;
    // A second node key, or a key that is a relationship, has no form here: the pipeline carries a
    // single node variable, numbered 0.
    if (node_key || lower.vars[grouped.keys[k].index].relationship) return nullptr;
    node_key = k;
  }
  if (!node_key) return nullptr;
  auto passes_groups = [](const LogicalPlan& node) {
    const auto* p = node.as<plan::Project>();
    return node.as<plan::Filter>() != nullptr || (p != nullptr && !p->distinct);
  };
  // Counts the leading operators that can run as stages. A DISTINCT projection stops the count, so
  // a projection found at above[end] is a DISTINCT one.
  size_t end = 0;
  while (end < above.size() && passes_groups(*above[end])) ++end;
  // The sink: a second aggregation, a sorted TopN, a DISTINCT projection,
  // else the last projection's rows (of its own columns).
  const LogicalPlan* sink = end < above.size() ? above[end] : nullptr;
  const auto* second = sink != nullptr ? sink->as<plan::Aggregate>() : nullptr;
  const auto* top_n = sink != nullptr ? sink->as<plan::TopN>() : nullptr;
  const auto* rows = sink != nullptr ? sink->as<plan::Project>() : nullptr;
  // Without sort items there is no top-k to run, so such a TopN is treated like an operator that
  // cannot be the sink.
  if (top_n != nullptr && top_n->sort_items.empty()) top_n = nullptr;
  if (second == nullptr && top_n == nullptr && rows == nullptr) {
    // The last stage becomes the sink if it is a projection. For Filter, Project, then an
    // unsupported operator, `end` goes from 2 to 1: the Filter stays a stage and the Project gives
    // the rows. For Project, Filter there is no pipeline.
    if (end == 0 || above[end - 1]->as<plan::Project>() == nullptr) return nullptr;
    sink = above[--end];
    rows = sink->as<plan::Project>();
  }
  // A projection's rows hold its own columns alone.
  if (second == nullptr && top_n == nullptr && !rows->columns_only) return nullptr;
  const LogicalPlan& top = *sink;

  auto pipe = std::make_unique<Pipeline>();
  pipe->root = &top;
  pipe->group_node_key = *node_key;
  CompileScope scope;
  scope.properties = &pipe->properties;
  scope.vars = &pipe->vars;
  // The key node must be variable 0, as the batch of groups reads its ids and label from there.
  // The label is the one known in the lower pipeline.
  pipe->vars.push_back(PipeVar{op.keys[*node_key].alias, false, lower.vars[grouped.keys[*node_key].index].label});
  scope.names[op.keys[*node_key].alias] = SlotRef{true, 0};
  // Slot numbers must follow the order in which take_groups emits columns, the other keys first
  // and then the aggregates, because column s is copied into slot s. With keys n, x and aggregates
  // c, m, where n is the node, x is slot 0, c slot 1 and m slot 2.
  for (size_t k = 0; k < op.keys.size(); ++k) {
    if (k != *node_key) scope.names[op.keys[k].alias] = SlotRef{false, pipe->slot_count++};
  }
  // The slots that hold Integers whatever the data: counts, and what a
  // projection passes on of them as it is.
  std::vector<uint8_t> integer_slots(pipe->slot_count, 0);
  for (const plan::AggregateEntry& entry : op.aggregates) {
    integer_slots.push_back(entry.function == plan::AggregateFunction::kCount ? 1 : 0);
    scope.names[entry.alias] = SlotRef{false, pipe->slot_count++};
  }
  const std::vector<double> estimates = chain_estimates(top, end, statistics);
  for (size_t k = 0; k < end; ++k) {
    std::optional<Stage> stage = group_stage(*above[k], *pipe, scope);
    if (!stage) return nullptr;
    // Estimates run from the sink downward while `above` runs upward. With end at 2, above[0]
    // takes estimates[2], above[1] takes estimates[1], and the sink takes estimates[0].
    stage->estimated_rows = estimates[end - k];
    integer_slots.resize(pipe->slot_count, 0);
    if (stage->project) {
      for (size_t i = 0; i < stage->project->items.size(); ++i) {
        const BExpr& item = stage->project->items[i];
        const std::optional<size_t>& slot = stage->project->slots[i];
        // Only an item that is a plain slot passes the mark on. A node item has no slot, and a
        // computed item stays unmarked even if its result would be an Integer.
        if (slot && item.kind == BKind::kSlot && integer_slots[item.index] != 0) integer_slots[*slot] = 1;
      }
    }
    pipe->stages.push_back(std::move(*stage));
  }
  const bool made = second != nullptr ? aggregate_sink(*second, *pipe, scope)
                    : top_n != nullptr  ? top_k_sink(*top_n, *pipe, scope)
                                        : rows_sink(*rows, *pipe, scope);
  if (!made) return nullptr;
  // Taken after the last stage, so the sink's expressions resolve names as that stage left them.
  pipe->sink_names = scope.names;
  // A DISTINCT projection's rows come in their own order.
  pipe->groups_in_key_order = second != nullptr ? !order_free(*pipe->aggregate, integer_slots)
                                                : pipe->sink != SinkKind::kDistinct;
  pipe->estimated_rows = estimates[0];
  // The scan of this pipeline is over the groups, so its size is what the lower aggregation was
  // estimated to give.
  pipe->estimated_scan_rows = lower.estimated_rows;
  return pipe;
}

// `pipe->groups` must already be set, as it is dereferenced at once to find the aggregation below.
void take_group_pipeline(std::unique_ptr<Pipeline> pipe, PhysicalPlan& out) {
  out.fused.erase(pipe->groups->aggregate->op);
  for (const Stage& stage : pipe->stages) {
    if (stage.filter) out.fused.erase(stage.filter->op);
  }
  // One of the three sinks is set, and its operator's address is the key; the casts give the
  // branches a common pointer type.
  const void* root = pipe->aggregate ? static_cast<const void*>(pipe->aggregate->op)
                     : pipe->top_k   ? static_cast<const void*>(pipe->top_k->op)
                                     : static_cast<const void*>(pipe->rows->op);
  out.fused.erase(root);
  // The address is taken before the move below, which would leave `pipe` null. The Pipeline itself
  // stays where it is on the heap, so the address remains valid while `out.pipelines` owns it.
  out.by_root[root] = pipe.get();
  out.pipelines.push_back(std::move(pipe));
}

}  // namespace velkor::query::batch
