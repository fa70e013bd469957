// lower_pattern: one path pattern onto the plan so far. The start node is
// looked up by id, scanned (joined to the plan so far) or, when bound, taken
// from the rows; each step becomes an Expand; node property maps and extra
// labels become Filters right above the operator that binds their node.

#include <algorithm>

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

constexpr const char* kIdKey = "_id";

LogicalPlan add_filter(LogicalPlan plan, Expr predicate) {
  return LogicalPlan(Filter{PlanBox(std::move(plan)), std::move(predicate)});
}

LogicalPlan add_property_filters(LogicalPlan plan, const std::string& name,
                                 const PatternProperties& properties, bool skip_id) {
  for (const MapEntry& entry : properties.entries) {
    if (skip_id && entry.key.text == kIdKey) continue;
    plan = add_filter(std::move(plan), property_equals(name, entry.key.text, *entry.value,
                                                       entry.value->span));
  }
  return plan;
}

// Extra labels: each conjunct after the first, or the one disjunction.
LogicalPlan add_label_filters(LogicalPlan plan, const std::string& name, const LabelExpr& labels,
                              Span span) {
  if (labels.labels.size() < 2) return plan;
  if (labels.any) return add_filter(std::move(plan), lower_label_disjunction(name, labels.labels, span));
  for (size_t i = 1; i < labels.labels.size(); ++i) {
    plan = add_filter(std::move(plan), label_test(name, labels.labels[i].text, span));
  }
  return plan;
}

// Every label of a node that an earlier clause bound: none of them was
// tested by a scan.
LogicalPlan add_bound_label_filters(LogicalPlan plan, const std::string& name, const LabelExpr& labels,
                                    Span span) {
  if (labels.labels.empty()) return plan;
  if (labels.any) return add_filter(std::move(plan), lower_label_disjunction(name, labels.labels, span));
  for (const Ident& label : labels.labels) plan = add_filter(std::move(plan), label_test(name, label.text, span));
  return plan;
}

// A name whose kind only the rows show (an UNWIND or list element, say),
// matched again as a `kind` ("node" or "relationship"): each row must hold
// one (null matches nothing; any other value is a type error).
LogicalPlan add_bound_reference_check(LogicalPlan plan, const std::string& name, const char* kind,
                                      bool optional, Span span) {
  std::vector<Expr> args;
  args.push_back(variable_expr(name, span));
  args.push_back(string_literal(name, span));
  args.push_back(string_literal(kind, span));
  Literal flag;
  flag.kind = LiteralKind::kBool;
  flag.boolean = optional;
  args.push_back(finish_expr(Expr{LiteralExpr{std::move(flag)}, span}));
  return add_filter(std::move(plan), call_expr("__bound_reference", std::move(args), span));
}

core::Err<LowerError> spread_fail(const PatternProperties& properties) {
  return lower_fail(LowerErrorKind::kUnsupportedFeature, std::string(kParamsSpreadMessage),
                    properties.span);
}

std::vector<PropertyEquality> equalities(const PatternProperties& properties) {
  std::vector<PropertyEquality> out;
  for (const MapEntry& entry : properties.entries) {
    out.push_back(PropertyEquality{entry.key.text, *entry.value});
  }
  return out;
}

// `expanded`: an expansion from the node follows, which itself tests that
// the node is one.
Lowered<LogicalPlan> lower_start(const NodePattern& node, PlanSoFar plan, BindingScope& scope,
                                 std::string& name, bool optional, bool expanded) {
  if (node.variable && scope.contains(node.variable->text)) {
    // A bound node is taken from the rows, and still has to carry every
    // label and property the pattern writes for it.
    name = node.variable->text;
    VELKOR_TRY(check_node_reference(scope, name, node.variable->span));
    if (node.properties.kind == PatternProperties::Kind::kParameter) return spread_fail(node.properties);
    LogicalPlan bound = plan ? std::move(*plan) : LogicalPlan(Argument{{name}});
    // The row must hold a node. An expansion from it tests that itself, and
    // drops a null; label and property tests drop a null but would take a
    // relationship or a map, so a name of unknown kind is tested before them.
    // A null with nothing else reading it matches nothing.
    const bool plain = node.labels.labels.empty() && node.properties.entries.empty();
    const bool checked = scope.kind_of(name) == BindingKind::kUnknown ? !expanded || !plain
                                                                       : !optional && !expanded && plain;
    if (checked) {
      bound = add_bound_reference_check(std::move(bound), name, "node", optional, node.variable->span);
    }
    bound = add_property_filters(std::move(bound), name, node.properties, false);
    return add_bound_label_filters(std::move(bound), name, node.labels, node.span);
  }
  name = node.variable ? node.variable->text : scope.fresh_anon_name();
  scope.add(name, BindingKind::kNode);
  std::optional<std::string> label;
  if (!node.labels.any && !node.labels.labels.empty()) label = node.labels.labels.front().text;
  if (node.properties.kind == PatternProperties::Kind::kParameter) {
    return spread_fail(node.properties);
  }
  const MapEntry* id_entry = nullptr;
  for (const MapEntry& entry : node.properties.entries) {
    if (entry.key.text == kIdKey) {
      id_entry = &entry;
      break;
    }
  }
  LogicalPlan result;
  if (id_entry != nullptr) {
    if (!label) {
      return lower_fail(LowerErrorKind::kUnsupportedFeature,
                        "_id-lookup requires an explicit label (e.g. `MATCH (n:Label {_id: $x})`)",
                        node.span);
    }
    result = LogicalPlan(
        NodeById{PlanBox(take_or_empty(std::move(plan))), *id_entry->value, label, name});
    result = add_property_filters(std::move(result), name, node.properties, true);
  } else {
    result = join_plans(std::move(plan), LogicalPlan(NodeScan{name, label, {}, std::nullopt}));
    result = add_property_filters(std::move(result), name, node.properties, false);
  }
  return add_label_filters(std::move(result), name, node.labels, node.span);
}

HopRange hop_range(const LengthRange& range) {
  HopRange out;
  if (range.lower.kind == RangeBound::Kind::kParameter) {
    out.min_parameter = range.lower.name;
  } else {
    out.min = range.lower.value;
  }
  if (range.upper.kind == RangeBound::Kind::kParameter) {
    out.max_parameter = range.upper.name;
  } else {
    out.max = range.upper.value;
  }
  return out;
}

Direction direction_of(RelDirection direction) {
  switch (direction) {
    case RelDirection::kOutgoing: return Direction::kOutgoing;
    case RelDirection::kIncoming: return Direction::kIncoming;
    case RelDirection::kUndirected: return Direction::kBoth;
  }
  return Direction::kBoth;
}

Expr unary_not(Expr operand, Span span) {
  return finish_expr(Expr{UnaryExpr{UnaryOp::kNot, Box<Expr>(std::move(operand))}, span});
}

std::vector<std::string> type_names(const RelationshipPattern& rel) {
  std::vector<std::string> out;
  for (const Ident& type : rel.types) out.push_back(type.text);
  return out;
}

bool types_meet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return true;
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::find(b.begin(), b.end(), x) != b.end();
  });
}

// What a step that another step of its clause could share a relationship
// with binds (its relationship, or the walk of a range, named here), and
// the test that none of it was bound by an earlier step: a Filter over
// `expanded`, or `expanded` alone when no earlier step could share.
LogicalPlan add_uniqueness_filter(LogicalPlan expanded, const RelationshipPattern& rel,
                                  BindingScope& scope, ClauseRelationships& clause) {
  auto* expand = expanded.as<Expand>();
  std::string bound;
  if (rel.range) {
    if (!expand->path_variable) expand->path_variable = scope.next_path_anon_name();
    bound = *expand->path_variable;
  } else {
    bound = rel.variable->text;
  }
  ClauseRelationship own{bound, type_names(rel)};
  std::vector<Expr> args;
  args.push_back(variable_expr(bound, rel.span));
  for (const ClauseRelationship& earlier : clause.bound) {
    if (types_meet(earlier.types, own.types)) args.push_back(variable_expr(earlier.variable, rel.span));
  }
  clause.bound.push_back(std::move(own));
  if (args.size() == 1) return expanded;
  return add_filter(std::move(expanded), call_expr("__distinct_relationships", std::move(args), rel.span));
}

Lowered<LogicalPlan> lower_chain(const PatternChain& chain, PlanSoFar plan, bool optional,
                                 ShortestMode mode, BindingScope& scope, ClauseRelationships& clause,
                                 bool searched) {
  std::string left;
  VELKOR_ASSIGN_OR_RETURN(LogicalPlan result, lower_start(chain.start, std::move(plan), scope, left, optional,
                                                                searched || !chain.steps.empty()));
  for (const PatternStep& step : chain.steps) {
    const RelationshipPattern& rel = step.relationship;
    const NodePattern& node = step.node;
    Expand expand;
    expand.source = left;
    if (!rel.types.empty()) {
      // A type written twice (:T|T) is one alternative: a relationship
      // matches once, whichever alternatives name its type.
      expand.types.emplace();
      for (const Ident& type : rel.types) {
        if (std::find(expand.types->begin(), expand.types->end(), type.text) == expand.types->end()) {
          expand.types->push_back(type.text);
        }
      }
    }
    // A relationship an earlier clause bound is matched again: the step
    // binds a fresh name that must be that relationship. A name bound to
    // anything else (a node, a path, a number) names no relationship.
    std::optional<std::string> rebound;
    if (rel.variable) {
      const std::string& name = rel.variable->text;
      const BindingKind own = rel.range ? BindingKind::kRelationships : BindingKind::kRelationship;
      const BindingKind bound = scope.kind_of(name);
      if (scope.contains(name) && bound != BindingKind::kUnknown && bound != own) {
        return bound_as_other_kind(name, bound, own, rel.span);
      }
      if (scope.contains(name) && !rel.range && !clause.named.contains(name)) {
        rebound = name;
        if (bound == BindingKind::kUnknown) {
          result = add_bound_reference_check(std::move(result), name, "relationship", optional, rel.span);
        }
        expand.rel_variable = scope.fresh_anon_name();
        scope.add(*expand.rel_variable, BindingKind::kRelationship);
      } else {
        if (scope.add(name, own)) return already_in_scope(name, rel.span);
        expand.rel_variable = name;
      }
      clause.named.insert(name);
    }
    // A relationship's property map restricts every relationship it matches.
    if (rel.properties.kind == PatternProperties::Kind::kParameter) {
      return spread_fail(rel.properties);
    }
    expand.rel_properties = equalities(rel.properties);
    expand.target = node.variable ? node.variable->text : scope.fresh_anon_name();
    if (node.variable && scope.contains(expand.target)) {
      VELKOR_TRY(check_node_reference(scope, expand.target, node.variable->span));
    }
    expand.target_bound = scope.add(expand.target, BindingKind::kNode);
    if (node.labels.any && node.labels.labels.size() >= 2) {
      if (optional) {
        return lower_fail(LowerErrorKind::kUnsupportedFeature,
                          "a `|` label disjunction on the target of an OPTIONAL MATCH is not "
                          "supported yet",
                          node.span);
      }
    } else {
      for (const Ident& label : node.labels.labels) expand.target_labels.push_back(label.text);
    }
    expand.direction = direction_of(rel.direction);
    if (rel.range) expand.range = hop_range(*rel.range);
    expand.optional = optional;
    expand.shortest = mode;
    if (optional) {
      // Tested inside the expansion, so that a row without a match still
      // passes with nulls.
      if (node.properties.kind == PatternProperties::Kind::kParameter) {
        return spread_fail(node.properties);
      }
      expand.target_properties = equalities(node.properties);
    }
    const std::string target = expand.target;
    expand.input = PlanBox(std::move(result));
    if (rebound) {
      std::vector<Expr> both;
      both.push_back(variable_expr(*expand.rel_variable, rel.span));
      both.push_back(variable_expr(*rebound, rel.span));
      result = LogicalPlan(std::move(expand));
      result = add_filter(std::move(result),
                          unary_not(call_expr("__distinct_relationships", std::move(both), rel.span), rel.span));
    } else {
      result = LogicalPlan(std::move(expand));
    }
    if (mode == ShortestMode::kNone && clause.shared.contains(&rel)) {
      result = add_uniqueness_filter(std::move(result), rel, scope, clause);
    }
    if (!optional) {
      if (node.properties.kind == PatternProperties::Kind::kParameter) {
        return spread_fail(node.properties);
      }
      result = add_property_filters(std::move(result), target, node.properties, false);
      if (node.labels.any) result = add_label_filters(std::move(result), target, node.labels, node.span);
    }
    left = target;
  }
  return result;
}

}  // namespace

Lowered<LogicalPlan> lower_pattern(const PatternChain& chain, PlanSoFar plan, bool optional,
                                   ShortestMode mode, BindingScope& scope,
                                   ClauseRelationships* clause, bool searched) {
  if (clause != nullptr || mode != ShortestMode::kNone) {
    ClauseRelationships none;
    return lower_chain(chain, std::move(plan), optional, mode, scope, clause ? *clause : none, searched);
  }
  // A pattern on its own is a clause of its own.
  PatternChain named = chain;
  ClauseRelationships own;
  name_shared_relationships({&named}, scope, own);
  return lower_chain(named, std::move(plan), optional, mode, scope, own, searched);
}

}  // namespace velkor::query::plan
