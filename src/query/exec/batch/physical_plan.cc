// physical_plan: choosing the batch pipelines of a logical plan.
#include "query/exec/batch/physical_plan.h"

#include <cstdlib>
#include <string_view>

#include "query/cost/cardinality.h"
#include "query/exec/batch/relationship_scan.h"
#include "query/exec/walker/property_predicates.h"

namespace velkor::query::batch {
namespace {

using plan::LogicalPlan;

// The logical operators of a pipeline's chain, top first, down to its
// source: a labelled scan, or an expansion a relationship scan answers.
bool chain_below(const LogicalPlan& input, std::vector<const LogicalPlan*>& chain, Pipeline& pipe) {
  const LogicalPlan* node = &input;
  while (true) {
    if (const auto* s = node->as<plan::NodeScan>()) {
      if (!s->label) return false;
      pipe.scan = s;
      return true;
    }
    if (const auto* e = node->as<plan::Expand>()) {
      pipe.relationships = relationship_source(*e);
      return pipe.relationships != nullptr;
    }
    if (const auto* f = node->as<plan::Filter>()) {
      chain.push_back(node);
      node = &*f->input;
      continue;
    }
    if (const auto* p = node->as<plan::Project>(); p != nullptr && !p->distinct) {
      chain.push_back(node);
      node = &*p->input;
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

// The pipeline whose sink is `node`; none when the node is no sink or its
// input or expressions have no batch form.
std::unique_ptr<Pipeline> try_pipeline(const LogicalPlan& node) {
  const LogicalPlan* input = nullptr;
  if (const auto* a = node.as<plan::Aggregate>()) {
    input = &*a->input;
  } else if (const auto* t = node.as<plan::TopN>(); t != nullptr && !t->sort_items.empty()) {
    // LIMIT alone stops a row scan early, which the rows do better.
    input = &*t->input;
  } else if (const auto* p = node.as<plan::Project>(); p != nullptr && p->columns_only && p->distinct) {
    input = &*p->input;
  } else {
    return nullptr;
  }
  std::vector<const LogicalPlan*> chain;
  auto pipe = std::make_unique<Pipeline>();
  pipe->root = &node;
  if (!chain_below(*input, chain, *pipe)) return nullptr;
  CompileScope scope;
  scope.properties = &pipe->properties;
  if (pipe->relationships) {
    if (pipe->relationships->variable) scope.names[*pipe->relationships->variable] = SlotRef{true, 0};
  } else {
    scope.names[pipe->scan->variable] = SlotRef{true, 0};
  }
  bool over_scan = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Stage stage;
    stage.names = scope.names;
    if (const auto* f = (*it)->as<plan::Filter>()) {
      FilterStage filter;
      filter.op = f;
      filter.over_scan = over_scan;
      walker::conjuncts(f->predicate, filter.conjuncts);
      if (!compile_values(filter.conjuncts, scope, filter.compiled)) return nullptr;
      stage.filter = std::move(filter);
    } else {
      const auto* p = (*it)->as<plan::Project>();
      ProjectStage project;
      project.op = p;
      std::map<std::string, SlotRef> names = p->columns_only ? std::map<std::string, SlotRef>() : scope.names;
      for (const plan::ProjectItem& item : p->items) {
        std::optional<BExpr> c = compile_expr(item.expression, scope);
        if (!c) return nullptr;
        if (c->kind == BKind::kNodePresent) {
          project.slots.push_back(std::nullopt);
          names[item.alias] = SlotRef{true, 0};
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
  }
  if (const auto* a = node.as<plan::Aggregate>()) {
    AggregateSink sink;
    sink.op = a;
    std::vector<const Expr*> keys;
    for (const plan::GroupKey& key : a->keys) keys.push_back(&key.expression);
    if (!compile_values(keys, scope, sink.keys)) return nullptr;
    for (const plan::AggregateEntry& entry : a->aggregates) {
      if (!entry.argument) {
        sink.arguments.push_back(std::nullopt);
        continue;
      }
      std::optional<BExpr> c = compile_expr(*entry.argument, scope);
      if (!c) return nullptr;
      if (c->kind == BKind::kNodePresent && entry.function != plan::AggregateFunction::kCount) return nullptr;
      sink.arguments.push_back(std::move(*c));
    }
    pipe->sink = SinkKind::kAggregate;
    pipe->aggregate = std::move(sink);
  } else if (const auto* t = node.as<plan::TopN>()) {
    TopKSink sink;
    sink.op = t;
    std::vector<const Expr*> keys;
    for (const plan::SortItem& item : t->sort_items) keys.push_back(&item.expression);
    if (!compile_values(keys, scope, sink.keys)) return nullptr;
    pipe->sink = SinkKind::kTopK;
    pipe->top_k = std::move(sink);
  } else {
    const auto* p = node.as<plan::Project>();
    RowsSink sink;
    sink.op = p;
    std::vector<const Expr*> items;
    for (const plan::ProjectItem& item : p->items) items.push_back(&item.expression);
    if (!compile_values(items, scope, sink.items)) return nullptr;
    pipe->sink = p->distinct ? SinkKind::kDistinct : SinkKind::kRows;
    pipe->rows = std::move(sink);
  }
  pipe->sink_names = scope.names;
  if (pipe->relationships && !relationship_sink_fits(*pipe)) return nullptr;
  return pipe;
}

void plan_node(const LogicalPlan& node, const cost::CardinalityEstimate* estimate, PhysicalPlan& out) {
  if (std::unique_ptr<Pipeline> pipe = try_pipeline(node)) {
    if (estimate != nullptr) {
      pipe->estimated_rows = estimate->rows;
      // The scan's estimate: the deepest estimate below.
      const cost::CardinalityEstimate* e = estimate;
      // (A relationship scan's is the expansion's, right over the node scan.)
      while (!e->children.empty() && !(pipe->relationships && e->children.front().children.empty())) {
        e = &e->children.front();
      }
      pipe->estimated_scan_rows = e->rows;
    }
    const void* op = pipe->aggregate ? static_cast<const void*>(pipe->aggregate->op)
                     : pipe->top_k   ? static_cast<const void*>(pipe->top_k->op)
                                     : static_cast<const void*>(pipe->rows->op);
    out.by_root[op] = pipe.get();
    out.pipelines.push_back(std::move(pipe));
    return;
  }
  std::vector<const LogicalPlan*> children = node.children();
  for (size_t i = 0; i < children.size(); ++i) {
    const cost::CardinalityEstimate* child =
        estimate != nullptr && i < estimate->children.size() ? &estimate->children[i] : nullptr;
    plan_node(*children[i], child, out);
  }
}

Row explain_row(const std::string& op, int64_t depth, double rows) {
  Row row;
  row.emplace("operator", op);
  row.emplace("depth", depth);
  row.emplace("estimated_rows", rows);
  return row;
}

}  // namespace

bool batch_enabled() {
  const char* raw = std::getenv("VELKOR_BATCH_EXEC");
  return raw == nullptr || std::string_view(raw) != "0";
}

std::vector<std::string> Pipeline::operators() const {
  std::vector<std::string> out;
  switch (sink) {
    case SinkKind::kAggregate: out.push_back("BatchHashAggregate"); break;
    case SinkKind::kTopK: out.push_back(top_k->keys.empty() ? "BatchLimit" : "BatchTopK"); break;
    case SinkKind::kDistinct: out.push_back("BatchDistinct"); break;
    case SinkKind::kRows: out.push_back("BatchProject"); break;
  }
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) out.push_back(it->filter ? "BatchFilter" : "BatchProject");
  out.push_back(relationships ? "BatchRelationshipScan" : "BatchLabelScan");
  return out;
}

std::shared_ptr<const PhysicalPlan> physical_plan(const LogicalPlan& plan,
                                                  const cost::OptimizerStatistics* statistics) {
  auto out = std::make_shared<PhysicalPlan>();
  if (!batch_enabled()) return out;
  std::optional<cost::CardinalityEstimate> estimate;
  if (statistics != nullptr) estimate = cost::estimate_cardinality(plan, *statistics);
  plan_node(plan, estimate ? &*estimate : nullptr, *out);
  return out;
}

std::vector<Row> explain_physical(const PhysicalPlan& physical) {
  std::vector<Row> rows;
  for (const auto& pipe : physical.pipelines) {
    std::vector<std::string> ops = pipe->operators();
    for (size_t i = 0; i < ops.size(); ++i) {
      const double rows_here = i == 0 ? pipe->estimated_rows : pipe->estimated_scan_rows;
      rows.push_back(explain_row(ops[i], static_cast<int64_t>(i), rows_here));
    }
  }
  return rows;
}

}  // namespace velkor::query::batch
