// The write clauses: CREATE, MERGE, SET, REMOVE, DELETE and FOREACH each put
// one write operator over the plan so far. CREATE and MERGE add the names of
// the nodes and relationships they introduce to the scope; a node already
// bound is referenced by name and gets no element.

#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

// Turns a write clause into one logical operator whose input is the plan built so far.
// lower_write_clause is the entry, lower_one picks the method by clause kind, and lower_foreach
// calls lower_one again for the clauses of its body, which is how nesting works. CREATE and MERGE
// share one pattern walk, which appends elements to a list and new names to the BindingScope
// passed through all these methods. SET, REMOVE, DELETE and the FOREACH list check their names
// against that scope. The first error is returned and no operator is built.
PropertySpec lower_property_spec(const PatternProperties& properties) {
  PropertySpec spec;
  switch (properties.kind) {
    case PatternProperties::Kind::kMap:
      for (const MapEntry& entry : properties.entries) {
        spec.entries.push_back(PropertyEquality{entry.key.text, *entry.value});
      }
      break;
    case PatternProperties::Kind::kParameter:
      // The parameter stands for the whole property map, as in `(a:L $props)`, so it fills spread
      // and leaves entries empty.
      spec.spread = finish_expr(Expr{ParameterExpr{properties.parameter}, properties.span});
      break;
    case PatternProperties::Kind::kNone:
      break;
  }
  return spec;
}

// Returns the name by which relationships refer to the node, and appends an element only for a new
// one. In `MATCH (a:L) CREATE (a)-[:R]->(:M)` the first node comes back as `a` with no element,
// while the second is named `__anon0` and appended.
Lowered<std::string> node_to_create_element(const NodePattern& node,
                                            std::vector<CreateElement>& elements,
                                            BindingScope& scope) {
  if (node.variable && scope.contains(node.variable->text)) {
    VELKOR_TRY(check_node_reference(scope, node.variable->text, node.variable->span));
    return node.variable->text;
  }
  const std::string name = node.variable ? node.variable->text : scope.fresh_anon_name();
  // Binding the name at once lets a later mention in the same pattern refer to this node: in
  // `(a:L)-[:R]->(a)` the second `a` takes the early return above.
  scope.add(name, BindingKind::kNode);
  // Only a new node needs a label, which is why the test comes after the return for bound names.
  // MERGE passes through here too and gets the same message.
  if (node.labels.labels.empty()) {
    return lower_fail(LowerErrorKind::kInvalidPattern, "CREATE node must carry at least one label",
                      node.span);
  }
  CreateNode element;
  element.variable = name;
  for (const Ident& label : node.labels.labels) element.labels.push_back(label.text);
  element.properties = lower_property_spec(node.properties);
  elements.push_back(std::move(element));
  return name;
}

// Walks the chain from left to right and puts both end nodes ahead of the relationship that joins
// them: `(a:L)-[:R]->(b:M)` gives a, b, then the relationship. After an error the list and the
// scope keep what was added before it. The bool only signals success.
Lowered<bool> pattern_to_create_elements(const PathPattern& path,
                                         std::vector<CreateElement>& elements,
                                         BindingScope& scope) {
  VELKOR_ASSIGN_OR_RETURN(std::string left,
                          node_to_create_element(path.chain.start, elements, scope));
  for (const PatternStep& step : path.chain.steps) {
    VELKOR_ASSIGN_OR_RETURN(std::string right, node_to_create_element(step.node, elements, scope));
    const RelationshipPattern& rel = step.relationship;
    // add tells whether the name was already bound. Unlike a node, a bound relationship cannot be
    // mentioned again in a write pattern.
    if (rel.variable && scope.add(rel.variable->text, BindingKind::kRelationship)) {
      return already_in_scope(rel.variable->text, rel.variable->span);
    }
    // `-->` has no type and `[:R|S]` has two; both are refused, since edge_type holds a single
    // name. It also guarantees that front() below has an element.
    if (rel.types.size() != 1) {
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "CREATE relationship must have exactly one type", rel.span);
    }
    // Undirected must be ruled out before the direction is set below, where anything but outgoing
    // becomes incoming.
    if (rel.direction == RelDirection::kUndirected) {
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "CREATE relationship must be directed (use `->` or `<-`)", rel.span);
    }
    if (rel.range) {
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "CREATE does not accept variable-length patterns", rel.span);
    }
    CreateRelationship element;
    // A relationship without a variable gets no generated name, unlike a node, because no other
    // element has to refer to it.
    if (rel.variable) element.variable = rel.variable->text;
    element.edge_type = rel.types.front().text;
    // left and right follow the written order and direction alone tells where the relationship
    // starts: `(b)<-[s:S]-(c)` keeps b on the left, c on the right, and is incoming.
    element.left = left;
    element.right = right;
    element.direction =
        rel.direction == RelDirection::kOutgoing ? Direction::kOutgoing : Direction::kIncoming;
    element.properties = lower_property_spec(rel.properties);
    elements.push_back(std::move(element));
    // The right node of this step is the left node of the next; its name was copied into the
    // element, so it can be moved.
    left = std::move(right);
  }
  return true;
}

// Checks only that the name is bound, not what kind of thing it is bound to.
Lowered<bool> require_bound(const Ident& variable, const BindingScope& scope) {
  if (!scope.contains(variable.text)) return not_in_scope(variable.text, variable.span);
  return true;
}

std::vector<std::string> label_names(const std::vector<Ident>& labels) {
  std::vector<std::string> out;
  for (const Ident& label : labels) out.push_back(label.text);
  return out;
}

// Serves SET and both action lists of MERGE. query::SetItem is the parsed form, plain SetItem the
// plan's. The target is checked before the value, so if both are unbound the error names the
// target.
Lowered<SetItem> lower_set_item(const query::SetItem& item, const BindingScope& scope) {
  if (const auto* p = std::get_if<SetPropertyItem>(&item)) {
    VELKOR_TRY(require_bound(p->variable, scope));
    VELKOR_TRY(check_expr_bound(p->value, scope));
    return SetItem(SetProperty{p->variable.text, p->key.text, p->value});
  }
  if (const auto* p = std::get_if<SetAssignItem>(&item)) {
    VELKOR_TRY(require_bound(p->variable, scope));
    VELKOR_TRY(check_expr_bound(p->value, scope));
    return SetItem(ReplaceProperties{p->variable.text, p->value});
  }
  if (const auto* p = std::get_if<SetMergeMapItem>(&item)) {
    VELKOR_TRY(require_bound(p->variable, scope));
    VELKOR_TRY(check_expr_bound(p->value, scope));
    return SetItem(MergeProperties{p->variable.text, p->value});
  }
  // Labels are what remains after the branches above; a new kind of item needs its own branch, or
  // std::get throws here.
  const auto& p = std::get<SetLabelsItem>(item);
  VELKOR_TRY(require_bound(p.variable, scope));
  return SetItem(SetLabels{p.variable.text, label_names(p.labels)});
}

// The patterns of a clause share one element list and one scope, so a later pattern can use the
// nodes of an earlier one. `CREATE (:A), (:B)` becomes a single Create with two elements.
Lowered<LogicalPlan> lower_create(const CreateClause& clause, LogicalPlan plan,
                                  BindingScope& scope) {
  Create create;
  for (const PathPattern& path : clause.patterns) {
    if (path.variable) {
      return lower_fail(LowerErrorKind::kUnsupportedFeature,
                        "path bindings inside CREATE are not yet supported", path.span);
    }
    VELKOR_TRY(pattern_to_create_elements(path, create.elements, scope));
  }
  create.input = PlanBox(std::move(plan));
  return LogicalPlan(std::move(create));
}

// The pattern is lowered before the actions, so that `ON CREATE SET n.c = 1` finds the `n` this
// same MERGE introduces.
Lowered<LogicalPlan> lower_merge(const MergeClause& clause, LogicalPlan plan,
                                 BindingScope& scope) {
  if (clause.pattern.variable) {
    return lower_fail(LowerErrorKind::kUnsupportedFeature,
                      "path bindings inside MERGE are not yet supported", clause.pattern.span);
  }
  Merge merge;
  VELKOR_TRY(pattern_to_create_elements(clause.pattern, merge.pattern, scope));
  // Repeated actions of one sort are joined in written order: ON CREATE c, ON MATCH m, ON CREATE d
  // gives on_create [c, d] and on_match [m].
  for (const MergeAction& action : clause.actions) {
    for (const query::SetItem& item : action.items) {
      VELKOR_ASSIGN_OR_RETURN(SetItem lowered, lower_set_item(item, scope));
      (action.on_create ? merge.on_create : merge.on_match).push_back(std::move(lowered));
    }
  }
  merge.input = PlanBox(std::move(plan));
  return LogicalPlan(std::move(merge));
}

Lowered<LogicalPlan> lower_set(const SetClause& clause, LogicalPlan plan, BindingScope& scope) {
  Set set;
  for (const query::SetItem& item : clause.items) {
    VELKOR_ASSIGN_OR_RETURN(SetItem lowered, lower_set_item(item, scope));
    set.items.push_back(std::move(lowered));
  }
  set.input = PlanBox(std::move(plan));
  return LogicalPlan(std::move(set));
}

Lowered<LogicalPlan> lower_remove(const RemoveClause& clause, LogicalPlan plan,
                                  BindingScope& scope) {
  Remove remove;
  for (const query::RemoveItem& item : clause.items) {
    if (const auto* labels = std::get_if<RemoveLabelsItem>(&item)) {
      VELKOR_TRY(require_bound(labels->variable, scope));
      remove.items.push_back(RemoveLabels{labels->variable.text, label_names(labels->labels)});
    } else {
      const auto& property = std::get<RemovePropertyItem>(item);
      VELKOR_TRY(require_bound(property.variable, scope));
      remove.items.push_back(RemoveProperty{property.variable.text, property.key.text});
    }
  }
  remove.input = PlanBox(std::move(plan));
  return LogicalPlan(std::move(remove));
}

// Targets are expressions, so each is checked with check_expr_bound instead of a plain name
// lookup.
Lowered<LogicalPlan> lower_delete(const DeleteClause& clause, LogicalPlan plan,
                                  BindingScope& scope) {
  for (const Expr& target : clause.exprs) VELKOR_TRY(check_expr_bound(target, scope));
  return LogicalPlan(Delete{PlanBox(std::move(plan)), clause.detach, clause.exprs});
}

// Declared ahead because lower_one and lower_foreach call each other.
Lowered<LogicalPlan> lower_foreach(const ForeachClause& clause, LogicalPlan plan,
                                   BindingScope& scope);

// One clause of a query part or of a FOREACH body over `plan`.
Lowered<LogicalPlan> lower_one(const Clause& clause, LogicalPlan plan, BindingScope& scope) {
  // Each case dereferences the result of as<> untested, so kind() must agree with the clause type
  // that is stored.
  switch (clause.kind()) {
    case ClauseKind::kCreate:
      return lower_create(*clause.as<CreateClause>(), std::move(plan), scope);
    case ClauseKind::kMerge:
      return lower_merge(*clause.as<MergeClause>(), std::move(plan), scope);
    case ClauseKind::kSet:
      return lower_set(*clause.as<SetClause>(), std::move(plan), scope);
    case ClauseKind::kRemove:
      return lower_remove(*clause.as<RemoveClause>(), std::move(plan), scope);
    case ClauseKind::kDelete:
      return lower_delete(*clause.as<DeleteClause>(), std::move(plan), scope);
    case ClauseKind::kForeach:
      return lower_foreach(*clause.as<ForeachClause>(), std::move(plan), scope);
    default:
      return lower_fail(LowerErrorKind::kUnsupportedFeature,
                        "FOREACH body may only contain CREATE, SET, MERGE, REMOVE, DELETE, or a "
                        "nested FOREACH",
                        clause.span());
  }
}

// The body becomes a plan of its own beside the input. Its leaf is an Argument listing the names
// the body can see, and each body clause is stacked on the one before, so the last clause is the
// root.
Lowered<LogicalPlan> lower_foreach(const ForeachClause& clause, LogicalPlan plan,
                                   BindingScope& scope) {
  // Checked before the loop variable is bound, so `FOREACH (x IN [x] | ...)` fails unless an outer
  // `x` exists.
  VELKOR_TRY(check_expr_bound(clause.list, scope));
  // Collected before the loop variable joins the scope. If an outer binding has the same name it
  // is listed twice, as in `Argument [x, x]`.
  std::vector<std::string> arguments(scope.names.begin(), scope.names.end());
  arguments.push_back(clause.variable.text);
  // The loop variable shadows an outer binding of the same name inside the
  // body and leaves with it; names the body creates stay.
  const BindingKind outer_kind = scope.kind_of(clause.variable.text);
  const bool was_bound = scope.add(clause.variable.text);
  // The kind of an outer binding says nothing about the list's elements, so it is dropped while
  // the body is lowered.
  scope.kinds.erase(clause.variable.text);
  LogicalPlan body(Argument{std::move(arguments)});
  for (const Clause& inner : clause.body) {
    VELKOR_ASSIGN_OR_RETURN(body, lower_one(inner, std::move(body), scope));
  }
  // A name that was new is removed again; a shadowed one stays bound and gets back the kind saved
  // above, if that was known.
  if (!was_bound) {
    scope.remove(clause.variable.text);
  } else if (outer_kind != BindingKind::kUnknown) {
    scope.kinds[clause.variable.text] = outer_kind;
  }
  return LogicalPlan(
      Foreach{PlanBox(std::move(plan)), clause.variable.text, clause.list, PlanBox(std::move(body))});
}

}  // namespace

// A write clause may open the query with no plan before it; its input is then an Empty leaf, as
// for `CREATE (a:L)`.
Lowered<LogicalPlan> lower_write_clause(const Clause& clause, PlanSoFar plan,
                                        BindingScope& scope) {
  return lower_one(clause, take_or_empty(std::move(plan)), scope);
}

}  // namespace velkor::query::plan
