// Which end a pattern chain is walked from. A chain is lowered from its
// written start: scanned, then expanded step by step. When the far end is
// the one a lookup finds (bound by an earlier clause or an earlier part of
// the clause, or a property equality that may become a seek), walking from the
// start would scan the whole label and expand every node of it only to
// keep the few rows that reach that end. Such a chain is walked from the
// other end instead: the same relationships, each direction turned, so the
// rows are the same (MATCH promises no order).

#include "query/plan/internal/lowering.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::plan {
namespace {

constexpr const char* kIdKey = "_id";

bool reads_no_variable(const Expr& value) {
  return value.as<LiteralExpr>() != nullptr || value.as<ParameterExpr>() != nullptr;
}

// `name.key = value` or `name.key IN value` with a value that reads no row.
bool is_property_lookup(const Expr& conjunct, const std::string& name) {
  auto on_name = [&](const Expr& side) {
    const auto* property = side.as<PropertyExpr>();
    if (property == nullptr) return false;
    const auto* variable = property->base->as<VariableExpr>();
    return variable != nullptr && variable->name.text == name;
  };
  if (const auto* binary = conjunct.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kEq) {
    return (on_name(*binary->left) && reads_no_variable(*binary->right)) ||
           (on_name(*binary->right) && reads_no_variable(*binary->left));
  }
  if (const auto* in = conjunct.as<InExpr>()) {
    return on_name(*in->element) && reads_no_variable(*in->list);
  }
  return false;
}

bool where_looks_up(const Expr& predicate, const std::string& name) {
  if (const auto* binary = predicate.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kAnd) {
    return where_looks_up(*binary->left, name) || where_looks_up(*binary->right, name);
  }
  return is_property_lookup(predicate, name);
}

bool mentions(const Expr& expr, const std::string& name) {
  NameSet names;
  expression_variables(expr, names);
  return names.contains(name);
}

// Whether the pattern or the clause's WHERE tests the node at all.
bool is_filtered(const NodePattern& node, const std::optional<Expr>& predicate) {
  if (!node.properties.entries.empty() || node.labels.labels.size() > 1) return true;
  return node.variable && predicate && mentions(*predicate, node.variable->text);
}

bool has_id_entry(const NodePattern& node) {
  for (const MapEntry& entry : node.properties.entries) {
    if (entry.key.text == kIdKey) return true;
  }
  return false;
}

// How directly a node of the pattern can be found without a scan: 2 when
// it is already bound, 1 for a property equality of its own under a label
// (in the pattern or the clause's WHERE; only a labelled node is sought),
// 0 otherwise.
int findability(const NodePattern& node, const std::optional<Expr>& predicate, const NameSet& bound) {
  if (node.variable && bound.contains(node.variable->text)) return 2;
  if (node.labels.any || node.labels.labels.empty()) return 0;
  if (!node.properties.entries.empty()) return 1;
  if (node.variable && predicate && where_looks_up(*predicate, node.variable->text)) return 1;
  return 0;
}

RelDirection turned(RelDirection direction) {
  switch (direction) {
    case RelDirection::kOutgoing: return RelDirection::kIncoming;
    case RelDirection::kIncoming: return RelDirection::kOutgoing;
    case RelDirection::kUndirected: return RelDirection::kUndirected;
  }
  return direction;
}

PatternChain reversed(const PatternChain& chain) {
  PatternChain out;
  out.span = chain.span;
  out.expr_height = chain.expr_height;
  out.start = chain.steps.back().node;
  for (size_t i = chain.steps.size(); i-- > 0;) {
    PatternStep step;
    step.relationship = chain.steps[i].relationship;
    step.relationship.direction = turned(step.relationship.direction);
    step.node = i == 0 ? chain.start : chain.steps[i - 1].node;
    out.steps.push_back(std::move(step));
  }
  return out;
}

// Property maps whose values read no row: a value that reads another node
// of the chain (`(a)-->(b {x: a.x})`) needs that node bound first.
bool maps_are_constant(const PatternProperties& properties) {
  if (properties.kind == PatternProperties::Kind::kParameter) return false;
  for (const MapEntry& entry : properties.entries) {
    if (!reads_no_variable(*entry.value)) return false;
  }
  return true;
}

// Only a chain whose rows do not depend on its written order: no path
// variable, and no walk (a named walk lists its relationships in order).
// An `_id` entry is looked up only at a chain's start, so a chain with one
// at either end keeps its order.
bool may_turn(const PathPattern& part) {
  if (part.kind != ShortestKind::kPlain || part.variable || part.chain.steps.empty()) return false;
  if (has_id_entry(part.chain.start) || has_id_entry(part.chain.steps.back().node)) return false;
  if (!maps_are_constant(part.chain.start.properties)) return false;
  for (const PatternStep& step : part.chain.steps) {
    if (!maps_are_constant(step.relationship.properties) || !maps_are_constant(step.node.properties)) {
      return false;
    }
  }
  for (const PatternStep& step : part.chain.steps) {
    if (step.relationship.range) return false;
  }
  return true;
}

}  // namespace

void orient_chains(std::vector<PathPattern>& parts, const std::optional<Expr>& predicate,
                   const BindingScope& scope) {
  NameSet bound = scope.names;
  for (PathPattern& part : parts) {
    if (may_turn(part)) {
      // A start that is filtered at all keeps its place unless the end is
      // bound: without statistics, which filter keeps fewer rows is unknown.
      int start = findability(part.chain.start, predicate, bound);
      if (start == 0 && is_filtered(part.chain.start, predicate)) start = 1;
      const int end = findability(part.chain.steps.back().node, predicate, bound);
      if (end > start) part.chain = reversed(part.chain);
    }
    // What this part binds is bound for the parts after it.
    chain_variables(part.chain, bound);
  }
}

}  // namespace velkor::query::plan
