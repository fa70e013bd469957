// WITH and RETURN: from the bottom up, one PatternList per top-level pattern
// comprehension, an Aggregate when any item aggregates, a TopN when the
// clause orders or pages, the Project, and for WITH ... WHERE the
// predicate's operators. Afterwards the scope holds exactly the columns.
//
// A DISTINCT clause that orders or pages puts its TopN above the
// ProjectDistinct, over the column names, so that SKIP and LIMIT count
// distinct rows in their order; when an ORDER BY expression reads more than
// the columns, the TopN stays below. In an aggregating clause, ORDER BY
// reads a grouped or aggregated item through that item's column.

#include "query/parser/expr_children.h"
#include "query/parser/expr_printer.h"
#include "query/plan/internal/lowering.h"

namespace velkor::query::plan {
namespace {

struct Item {
  std::optional<std::string> alias;
  Expr expr;
  Span span;
};

Lowered<std::vector<Item>> expand_stars(const std::vector<ProjectionItem>& items,
                                        const BindingScope& scope) {
  std::vector<Item> out;
  for (const ProjectionItem& item : items) {
    if (item.expr.kind() != ExprKind::kStar) {
      out.push_back(Item{item.alias ? std::optional<std::string>(item.alias->text) : std::nullopt,
                         item.expr, item.span});
      continue;
    }
    if (item.alias) {
      return lower_fail(LowerErrorKind::kInvalidPattern, "`*` projection cannot carry an alias",
                        item.expr.span);
    }
    bool any = false;
    for (const std::string& name : scope.names) {
      if (name.rfind("__anon", 0) == 0) continue;
      out.push_back(Item{name, variable_expr(name, item.expr.span), item.expr.span});
      any = true;
    }
    if (!any) {
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "`*` projection requires at least one named binding in scope",
                        item.expr.span);
    }
  }
  return out;
}

Lowered<LogicalPlan> hoist_comprehension(Item& item, LogicalPlan plan, BindingScope& scope,
                                         uint64_t& counter) {
  const auto& comprehension = *item.expr.as<PatternComprehensionExpr>();
  const std::string alias = "__pc" + std::to_string(counter++);
  NameSet used;
  chain_variables(*comprehension.chain, used);
  if (comprehension.predicate) expression_variables(**comprehension.predicate, used);
  expression_variables(*comprehension.projection, used);
  const std::optional<std::string> first =
      comprehension.chain->start.variable
          ? std::optional<std::string>(comprehension.chain->start.variable->text)
          : std::nullopt;
  BindingScope inner = scope;
  VELKOR_ASSIGN_OR_RETURN(LogicalPlan subplan,
                          lower_pattern(*comprehension.chain, subplan_leaf(used, scope, first),
                                        false, ShortestMode::kNone, inner));
  if (comprehension.predicate) {
    subplan = LogicalPlan(Filter{PlanBox(std::move(subplan)), **comprehension.predicate});
  }
  LogicalPlan list(PatternList{PlanBox(std::move(plan)), PlanBox(std::move(subplan)),
                               *comprehension.projection, alias});
  scope.add(alias, BindingKind::kValue);
  const Span span = item.expr.span;
  item.expr = variable_expr(alias, span);
  return list;
}

std::string lower_ascii(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// None when the expression is no aggregate call.
Lowered<std::optional<AggregateEntry>> classify_aggregate(const Expr& expr) {
  const auto* call = expr.as<FunctionCallExpr>();
  if (call == nullptr) return std::optional<AggregateEntry>();
  const std::string written = join_name_parts(call->name);
  const std::string name = lower_ascii(written);
  AggregateEntry entry;
  entry.distinct = call->distinct;
  if (name == "count") {
    if (call->args.size() >= 2) {
      return lower_fail(LowerErrorKind::kInvalidPattern, "count takes 0 or 1 argument", expr.span);
    }
    entry.function = AggregateFunction::kCount;
    if (call->args.size() == 1 && call->args.front().kind() != ExprKind::kStar) {
      entry.argument = call->args.front();
    }
    return std::optional<AggregateEntry>(std::move(entry));
  }
  static const std::pair<const char*, AggregateFunction> kOneArgument[] = {
      {"sum", AggregateFunction::kSum}, {"avg", AggregateFunction::kAvg},
      {"min", AggregateFunction::kMin}, {"max", AggregateFunction::kMax},
      {"collect", AggregateFunction::kCollect}};
  for (const auto& [candidate, function] : kOneArgument) {
    if (name != candidate) continue;
    if (call->args.size() != 1) {
      return lower_fail(LowerErrorKind::kInvalidPattern, written + " takes exactly 1 argument",
                        expr.span);
    }
    entry.function = function;
    entry.argument = call->args.front();
    return std::optional<AggregateEntry>(std::move(entry));
  }
  return std::optional<AggregateEntry>();
}

// The forms aggregate extraction and the aggregate-reference test look
// through: not map literals (extraction only), comprehensions, quantifiers
// or EXISTS.
bool extraction_descends(ExprKind kind) {
  switch (kind) {
    case ExprKind::kProperty:
    case ExprKind::kIndex:
    case ExprKind::kSlice:
    case ExprKind::kUnary:
    case ExprKind::kBinary:
    case ExprKind::kIn:
    case ExprKind::kStringMatch:
    case ExprKind::kIsNull:
    case ExprKind::kFunctionCall:
    case ExprKind::kCase:
    case ExprKind::kList:
      return true;
    default:
      return false;
  }
}

// Aggregate extraction and the aggregate-reference test also look into a
// list comprehension or quantifier: size([x IN collect(y) | x]) aggregates
// like size(collect(y)).
bool aggregate_search_descends(ExprKind kind) {
  return extraction_descends(kind) || kind == ExprKind::kListComprehension || kind == ExprKind::kQuantifier;
}

Lowered<bool> extract_in_place(Expr& expr, std::vector<AggregateEntry>& aggregates) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<AggregateEntry> entry, classify_aggregate(expr));
  if (entry) {
    entry->alias = "__agg" + std::to_string(aggregates.size());
    const Span span = expr.span;
    expr = variable_expr(entry->alias, span);
    aggregates.push_back(std::move(*entry));
    return true;
  }
  if (!aggregate_search_descends(expr.kind())) return true;
  std::optional<LowerError> failure;
  for_each_child_mut(expr, [&](Expr& child) {
    if (failure) return;
    auto result = extract_in_place(child, aggregates);
    if (!result.ok()) failure = std::move(result).error();
  });
  if (failure) return core::Err{std::move(*failure)};
  expr = finish_expr(std::move(expr));
  return true;
}

bool references_aggregate(const Expr& expr) {
  if (const auto* var = expr.as<VariableExpr>()) return var->name.text.rfind("__agg", 0) == 0;
  if (!aggregate_search_descends(expr.kind()) && expr.kind() != ExprKind::kMap) return false;
  bool found = false;
  for_each_child(expr, [&](const Expr& child) { found = found || references_aggregate(child); });
  return found;
}

Lowered<Operand> settle_operand(const std::optional<Expr>& expr, int64_t absent) {
  if (!expr) return Operand::of(absent);
  if (const auto* literal = expr->as<LiteralExpr>();
      literal && literal->value.kind == LiteralKind::kInteger && literal->value.integer >= 0) {
    return Operand::of(literal->value.integer);
  }
  if (const auto* parameter = expr->as<ParameterExpr>()) return Operand::param(parameter->name);
  return lower_fail(LowerErrorKind::kInvalidPattern,
                    "SKIP / LIMIT must be a non-negative integer literal or a $parameter",
                    expr->span);
}

// The ORDER BY expression over the output columns: a sub-expression written
// like an item becomes that item's column, a column name stays. None when it
// reads anything else.
std::optional<Expr> over_columns(const Expr& expr, const std::vector<Item>& items,
                                 const std::vector<std::string>& columns) {
  const std::string text = expr_text(expr);
  for (size_t i = 0; i < items.size(); ++i) {
    if (expr_text(items[i].expr) == text) return variable_expr(columns[i], expr.span);
  }
  if (const auto* var = expr.as<VariableExpr>()) {
    for (const std::string& column : columns) {
      if (column == var->name.text) return expr;
    }
    return std::nullopt;
  }
  if (expr.kind() == ExprKind::kLiteral || expr.kind() == ExprKind::kParameter) return expr;
  if (!extraction_descends(expr.kind()) && expr.kind() != ExprKind::kMap) return std::nullopt;
  Expr copy = expr;
  bool ok = true;
  for_each_child_mut(copy, [&](Expr& child) {
    if (!ok) return;
    std::optional<Expr> rewritten = over_columns(child, items, columns);
    if (!rewritten) {
      ok = false;
      return;
    }
    child = std::move(*rewritten);
  });
  if (!ok) return std::nullopt;
  return finish_expr(std::move(copy));
}

// In an aggregating clause the TopN sees only the Aggregate's columns: an
// ORDER BY sub-expression written like an item reads that item's result
// (a group key's column, or the item's aggregate) instead of names that no
// longer exist there.
Expr onto_aggregate_rows(const Expr& expr, const std::vector<Item>& items,
                         const std::vector<Expr>& results) {
  const std::string text = expr_text(expr);
  for (size_t i = 0; i < items.size(); ++i) {
    if (expr_text(items[i].expr) != text) continue;
    Expr result = results[i];
    result.span = expr.span;
    return result;
  }
  if (!extraction_descends(expr.kind()) && expr.kind() != ExprKind::kMap) return expr;
  Expr copy = expr;
  for_each_child_mut(copy, [&](Expr& child) { child = onto_aggregate_rows(child, items, results); });
  return finish_expr(std::move(copy));
}

// Two columns of one name would leave a row with only one of them.
Lowered<bool> check_distinct_columns(const std::vector<std::string>& columns, const std::vector<Item>& items) {
  NameSet seen;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (seen.insert(columns[i]).second) continue;
    return lower_fail(LowerErrorKind::kColumnNameConflict,
                      "Multiple result columns with the same name are not supported: `" + columns[i] + "`",
                      items[i].span);
  }
  return true;
}

bool contains_aggregate(const Expr& expr) {
  Expr copy = expr;
  std::vector<AggregateEntry> found;
  // An ill-formed aggregate call counts as one; extraction reports it.
  return !extract_in_place(copy, found).ok() || !found.empty();
}

// Whether an ORDER BY item that aggregates may read this item through its
// column: a variable, a property of one, or an aggregating item. A
// grouping key built from several names is not, since the aggregate's
// grouping would be ambiguous.
bool readable_while_aggregating(const Expr& expr) {
  return expr.kind() == ExprKind::kVariable || expr.kind() == ExprKind::kProperty || contains_aggregate(expr);
}

// The expression with every sub-expression written like an item replaced by
// that item's column.
Expr onto_item_columns(const Expr& expr, const std::vector<Item>& items, const std::vector<std::string>& columns,
                       bool aggregates) {
  const std::string text = expr_text(expr);
  for (size_t i = 0; i < items.size(); ++i) {
    if (expr_text(items[i].expr) != text) continue;
    if (aggregates && !readable_while_aggregating(items[i].expr)) continue;
    return variable_expr(columns[i], expr.span);
  }
  Expr copy = expr;
  for_each_child_mut(copy, [&](Expr& child) { child = onto_item_columns(child, items, columns, aggregates); });
  return finish_expr(std::move(copy));
}

// ORDER BY reads the columns and, when the clause neither aggregates nor
// removes duplicates, every name bound before it as well; otherwise only
// what the clause's rows still hold: its columns, reached by name or by
// writing an item's expression again.
Lowered<bool> check_order_bound(const ProjectionClause& clause, const std::vector<Item>& items,
                                const std::vector<std::string>& columns, const BindingScope& incoming,
                                bool aggregating) {
  const bool sees_incoming = !aggregating && !clause.distinct;
  BindingScope visible = sees_incoming ? incoming : BindingScope{};
  visible.names.insert(columns.begin(), columns.end());
  for (const query::SortItem& order : clause.order_by) {
    const bool aggregates = contains_aggregate(order.expr);
    if (aggregates && !aggregating) {
      return lower_fail(LowerErrorKind::kInvalidPattern,
                        "an aggregate function in ORDER BY needs a projection that aggregates", order.expr.span);
    }
    if (sees_incoming) {
      VELKOR_TRY(check_expr_bound(order.expr, visible));
    } else {
      VELKOR_TRY(check_expr_bound(onto_item_columns(order.expr, items, columns, aggregates), visible));
    }
  }
  return true;
}

}  // namespace

Lowered<LogicalPlan> lower_projection(const ProjectionClause& clause, LogicalPlan plan,
                                      BindingScope& scope) {
  // 1. `*` expansion.
  VELKOR_ASSIGN_OR_RETURN(std::vector<Item> items, expand_stars(clause.items, scope));
  // 2. Pattern comprehensions at the top of an item are hoisted.
  uint64_t counter = 0;
  for (const std::string& name : scope.names) counter += name.rfind("__pc", 0) == 0 ? 1 : 0;
  for (Item& item : items) {
    if (item.expr.kind() == ExprKind::kPatternComprehension) {
      VELKOR_ASSIGN_OR_RETURN(plan, hoist_comprehension(item, std::move(plan), scope, counter));
    } else {
      VELKOR_TRY(check_no_nested_pattern_comprehension(item.expr));
    }
  }
  // 3. Scope check.
  for (const Item& item : items) VELKOR_TRY(check_expr_bound(item.expr, scope));
  // 4. Column names.
  std::vector<std::string> columns;
  for (const Item& item : items) columns.push_back(item.alias ? *item.alias : expr_text(item.expr));
  VELKOR_TRY(check_distinct_columns(columns, items));
  // 5. Aggregate extraction.
  std::vector<AggregateEntry> aggregates;
  std::vector<Expr> extracted;
  for (const Item& item : items) {
    Expr copy = item.expr;
    VELKOR_TRY(extract_in_place(copy, aggregates));
    extracted.push_back(std::move(copy));
  }
  const bool aggregating = !aggregates.empty();
  VELKOR_TRY(check_order_bound(clause, items, columns, scope, aggregating));
  // 6., 7. The Aggregate, the item map and the group keys.
  std::vector<bool> is_key(items.size(), false);
  NameSet key_names;
  if (aggregating) {
    Aggregate aggregate;
    for (size_t i = 0; i < items.size(); ++i) {
      if (references_aggregate(extracted[i])) continue;
      is_key[i] = true;
      key_names.insert(columns[i]);
      aggregate.keys.push_back(GroupKey{extracted[i], columns[i]});
    }
    aggregate.aggregates = std::move(aggregates);
    aggregate.input = PlanBox(std::move(plan));
    plan = LogicalPlan(std::move(aggregate));
  }
  std::vector<std::pair<std::string, Expr>> item_map;
  for (size_t i = 0; i < items.size(); ++i) {
    bool replaced = false;
    for (auto& [name, expr] : item_map) {
      if (name == columns[i]) {
        expr = extracted[i];
        replaced = true;
      }
    }
    if (!replaced) item_map.emplace_back(columns[i], extracted[i]);
  }
  // 8. ORDER BY, over the rows the TopN receives; for a paging DISTINCT
  // clause over the columns when it can be.
  const bool distinct_paging = clause.distinct;
  std::vector<SortItem> sort_items;
  std::vector<SortItem> column_sort_items;
  bool over_output = distinct_paging;
  std::vector<Expr> results;
  if (aggregating) {
    for (size_t i = 0; i < items.size(); ++i) {
      results.push_back(is_key[i] ? variable_expr(columns[i], items[i].expr.span) : extracted[i]);
    }
  }
  for (const query::SortItem& order : clause.order_by) {
    const Expr written = aggregating ? onto_aggregate_rows(order.expr, items, results) : order.expr;
    sort_items.push_back(
        SortItem{substitute_variables(written, key_names, item_map), order.descending});
    if (over_output) {
      std::optional<Expr> rewritten = over_columns(order.expr, items, columns);
      if (rewritten) {
        column_sort_items.push_back(SortItem{std::move(*rewritten), order.descending});
      } else {
        over_output = false;
      }
    }
  }
  // 9. SKIP, then LIMIT.
  VELKOR_ASSIGN_OR_RETURN(Operand skip, settle_operand(clause.skip, 0));
  VELKOR_ASSIGN_OR_RETURN(Operand limit, settle_operand(clause.limit, -1));
  // 10. TopN below the Project unless a DISTINCT clause pages above it.
  const bool pages = !clause.order_by.empty() || skip != Operand::of(0) || limit != Operand::of(-1);
  if (pages && !over_output) {
    plan = LogicalPlan(TopN{PlanBox(std::move(plan)), std::move(sort_items), skip, limit});
  }
  // 11. The Project.
  Project project;
  for (size_t i = 0; i < items.size(); ++i) {
    Expr expr = is_key[i] ? variable_expr(columns[i], items[i].expr.span) : std::move(extracted[i]);
    project.items.push_back(ProjectItem{columns[i], std::move(expr)});
  }
  project.distinct = clause.distinct;
  project.columns_only = true;
  project.input = PlanBox(std::move(plan));
  plan = LogicalPlan(std::move(project));
  if (pages && over_output) {
    plan = LogicalPlan(TopN{PlanBox(std::move(plan)), std::move(column_sort_items), skip, limit});
  }
  // 12. Only the columns survive, holding what their items held.
  std::map<std::string, BindingKind, std::less<>> kinds;
  for (size_t i = 0; i < items.size(); ++i) {
    const BindingKind kind = expression_kind(items[i].expr, scope);
    if (kind != BindingKind::kUnknown) kinds[columns[i]] = kind;
  }
  scope.names = NameSet(columns.begin(), columns.end());
  scope.kinds = std::move(kinds);
  // 13. WITH ... WHERE.
  if (clause.where != nullptr && clause.where->has_value()) {
    const Expr& predicate = **clause.where;
    VELKOR_TRY(check_expr_bound(predicate, scope));
    return lower_predicate(std::move(plan), predicate, scope);
  }
  return plan;
}

}  // namespace velkor::query::plan
