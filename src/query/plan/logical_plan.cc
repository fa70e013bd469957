/*
 * Naming, classification, measuring and teardown of operator trees. The name functions and step
 * tests read a node's payload and flags, and operator_name leans on the step tests to pick its
 * text, falling back to the bare kind name. The destructor and the two measuring functions walk
 * the tree with an explicit vector as their stack, so their call depth does not grow with the
 * plan, while is_write_plan recurses. The write checks compare kinds as a range and so depend on
 * the declaration order of PlanKind.
 */
#include "query/plan/logical_plan.h"

#include <algorithm>

#include "query/stack_budget.h"

namespace velkor::query::plan {

std::string_view plan_kind_name(PlanKind kind) {
  switch (kind) {
    case PlanKind::kNodeScan: return "NodeScan";
    case PlanKind::kNodeById: return "NodeById";
    case PlanKind::kNodeByPropertyValue: return "NodeByPropertyValue";
    case PlanKind::kExpand: return "Expand";
    case PlanKind::kFilter: return "Filter";
    case PlanKind::kProject: return "Project";
    case PlanKind::kAggregate: return "Aggregate";
    case PlanKind::kTopN: return "TopN";
    case PlanKind::kDistinct: return "Distinct";
    case PlanKind::kUnion: return "Union";
    case PlanKind::kUnwind: return "Unwind";
    case PlanKind::kEmpty: return "Empty";
    case PlanKind::kCrossProduct: return "CrossProduct";
    case PlanKind::kHashJoin: return "HashJoin";
    case PlanKind::kHashSemiJoin: return "HashSemiJoin";
    case PlanKind::kArgument: return "Argument";
    case PlanKind::kSemiApply: return "SemiApply";
    case PlanKind::kApply: return "Apply";
    case PlanKind::kPatternList: return "PatternList";
    case PlanKind::kCreate: return "Create";
    case PlanKind::kMerge: return "Merge";
    case PlanKind::kSet: return "Set";
    case PlanKind::kRemove: return "Remove";
    case PlanKind::kDelete: return "Delete";
    case PlanKind::kForeach: return "Foreach";
    case PlanKind::kMultiwayJoin: return "MultiwayJoin";
    case PlanKind::kEdgeTypeCount: return "EdgeTypeCount";
    case PlanKind::kVectorSearch: return "VectorSearch";
    case PlanKind::kCallProcedure: return "CallProcedure";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "NodeScan";
}

bool expands_into(const Expand& op) {
  // `optional` is not tested here, so an optional step can qualify too; operator_name then reports
  // OptionalExpandInto.
  return op.target_bound && !op.range && op.shortest == ShortestMode::kNone && !op.path_variable &&
         op.target_labels.empty() && op.target_properties.empty();
}

bool searches_shortest(const Expand& op) { return op.shortest != ShortestMode::kNone; }

namespace {

// Whether `e` is `var`'s identity as a join key (`var._id`).
bool identity_of(const Expr& e, const std::string& var) {
  const auto* property = e.as<PropertyExpr>();
  if (property == nullptr || property->key.text != "_id") return false;
  // The base must be the bare variable: with var "n", `n._id` matches, while `n.a._id` does not
  // because its base is itself a property access.
  const auto* variable = property->base->as<VariableExpr>();
  return variable != nullptr && variable->name.text == var;
}

}  // namespace

const Expand* semi_join_partner_step(const HashSemiJoin& join) {
  // One key and no residual mean that the node's identity alone decides whether a probe row has a
  // partner.
  if (join.residual || join.keys.size() != 1) return nullptr;
  const auto* step = join.right->as<Expand>();
  if (step == nullptr || step->optional || step->range || step->target_bound || step->path_variable ||
      searches_shortest(*step) || !step->rel_properties.empty() || !step->target_properties.empty()) {
    return nullptr;
  }
  const auto* scan = step->input->as<NodeScan>();
  // The scan must bind the very variable the step starts from; otherwise the key tested below
  // would not name the step's source.
  if (scan == nullptr || scan->variable != step->source || !scan->label || !scan->predicates.empty()) return nullptr;
  const JoinKey& key = join.keys.front();
  // The build key is read on right rows and the probe key on left rows, so both sides must use the
  // same variable name for this to match.
  if (!identity_of(key.build, scan->variable) || !identity_of(key.probe, scan->variable)) return nullptr;
  return step;
}

std::string_view operator_name(const LogicalPlan& plan) {
  if (const auto* p = plan.as<Expand>()) {
    if (searches_shortest(*p)) {
      if (p->shortest == ShortestMode::kAllShortest) return p->optional ? "OptionalAllShortestPaths" : "AllShortestPaths";
      return p->optional ? "OptionalShortestPath" : "ShortestPath";
    }
    if (expands_into(*p)) return p->optional ? "OptionalExpandInto" : "ExpandInto";
    if (p->optional) return "OptionalExpand";
  }
  if (const auto* p = plan.as<Project>(); p && p->distinct) return "ProjectDistinct";
  if (const auto* p = plan.as<Union>(); p && p->all) return "UnionAll";
  if (const auto* p = plan.as<HashSemiJoin>(); p && p->anti) return "AntiHashSemiJoin";
  if (const auto* p = plan.as<SemiApply>(); p && p->anti) return "AntiSemiApply";
  if (const auto* p = plan.as<Delete>(); p && p->detach) return "DetachDelete";
  return plan_kind_name(plan.kind());
}

namespace {

// Calls f(PlanBox&) on each child link that still holds a plan.
template <class F>
void for_each_child_box(PlanNode& node, F&& f) {
  std::visit(
      [&](auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        // Links are found by field name, so a payload with none of these fields, such as NodeScan,
        // gets no call. A new payload whose child link has another name needs its own line here,
        // as Foreach has for `body`.
        if constexpr (requires { payload.input; }) f(payload.input);
        if constexpr (requires { payload.subplan; }) f(payload.subplan);
        if constexpr (std::is_same_v<T, Foreach>) f(payload.body);
        if constexpr (requires { payload.left; payload.right; }) {
          f(payload.left);
          f(payload.right);
        }
      },
      node);
}

}  // namespace

LogicalPlan::~LogicalPlan() {
  std::vector<LogicalPlan> pending;
  auto take = [&](PlanBox& child) {
    // A link may already have been emptied by an earlier move, so it is checked before its node is
    // read.
    if (child.get() == nullptr) return;
    bool has_children = false;
    for_each_child_box(child->node, [&](PlanBox& grandchild) {
      has_children = has_children || grandchild.get() != nullptr;
    });
    // Only a child with children of its own is moved out; a leaf stays and is freed with its
    // parent. For Filter over Expand over NodeScan, dropping the Filter queues the Expand, and the
    // NodeScan goes with it.
    if (has_children) pending.push_back(std::move(*child));
  };
  for_each_child_box(node, take);
  while (!pending.empty()) {
    LogicalPlan current = std::move(pending.back());
    pending.pop_back();
    for_each_child_box(current.node, take);
    // `current` now holds only leaves or moved-from links: freeing it is shallow.
  }
}

size_t plan_depth(const LogicalPlan& plan) {
  size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, size_t>> stack{{&plan, 1}};
  while (!stack.empty()) {
    // Copied rather than bound by reference, because pop_back destroys the entry.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const LogicalPlan* child : node->children()) stack.emplace_back(child, depth + 1);
  }
  return deepest;
}

size_t plan_stack_bytes(const LogicalPlan& plan) {
  auto level = [](const LogicalPlan& node) {
    const PlanKind kind = node.kind();
    // Holds only while the write kinds stay contiguous from kCreate to kForeach in PlanKind.
    const bool write = kind >= PlanKind::kCreate && kind <= PlanKind::kForeach;
    return write ? kWritePlanLevelStackBytes : kPlanLevelStackBytes;
  };
  size_t most = 0;
  std::vector<std::pair<const LogicalPlan*, size_t>> stack{{&plan, level(plan)}};
  while (!stack.empty()) {
    const auto [node, bytes] = stack.back();
    stack.pop_back();
    most = std::max(most, bytes);
    // Each entry carries the sum along its own path, so siblings do not add up: a CrossProduct of
    // two NodeScans costs two levels, not three.
    for (const LogicalPlan* child : node->children()) stack.emplace_back(child, bytes + level(*child));
  }
  return most;
}

LogicalPlan clone_plan(const LogicalPlan& plan) { return LogicalPlan(plan); }

bool is_write_plan(const LogicalPlan& plan) {
  const PlanKind kind = plan.kind();
  if (kind >= PlanKind::kCreate && kind <= PlanKind::kForeach) return true;
  // Subplans and bodies count as well, so a write nested below a read operator makes the whole
  // plan a write plan.
  for (const LogicalPlan* child : plan.children()) {
    if (is_write_plan(*child)) return true;
  }
  return false;
}

}  // namespace velkor::query::plan
