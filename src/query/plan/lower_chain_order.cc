// Which end a pattern chain is walked from. A chain is lowered from its
// written start: scanned, then expanded step by step. When the far end is
// the one a lookup finds (bound by an earlier clause or an earlier part of
// the clause, or an id or property equality that may become a seek, its
// value read from a parameter or from names bound before), walking from the
// start would scan the whole label and expand every node of it only to
// keep the few rows that reach that end. Such a chain is walked from the
// other end instead: the same relationships, each direction turned, so the
// rows are the same (MATCH promises no order). With statistics the start
// is chosen by estimate (lower_chain_start.cc); events
// "plan::chain_start.turned" and "plan::chain_start.split" count the
// chains it walks from their far end or splits at a node between.

#include <cctype>
#include <set>

#include "core/profile.h"
#include "query/plan/internal/lowering.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::plan {
namespace {

constexpr const char* kIdKey = "_id";

bool reads_no_variable(const Expr& value) {
  return value.as<LiteralExpr>() != nullptr || value.as<ParameterExpr>() != nullptr;
}

// A value a seek can take: one that reads no row, or only names bound
// before the chain (an UNWIND's element, an earlier MATCH's node).
bool reads_only(const Expr& value, const NameSet& bound) {
  if (reads_no_variable(value)) return true;
  NameSet names;
  expression_variables(value, names);
  for (const std::string& name : names) {
    if (!bound.contains(name)) return false;
  }
  return true;
}

bool is_variable(const Expr& side, const std::string& name) {
  const auto* variable = side.as<VariableExpr>();
  return variable != nullptr && variable->name.text == name;
}

// `id(name)` / `elementId(name)`, or (`property`) `name.key`.
bool tests_name(const Expr& side, const std::string& name, bool property) {
  if (const auto* access = side.as<PropertyExpr>()) return property && is_variable(*access->base, name);
  const auto* call = side.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1) return false;
  std::string function = call->name.front().text;
  for (char& c : function) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (function == "id" || function == "elementid") && is_variable(call->args.front(), name);
}

// `id(name) = value` or `id(name) IN value` (with `property`, also
// `name.key = value` and `name.key IN value`) with a value a seek can take.
bool is_lookup(const Expr& conjunct, const std::string& name, bool property, const NameSet& bound) {
  if (const auto* binary = conjunct.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kEq) {
    return (tests_name(*binary->left, name, property) && reads_only(*binary->right, bound)) ||
           (tests_name(*binary->right, name, property) && reads_only(*binary->left, bound));
  }
  if (const auto* in = conjunct.as<InExpr>()) {
    return tests_name(*in->element, name, property) && reads_only(*in->list, bound);
  }
  return false;
}

bool where_looks_up(const Expr& predicate, const std::string& name, bool property, const NameSet& bound) {
  if (const auto* binary = predicate.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kAnd) {
    return where_looks_up(*binary->left, name, property, bound) ||
           where_looks_up(*binary->right, name, property, bound);
  }
  return is_lookup(predicate, name, property, bound);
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

// How directly a node of the pattern can be found without a scan: 3 when
// it is already bound, 2 for an id test of its own in the clause's WHERE,
// 1 for a property equality of its own under a label (in the pattern or
// the WHERE; only a labelled node is sought by property), 0 otherwise.
int findability(const NodePattern& node, const std::optional<Expr>& predicate, const NameSet& bound) {
  if (node.variable && bound.contains(node.variable->text)) return 3;
  const bool labelled = !node.labels.any && !node.labels.labels.empty();
  const bool tested = node.variable && predicate;
  if (tested && where_looks_up(*predicate, node.variable->text, false, bound)) return 2;
  if (labelled && !node.properties.entries.empty()) return 1;
  return tested && labelled && where_looks_up(*predicate, node.variable->text, true, bound) ? 1 : 0;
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

// Whether a node variable comes twice in the chain (a cycle): walked from
// another node, its closing step would bind the node afresh and test it,
// where the written walk closes it by a link test.
bool closes_on_itself(const PatternChain& chain) {
  std::set<std::string> seen;
  if (chain.start.variable) seen.insert(chain.start.variable->text);
  for (const PatternStep& step : chain.steps) {
    if (step.node.variable && !seen.insert(step.node.variable->text).second) return true;
  }
  return false;
}

// The chain split at its node `at` (named, between the ends) into two
// parts walked from there: back to the start, then on to the end from the
// node the first part bound. The relationships are the same, so are the
// rows; the clause keeps its relationships apart across parts as within
// one.
std::pair<PathPattern, PathPattern> split_at(const PathPattern& part, size_t at) {
  const PatternChain& chain = part.chain;
  PathPattern back = part;
  back.chain.steps.clear();
  back.chain.start = chain.steps[at - 1].node;
  for (size_t i = at; i-- > 0;) {
    PatternStep step;
    step.relationship = chain.steps[i].relationship;
    step.relationship.direction = turned(step.relationship.direction);
    step.node = i == 0 ? chain.start : chain.steps[i - 1].node;
    back.chain.steps.push_back(std::move(step));
  }
  PathPattern on = part;
  on.chain.steps.assign(chain.steps.begin() + static_cast<std::ptrdiff_t>(at), chain.steps.end());
  // Bound by the first part, which tested its labels and properties.
  on.chain.start = NodePattern{};
  on.chain.start.variable = chain.steps[at - 1].node.variable;
  on.chain.start.span = chain.steps[at - 1].node.span;
  return {std::move(back), std::move(on)};
}

}  // namespace

void orient_chains(std::vector<PathPattern>& parts, const std::optional<Expr>& predicate,
                   const BindingScope& scope) {
  NameSet bound = scope.names;
  std::vector<PathPattern> oriented;
  oriented.reserve(parts.size());
  for (PathPattern& part : parts) {
    std::optional<size_t> start_at;
    if (may_turn(part) && scope.statistics != nullptr && !closes_on_itself(part.chain)) {
      start_at = estimated_start(part.chain, predicate, bound, *scope.statistics);
    }
    if (start_at) {
      if (*start_at == part.chain.steps.size()) {
        core::profile::record("plan::chain_start.turned", 0);
        part.chain = reversed(part.chain);
      } else if (*start_at > 0) {
        core::profile::record("plan::chain_start.split", 0);
        auto [back, on] = split_at(part, *start_at);
        chain_variables(back.chain, bound);
        oriented.push_back(std::move(back));
        part = std::move(on);
      }
    } else if (may_turn(part)) {
      // A start that is filtered at all keeps its place unless the end is
      // bound or found by its id: without statistics, which other filter
      // keeps fewer rows is unknown.
      int start = findability(part.chain.start, predicate, bound);
      if (start == 0 && is_filtered(part.chain.start, predicate)) start = 1;
      const int end = findability(part.chain.steps.back().node, predicate, bound);
      if (end > start) part.chain = reversed(part.chain);
    }
    // What this part binds is bound for the parts after it.
    chain_variables(part.chain, bound);
    oriented.push_back(std::move(part));
  }
  parts = std::move(oriented);
}

}  // namespace velkor::query::plan
