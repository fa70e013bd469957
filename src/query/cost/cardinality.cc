/*
 * Estimates how many rows the operators of a logical plan yield, from statistics on labels,
 * relationship types and properties. The recursion in estimate() works from the inputs upward:
 * children are estimated first, and a node's rows are then derived from theirs. Along with the
 * rows, an estimate carries the variables in scope with their known label or relationship types.
 * Operators further up use that map to find statistics for predicates, join keys and distinct
 * counts, so a variable left out of it, or entered without a label, makes them fall back to
 * defaults. The remaining functions supply the factors, build expressions the selectivity code can
 * price, and write the short detail texts.
 */
#include "query/cost/cardinality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/plan/plan_utils.h"

namespace velkor::query::cost {
namespace {

using plan::LogicalPlan;
using plan::PlanKind;

// These constants stand in where neither the plan nor the statistics give a number.
constexpr double kProcedureRows = 1000.0;
constexpr double kVectorSearchDefaultK = 10.0;
// Also taken as the length of the list in an id or property seek when that list is not written out
// as a literal.
constexpr double kUnwindDefaultLength = 5.0;
// Counted per named type: two types without statistics give a degree of 4.
constexpr double kDefaultDegreePerType = 2.0;
constexpr double kVarLengthCap = 10000.0;
// Distinct rows are taken as rows^0.7 when no distinct count is known, so 1000 rows become about
// 126.
constexpr double kDistinctExponent = 0.7;
// Hops assumed for a variable-length upper bound that is open or a
// parameter; the factor is capped anyway.
constexpr double kOpenHops = 10.0;

// With std::min a NaN would win or lose depending on the argument order. Here the other operand is
// taken, and the result is NaN only if both are.
double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The mirror of nan_min. Calls such as nan_max(x, 0.0) use it to clamp negatives and to turn a NaN
// row count into 0 in one step.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// NaN needs its own test because std::clamp would hand it back unchanged; an unknown selectivity
// counts as one half.
double safe(double s) {
  if (std::isnan(s)) return 0.5;
  return std::clamp(s, 0.0, 1.0);
}

// The context is built anew on each call, so `variables` must already describe the scope in which
// the predicate is evaluated.
double sel(const Expr& predicate, const VariableMap& variables, const OptimizerStatistics& statistics) {
  return safe(predicate_selectivity(predicate, build_selectivity_context(variables, statistics)));
}

Expr literal_expr(Literal literal) {
  Expr e;
  e.node = LiteralExpr{std::move(literal)};
  return e;
}

// The height is read from the operands before they are moved into their boxes.
Expr binary(BinaryOp op, Expr left, Expr right) {
  Expr e;
  e.height = std::max(left.height, right.height) + 1;
  e.node = BinaryExpr{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))};
  return e;
}

}  // namespace

// Turns a storage predicate back into an expression, so that a scan's predicates are priced by the
// same predicate_selectivity as a Filter's. A kGt on property "age" of variable n with the value
// 30 becomes n.age > 30.
Expr rebuild_predicate(const std::string& var, const storage::PropertyPredicate& p) {
  using Op = storage::PropertyPredicate::Op;
  Expr access = property_access_expr(var, p.property);
  switch (p.op) {
    case Op::kEq: return binary(BinaryOp::kEq, std::move(access), scalar_to_literal(p.value));
    case Op::kLt: return binary(BinaryOp::kLt, std::move(access), scalar_to_literal(p.value));
    case Op::kLe: return binary(BinaryOp::kLe, std::move(access), scalar_to_literal(p.value));
    case Op::kGt: return binary(BinaryOp::kGt, std::move(access), scalar_to_literal(p.value));
    case Op::kGe: return binary(BinaryOp::kGe, std::move(access), scalar_to_literal(p.value));
    // Both null tests share one node type; its second field says whether the test is negated.
    case Op::kIsNull:
    case Op::kIsNotNull: {
      Expr e;
      e.height = access.height + 1;
      e.node = IsNullExpr{Box<Expr>(std::move(access)), p.op == Op::kIsNotNull};
      return e;
    }
    // The heights are fixed because the shape is: literals inside a list make 2, and the IN above
    // the list and the property access makes 3.
    case Op::kIn: {
      ListExpr list;
      for (const auto& v : p.values) list.items.push_back(scalar_to_literal(v));
      Expr l;
      l.height = 2;
      l.node = std::move(list);
      Expr e;
      e.height = 3;
      e.node = InExpr{Box<Expr>(std::move(access)), Box<Expr>(std::move(l))};
      return e;
    }
  }
  // Reached only when p.op holds none of the values above; the result is a default-constructed
  // literal.
  return literal_expr(Literal{});
}

namespace {

// Walking both ways can follow either kind of relationship, so the averages add up: 3 out and 1 in
// give 4.
double edge_degree(const EdgeTypeStatistics& s, plan::Direction direction) {
  switch (direction) {
    case plan::Direction::kOutgoing: return s.avg_out_degree;
    case plan::Direction::kIncoming: return s.avg_in_degree;
    case plan::Direction::kBoth: return s.avg_out_degree + s.avg_in_degree;
  }
  return 0.0;
}

// Rows produced per input row by one Expand, without regard to how its source was reached. For a
// variable-length step the mean degree is raised to the largest hop count; the lower bound plays
// no part.
double expansion_factor(const plan::Expand& op, const OptimizerStatistics& statistics) {
  double d = mean_step_degree(op.types ? &*op.types : nullptr, op.direction, statistics);
  if (op.range) {
    double hops = (op.range->max == kOpenUpperBound || op.range->max_parameter)
                      ? kOpenHops
                      : static_cast<double>(op.range->max);
    // Degree 3 with at most 4 hops gives 81. Degree 10 with an open bound gives 10^10, which the
    // cap cuts to 10000.
    d = nan_min(std::pow(d, hops), kVarLengthCap);
  }
  return d;
}

// The Expand (under Filters) whose target `op` expands from, when `op`
// walks on from the node that step reached.
const plan::Expand* step_into_source(const plan::Expand& op) {
  // Filters are looked through because they drop rows but do not change by which relationship the
  // node was reached.
  const LogicalPlan* below = op.input.operator->();
  while (const auto* filter = below->as<plan::Filter>()) below = filter->input.operator->();
  const auto* previous = below->as<plan::Expand>();
  // A previous step whose target was already bound does not count, as that step did not introduce
  // the node.
  if (previous == nullptr || previous->target != op.source || previous->target_bound) return nullptr;
  return previous;
}

// Null unless the step is one hop, one way and of one type, since through_step_degree takes a
// single type and plain in/out flags. The pointer refers into the plan and lives as long as `op`
// does.
const std::string* single_type(const plan::Expand& op) {
  if (!op.types || op.types->size() != 1 || op.range || op.direction == plan::Direction::kBoth) return nullptr;
  return &op.types->front();
}

// Gives the degree for a step that continues from the previous one, or nothing, in which case the
// caller uses expansion_factor. Both steps must name the same type, because the sums it relies on
// are kept per type: LIKES followed by KNOWS falls back.
std::optional<double> walk_factor(const plan::Expand& op, const OptimizerStatistics& statistics) {
  if (op.target_bound) return std::nullopt;
  const plan::Expand* previous = step_into_source(op);
  if (previous == nullptr) return std::nullopt;
  const std::string* type = single_type(op);
  const std::string* entered = single_type(*previous);
  if (type == nullptr || entered == nullptr || *type != *entered) return std::nullopt;
  // The node reached by an outgoing step was entered by one of its incoming
  // relationships.
  return through_step_degree(statistics, *type, previous->direction == plan::Direction::kOutgoing,
                             op.direction == plan::Direction::kOutgoing);
}

// Names that the planner made up (anonymous pattern elements) start with
// a space or "__"; they read as nothing.
std::string shown_name(const std::string& name) {
  // The empty test has to come first, as front() on an empty string is undefined. rfind with
  // position 0 is a prefix test.
  if (name.empty() || name.front() == ' ' || name.rfind("__", 0) == 0) return "";
  return name;
}

// Gives "n:Person", "n" without a label, and ":Person" for an anonymous node.
std::string node_detail(const std::string& variable, const std::optional<std::string>& label) {
  return shown_name(variable) + (label ? ":" + *label : "");
}

// Draws the step as a pattern, for example "(a)-[r:KNOWS|LIKES*]->(b:Person)". A range appears as
// "*" without its bounds, and of several target labels the first is shown.
std::string step_detail(const plan::Expand& op) {
  std::string relationship = op.rel_variable ? shown_name(*op.rel_variable) : "";
  if (op.types) {
    for (size_t i = 0; i < op.types->size(); ++i) relationship += (i == 0 ? ":" : "|") + (*op.types)[i];
  }
  if (op.range) relationship += "*";
  std::string out = "(" + shown_name(op.source) + ")";
  // The arrow head is put on at one end at most; a step in both directions reads "-[...]-".
  out += op.direction == plan::Direction::kIncoming ? "<-[" : "-[";
  out += relationship;
  out += op.direction == plan::Direction::kOutgoing ? "]->" : "]-";
  std::string target = shown_name(op.target);
  if (!op.target_labels.empty()) target += ":" + op.target_labels.front();
  return out + "(" + target + ")";
}

// try_emplace leaves existing entries alone, so for a name on both sides `into` keeps its own
// information.
void add_absent(VariableMap& into, const VariableMap& from) {
  for (const auto& [name, info] : from) into.try_emplace(name, info);
}

// A bare variable hands its information on under the new alias, so `n AS m` keeps n's label.
// Anything computed, such as n.age, or a variable not in the input, gets empty information.
VariableInfo item_info(const Expr& expression, const VariableMap& input) {
  if (const auto* var = expression.as<VariableExpr>()) {
    auto it = input.find(var->name.text);
    if (it != input.end()) return it->second;
  }
  return VariableInfo{};
}

// A parameter has no value while the plan is being estimated, so the caller names the count to
// assume.
double operand_count(const plan::Operand& operand, double if_parameter) {
  if (operand.is_parameter()) return if_parameter;
  return static_cast<double>(operand.literal);
}

// Takes the smaller of two figures: a bound from the relations' edge counts and the product of the
// label counts. For a triangle of three relations with 1000 edges each, every variable occurs in
// two relations, so each relation contributes 1000^(1/2) and the bound is about 31623.
double multiway_rows(const plan::MultiwayJoin& op, const OptimizerStatistics& statistics) {
  if (op.vars.empty()) return 1.0;
  auto label_nodes = [&](const plan::MultiwayVar& var) -> std::optional<double> {
    if (!var.label) return std::nullopt;
    auto it = statistics.labels.find(*var.label);
    if (it == statistics.labels.end()) return std::nullopt;
    // At least 1, so that an empty label does not bring the product to zero, and so that
    // multiplying it by infinity below cannot give NaN.
    return std::max(static_cast<double>(it->second.node_count), 1.0);
  };
  if (op.relations.empty()) {
    double p = 1.0;
    // A variable with no label, or with one missing from the statistics, counts as 1000 nodes.
    for (const auto& var : op.vars) p *= label_nodes(var).value_or(1000.0);
    return std::max(p, 1.0);
  }
  // Counts in how many relation ends each variable occurs; an index beyond the variables is
  // ignored here and taken as degree 1 below.
  std::vector<double> degree(op.vars.size(), 0.0);
  for (const auto& relation : op.relations) {
    if (relation.from < degree.size()) degree[relation.from] += 1;
    if (relation.to < degree.size()) degree[relation.to] += 1;
  }
  // Adding logarithms multiplies the roots of the edge counts; std::exp undoes it after the loop.
  double log_sum = 0.0;
  for (const auto& relation : op.relations) {
    double t = relation.types ? static_cast<double>(relation.types->size()) : 0.0;
    double e;
    // Without usable statistics each named type counts as 1000 edges, and a relation with no named
    // type as 1000 in all.
    if (!relation.types || relation.types->empty() || statistics.edge_types.empty()) {
      e = std::max(t, 1.0) * 1000.0;
    } else {
      double s = 0.0;
      bool found = false;
      for (const auto& type : *relation.types) {
        auto it = statistics.edge_types.find(type);
        if (it == statistics.edge_types.end()) continue;
        found = true;
        s += static_cast<double>(it->second.edge_count);
      }
      // A total of zero is replaced as well: std::log(0) is minus infinity and would pull the
      // whole bound down to zero.
      e = (found && s > 0) ? s : t * 1000.0;
    }
    double dfrom = relation.from < degree.size() ? degree[relation.from] : 1.0;
    double dto = relation.to < degree.size() ? degree[relation.to] : 1.0;
    // Dividing by the smaller end's degree takes that root of e; the floor of 1 keeps the divisor
    // from being zero.
    log_sum += std::log(e) / std::max(std::min(dfrom, dto), 1.0);
  }
  double a = std::max(std::exp(log_sum), 1.0);
  double b = 1.0;
  for (const auto& var : op.vars) {
    std::optional<double> n = label_nodes(var);
    // A variable of unknown size makes b infinite, so b drops out of the minimum and the bound
    // from the relations decides.
    b *= n ? *n : std::numeric_limits<double>::infinity();
  }
  return std::max(nan_min(a, b), 1.0);
}

// The share of left rows that find a partner: 25 right rows for 100 left ones give 0.25, and 400
// are cut to 1. Writing the test as !(l > 0) also catches a NaN and avoids dividing by zero.
double semi_fraction(double l, double r) {
  if (!(l > 0)) return 0.0;
  double x = r / l;
  if (x < 0) x = 0;
  if (x > 1) x = 1;
  return x;
}

// Declared ahead because Walk::with_children and estimate call each other.
CardinalityEstimate estimate(const LogicalPlan& node, const OptimizerStatistics& stats);

struct Walk {
  const OptimizerStatistics& stats;

  CardinalityEstimate leaf(const LogicalPlan& node, double rows) {
    CardinalityEstimate e;
    e.op = plan::operator_name(node);
    e.rows = rows;
    return e;
  }

  // Estimates the inputs in the order given, which the cases rely on when they read children[0]
  // and children[1]. The rows are left for the caller to set.
  CardinalityEstimate with_children(const LogicalPlan& node, std::vector<const LogicalPlan*> inputs) {
    CardinalityEstimate e;
    e.op = plan::operator_name(node);
    for (const LogicalPlan* input : inputs) e.children.push_back(estimate(*input, stats));
    return e;
  }
};

// Cases that copy the child's variables do so before adding their own, so an operator that binds
// an existing name replaces the older information.
CardinalityEstimate estimate(const LogicalPlan& node, const OptimizerStatistics& stats) {
  Walk walk{stats};
  switch (node.kind()) {
    case PlanKind::kNodeScan: {
      const auto& op = *node.as<plan::NodeScan>();
      CardinalityEstimate e = walk.leaf(node, 0);
      e.detail = node_detail(op.variable, op.label);
      double base;
      if (!op.label) {
        base = static_cast<double>(stats.total_nodes);
      } else {
        auto it = stats.labels.find(*op.label);
        // A label unknown to the statistics counts as having no nodes, which makes the whole scan
        // 0 rows.
        base = it == stats.labels.end() ? 0.0 : static_cast<double>(it->second.node_count);
      }
      e.variables[op.variable] = VariableInfo{op.label, std::nullopt};
      SelectivityContext context;
      if (op.label) {
        auto it = stats.labels.find(*op.label);
        if (it != stats.labels.end()) context.variable_labels[op.variable] = &it->second;
      }
      // The predicates are treated as independent: 1000 nodes with selectivities 0.1 and 0.5 leave
      // 50.
      for (const auto& p : op.predicates) base *= safe(predicate_selectivity(rebuild_predicate(op.variable, p), context));
      e.rows = base;
      return e;
    }
    case PlanKind::kNodeById:
    case PlanKind::kNodeByPropertyValue: {
      const LogicalPlan& input = node.kind() == PlanKind::kNodeById ? *node.as<plan::NodeById>()->input
                                                                      : *node.as<plan::NodeByPropertyValue>()->input;
      CardinalityEstimate e = walk.with_children(node, {&input});
      double c = e.children[0].rows;
      // Keeps any real number as it is, so 0.3 stays 0.3 and 50 stays 50, and turns a NaN into 1.
      // A single-value seek thus yields up to one row per input row.
      e.rows = nan_min(c, nan_max(c, 1.0));
      // A list seek finds up to one node per element.
      const Expr* list = nullptr;
      if (const auto* by_id = node.as<plan::NodeById>(); by_id != nullptr && by_id->match == plan::IdMatch::kInList) {
        list = &by_id->id;
      } else if (const auto* seek = node.as<plan::NodeByPropertyValue>(); seek != nullptr && seek->in_list) {
        list = &seek->value;
      }
      if (list != nullptr) {
        // With 50 input rows, a literal list of 3 gives 150, an empty one gives 0, and a list not
        // written out in the query gives 250.
        const auto* literal = list->as<ListExpr>();
        e.rows *= literal != nullptr ? static_cast<double>(literal->items.size()) : kUnwindDefaultLength;
      }
      e.variables = e.children[0].variables;
      if (const auto* op = node.as<plan::NodeById>()) {
        e.variables[op->variable] = VariableInfo{op->label, std::nullopt};
        e.detail = node_detail(op->variable, op->label);
      } else {
        const auto* seek = node.as<plan::NodeByPropertyValue>();
        e.variables[seek->variable] = VariableInfo{seek->label, std::nullopt};
        e.detail = node_detail(seek->variable, seek->label) + "." + seek->property;
      }
      return e;
    }
    case PlanKind::kExpand: {
      const auto& op = *node.as<plan::Expand>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      double c = e.children[0].rows;
      e.detail = step_detail(op);
      // The walk-on degree is preferred, as it accounts for well-connected nodes being reached
      // more often than others.
      double d = walk_factor(op, stats).value_or(expansion_factor(op, stats));
      // An optional step that finds nothing still passes its input row on, so a factor of zero
      // keeps c instead of giving 0.
      e.rows = (op.optional && d == 0.0) ? c : c * d;
      e.variables = e.children[0].variables;
      e.variables[op.target] = VariableInfo{
          op.target_labels.empty() ? std::nullopt : std::optional<std::string>(op.target_labels.front()), std::nullopt};
      // Types without a label mark the variable as a relationship; expression_distinct_count and
      // build_selectivity_context both tell it from a node this way.
      if (op.rel_variable) e.variables[*op.rel_variable] = VariableInfo{std::nullopt, op.types};
      return e;
    }
    case PlanKind::kFilter: {
      const auto& op = *node.as<plan::Filter>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      e.variables = e.children[0].variables;
      // e.variables must be filled before this line, since the selectivity is looked up through
      // it.
      e.rows = nan_max(e.children[0].rows * sel(op.predicate, e.variables, stats), 0.0);
      return e;
    }
    case PlanKind::kProject: {
      const auto& op = *node.as<plan::Project>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      const VariableMap& input = e.children[0].variables;
      if (!op.columns_only) e.variables = input;
      // Reads from the child's map and not from e.variables, so swapping names, as in `a AS b, b
      // AS a`, sees the old bindings for both.
      for (const auto& item : op.items) e.variables[item.alias] = item_info(item.expression, input);
      double c = e.children[0].rows;
      e.rows = op.distinct ? distinct_estimate(c, op.items, stats, input) : c;
      return e;
    }
    case PlanKind::kAggregate: {
      const auto& op = *node.as<plan::Aggregate>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      const VariableMap& input = e.children[0].variables;
      double c = e.children[0].rows;
      // Without grouping keys there is one result row, whatever the input size.
      if (op.keys.empty()) {
        e.rows = 1.0;
      } else {
        double p = 1.0;
        // The number of groups is the product of the keys' distinct counts, with an unknown one
        // counted as 1. Counts of 50 and 30 give 1500, which an input of 1000 rows cuts to 1000.
        for (const auto& key : op.keys) p *= expression_distinct_count(key.expression, stats, input).value_or(1.0);
        e.rows = nan_max(nan_min(p, c), 1.0);
      }
      // Just the keys and aggregates are entered; the input's other variables go out of scope
      // here.
      for (const auto& key : op.keys) e.variables[key.alias] = item_info(key.expression, input);
      for (const auto& agg : op.aggregates) e.variables[agg.alias] = VariableInfo{};
      return e;
    }
    case PlanKind::kTopN: {
      const auto& op = *node.as<plan::TopN>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      e.variables = e.children[0].variables;
      double s = operand_count(op.skip, 0.0);
      double b = nan_max(e.children[0].rows - s, 0.0);
      // A parameter or negative limit sets no cap. With 100 rows, skip 95 and limit 10, the result
      // is 5.
      if (!op.limit.is_parameter() && op.limit.literal >= 0) b = nan_min(b, static_cast<double>(op.limit.literal));
      e.rows = b;
      return e;
    }
    case PlanKind::kDistinct: {
      const auto& op = *node.as<plan::Distinct>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      e.variables = e.children[0].variables;
      double c = e.children[0].rows;
      // Below one row the power is larger than its base (0.5^0.7 is about 0.62), so the input
      // count is kept as the upper limit.
      e.rows = nan_min(std::pow(c, kDistinctExponent), c);
      return e;
    }
    case PlanKind::kUnion: {
      const auto& op = *node.as<plan::Union>();
      CardinalityEstimate e = walk.with_children(node, {op.left.operator->(), op.right.operator->()});
      double l = e.children[0].rows, r = e.children[1].rows;
      // Inputs of 100 and 40 give 140 when duplicates are kept; otherwise half of the smaller side
      // is taken to be duplicates, giving 120.
      e.rows = op.all ? l + r : nan_max(l, r) + 0.5 * nan_min(l, r);
      for (const auto& [name, info] : e.children[0].variables) {
        // A name must exist on both sides to stay in scope, and the left side's information is the
        // one kept.
        if (e.children[1].variables.count(name) != 0) e.variables[name] = info;
      }
      return e;
    }
    case PlanKind::kUnwind: {
      const auto& op = *node.as<plan::Unwind>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      double k = kUnwindDefaultLength;
      // Unwinding a literal null yields no rows, unlike a list of unknown length, which counts as
      // 5.
      if (const auto* literal = op.list.as<LiteralExpr>(); literal && literal->value.kind == LiteralKind::kNull) k = 0;
      if (const auto* list = op.list.as<ListExpr>()) k = static_cast<double>(list->items.size());
      e.rows = e.children[0].rows * k;
      e.variables = e.children[0].variables;
      e.variables[op.alias] = VariableInfo{};
      return e;
    }
    case PlanKind::kEmpty:
      return walk.leaf(node, 1.0);
    case PlanKind::kCrossProduct:
    case PlanKind::kHashJoin:
    case PlanKind::kApply: {
      std::vector<const LogicalPlan*> inputs;
      // The node matches one of these three types, so exactly one of the lines fills `inputs`.
      if (const auto* op = node.as<plan::CrossProduct>()) inputs = {op->left.operator->(), op->right.operator->()};
      if (const auto* op = node.as<plan::HashJoin>()) inputs = {op->left.operator->(), op->right.operator->()};
      if (const auto* op = node.as<plan::Apply>()) inputs = {op->input.operator->(), op->subplan.operator->()};
      CardinalityEstimate e = walk.with_children(node, inputs);
      e.variables = e.children[0].variables;
      add_absent(e.variables, e.children[1].variables);
      double l = e.children[0].rows, r = e.children[1].rows;
      if (node.kind() == PlanKind::kCrossProduct) {
        e.rows = l * r;
      } else if (node.kind() == PlanKind::kApply) {
        // The subplan's rows count per input row. Fewer than one are taken as one: 50 input rows
        // with a subplan of 0.2 stay 50.
        e.rows = nan_max(r, 1.0) * l;
      } else {
        const auto& op = *node.as<plan::HashJoin>();
        double d = 1.0;
        for (const auto& key : op.keys) {
          double nl = expression_distinct_count(key.build, stats, e.children[0].variables).value_or(1.0);
          double nr = expression_distinct_count(key.probe, stats, e.children[1].variables).value_or(1.0);
          // Each key divides the product of both sides by its larger distinct count. With 1000 and
          // 200 rows and counts of 200 and 50, the join gives 1000 rows. If neither count is known
          // the divisor stays 1 and the key reduces nothing.
          d *= nan_max(nan_max(nl, nr), 1.0);
        }
        e.rows = nan_max(l * r / d, 0.0);
        if (op.residual) e.rows *= sel(*op.residual, e.variables, stats);
      }
      return e;
    }
    case PlanKind::kHashSemiJoin:
    case PlanKind::kSemiApply: {
      bool anti;
      std::vector<const LogicalPlan*> inputs;
      if (const auto* op = node.as<plan::HashSemiJoin>()) {
        anti = op->anti;
        inputs = {op->left.operator->(), op->right.operator->()};
      } else {
        const auto* apply = node.as<plan::SemiApply>();
        anti = apply->anti;
        inputs = {apply->input.operator->(), apply->subplan.operator->()};
      }
      CardinalityEstimate e = walk.with_children(node, inputs);
      e.variables = e.children[0].variables;
      double l = e.children[0].rows;
      double x = semi_fraction(l, e.children[1].rows);
      // With 100 left rows and a fraction of 0.25, the plain form keeps 25 and the anti form 75.
      e.rows = nan_max(anti ? l * (1.0 - x) : l * x, 0.0);
      if (const auto* op = node.as<plan::HashSemiJoin>(); op != nullptr && plan::semi_join_partner_step(*op)) {
        e.detail = "partners tested";
      }
      return e;
    }
    case PlanKind::kArgument: {
      CardinalityEstimate e = walk.leaf(node, 1.0);
      // Names from outside are entered without label or types, so lookups inside the subplan find
      // no statistics through them.
      for (const auto& name : node.as<plan::Argument>()->variables) e.variables[name] = VariableInfo{};
      return e;
    }
    case PlanKind::kPatternList: {
      const auto& op = *node.as<plan::PatternList>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->(), op.subplan.operator->()});
      // The list is one more column on each input row, so the subplan's own row count does not
      // enter here.
      e.rows = e.children[0].rows;
      e.variables = e.children[0].variables;
      e.variables[op.alias] = VariableInfo{};
      return e;
    }
    case PlanKind::kCreate:
    case PlanKind::kMerge:
    case PlanKind::kSet:
    case PlanKind::kRemove:
    case PlanKind::kDelete: {
      std::vector<const LogicalPlan*> inputs = node.children();
      CardinalityEstimate e = walk.with_children(node, inputs);
      // A write may stand at the start of a plan and have no input.
      if (!e.children.empty()) e.variables = e.children[0].variables;
      // Create and Merge can bind new names; for the other writes this stays null and the scope is
      // the input's.
      const std::vector<plan::CreateElement>* elements = nullptr;
      if (const auto* op = node.as<plan::Create>()) elements = &op->elements;
      if (const auto* op = node.as<plan::Merge>()) elements = &op->pattern;
      if (elements != nullptr) {
        for (const auto& element : *elements) {
          if (const auto* n = std::get_if<plan::CreateNode>(&element)) {
            e.variables[n->variable] = VariableInfo{
                n->labels.empty() ? std::nullopt : std::optional<std::string>(n->labels.front()), std::nullopt};
          } else if (const auto* r = std::get_if<plan::CreateRelationship>(&element); r && r->variable) {
            e.variables[*r->variable] = VariableInfo{std::nullopt, std::vector<std::string>{r->edge_type}};
          }
        }
      }
      // Writes are estimated at zero rows, so operators above that multiply their input also come
      // to zero.
      e.rows = 0.0;
      return e;
    }
    case PlanKind::kForeach: {
      const auto& op = *node.as<plan::Foreach>();
      CardinalityEstimate e = walk.with_children(node, {op.input.operator->()});
      e.rows = e.children[0].rows;
      e.variables = e.children[0].variables;
      return e;
    }
    case PlanKind::kMultiwayJoin: {
      const auto& op = *node.as<plan::MultiwayJoin>();
      // The node is a leaf of the estimate; its rows come from the relation and label statistics
      // alone.
      CardinalityEstimate e = walk.leaf(node, multiway_rows(op, stats));
      for (const auto& var : op.vars) e.variables[var.name] = VariableInfo{var.label, std::nullopt};
      return e;
    }
    case PlanKind::kEdgeTypeCount: {
      CardinalityEstimate e = walk.leaf(node, 1.0);
      e.variables[node.as<plan::EdgeTypeCount>()->alias] = VariableInfo{};
      return e;
    }
    case PlanKind::kVectorSearch: {
      const auto& op = *node.as<plan::VectorSearch>();
      // A literal k is taken as the row count; a k given as a parameter counts as 10.
      CardinalityEstimate e = walk.leaf(node, operand_count(op.k, kVectorSearchDefaultK));
      e.variables[op.node_alias] = VariableInfo{};
      e.variables[op.score_alias] = VariableInfo{};
      return e;
    }
    case PlanKind::kCallProcedure: {
      CardinalityEstimate e = walk.leaf(node, kProcedureRows);
      for (const auto& y : node.as<plan::CallProcedure>()->yields) e.variables[y.alias] = VariableInfo{};
      return e;
    }
  }
  // Any plan kind without a case above counts as one row with no variables.
  return walk.leaf(node, 1.0);
}

}  // namespace

// Mean number of relationships one node offers to a step; a null or empty `types` means any type.
// If at least one named type has statistics, the unknown ones add nothing: 3.0 and an unknown type
// give 3.0. If none has, each counts as 2.
double mean_step_degree(const std::vector<std::string>* types, plan::Direction direction,
                        const OptimizerStatistics& statistics) {
  double d = 0.0;
  if (types != nullptr && !types->empty()) {
    const double fallback = kDefaultDegreePerType * static_cast<double>(types->size());
    if (statistics.edge_types.empty()) return fallback;
    bool found = false;
    for (const std::string& type : *types) {
      auto it = statistics.edge_types.find(type);
      if (it == statistics.edge_types.end()) continue;
      found = true;
      d += std::max(edge_degree(it->second, direction), 0.0);
    }
    return found ? d : fallback;
  }
  for (const auto& [name, s] : statistics.edge_types) d += edge_degree(s, direction);
  // A named type with a known degree of zero is returned as zero above, but a zero sum over all
  // types is replaced by the default.
  return d > 0 ? d : kDefaultDegreePerType;
}

// A node met at the end of a relationship is met once per such
// relationship, so the rows leaving it number, summed over the nodes,
// entering degree x leaving degree: over the relationships that entered,
// the mean of the leaving degree weighed by the entering one, not the
// plain mean. Walking the same way again, the relationship that entered is
// not taken twice.
std::optional<double> through_step_degree(const OptimizerStatistics& statistics, const std::string& type,
                                          bool entered_in, bool leaves_out) {
  auto it = statistics.edge_types.find(type);
  // Returning on zero edges also protects the divisions by edge_count below.
  if (it == statistics.edge_types.end() || it->second.edge_count == 0) return std::nullopt;
  const EdgeTypeStatistics& s = it->second;
  double pairs;
  // Equal flags mean the walk goes on in the same direction: the node is entered by an incoming
  // relationship and left by an outgoing one, or the reverse, so the sum needed is in-degree times
  // out-degree.
  if (entered_in == leaves_out) {
    if (s.out_in_sum) {
      pairs = *s.out_in_sum;
    } else {
      // Not read: between the pairs of independent degrees and those of
      // degrees in step (the Cauchy-Schwarz bound), their geometric mean.
      const double nodes = std::max(static_cast<double>(statistics.total_nodes), 1.0);
      const double edges = static_cast<double>(s.edge_count);
      // With 100 nodes and 500 edges this is 2500 pairs, or 5 per edge, which is the plain mean
      // degree.
      const double independent = edges * edges / nodes;
      const double bound = std::sqrt(s.out_square_sum * s.in_square_sum);
      if (!(bound > 0)) return std::nullopt;
      // If the bound is 10000 pairs against 2500 independent ones, the result is 5000, or 10 per
      // edge. The inner maximum keeps the upper figure from falling below the lower one.
      pairs = std::sqrt(std::max(independent, 1.0) * std::max(bound, independent));
    }
  } else {
    // Here the walk turns round, so the same degree counts twice. A node entered by 3
    // relationships gives 9 pairs; taking away the 3 that pair a relationship with itself leaves
    // 6, or 2 per entering one.
    const double squares = entered_in ? s.in_square_sum : s.out_square_sum;
    if (!(squares > 0)) return std::nullopt;
    pairs = squares - static_cast<double>(s.edge_count);
  }
  return nan_max(pairs / static_cast<double>(s.edge_count), 0.0);
}

CardinalityEstimate estimate_cardinality(const LogicalPlan& plan, const OptimizerStatistics& statistics) {
  return estimate(plan, statistics);
}

// The context points into `statistics`, which must therefore outlive it.
SelectivityContext build_selectivity_context(const VariableMap& variables, const OptimizerStatistics& statistics) {
  SelectivityContext context;
  context.statistics = &statistics;
  // With one label holding every node counted, a node without a label in
  // the pattern is one of its nodes.
  const LabelStatistics* only = nullptr;
  size_t labelled = 0;
  for (const auto& [name, label] : statistics.labels) {
    if (label.node_count == 0) continue;
    ++labelled;
    only = &label;
  }
  // `only` is read after the count is known to be 1, and so is not null there.
  if (labelled != 1 || only->node_count != statistics.total_nodes) only = nullptr;
  for (const auto& [name, info] : variables) {
    if (!info.label) {
      // A variable with types is a relationship, so the single node label does not apply to it.
      if (only != nullptr && !info.types) context.variable_labels[name] = only;
      continue;
    }
    auto it = statistics.labels.find(*info.label);
    if (it != statistics.labels.end()) context.variable_labels[name] = &it->second;
  }
  return context;
}

// Multiplies the distinct counts that are known and ignores the other items, then keeps the result
// between 1 and `rows`: counts of 10 and 20 give 200 for 1000 rows, but 150 for 150. Zero rows
// return early, since the floor would otherwise make them 1.
double distinct_estimate(double rows, const std::vector<plan::ProjectItem>& items,
                         const OptimizerStatistics& statistics, const VariableMap& variables) {
  if (rows == 0.0) return 0.0;
  bool any = false;
  double product = 1.0;
  for (const auto& item : items) {
    if (auto n = expression_distinct_count(item.expression, statistics, variables)) {
      any = true;
      product *= *n;
    }
  }
  if (any) return nan_max(nan_min(product, rows), 1.0);
  return nan_max(std::pow(rows, kDistinctExponent), 1.0);
}

// Answers for two forms: a property of a labelled variable, from its recorded distinct count, and
// a bare variable, from the number of nodes or relationships it can stand for. Everything else is
// unknown, and callers choose their own default.
std::optional<double> expression_distinct_count(const Expr& expression, const OptimizerStatistics& statistics,
                                                const VariableMap& variables) {
  if (const auto* access = expression.as<PropertyExpr>()) {
    const auto* var = access->base->as<VariableExpr>();
    // The base must itself be a variable, so a nested access such as a.b.c is unknown.
    if (var == nullptr) return std::nullopt;
    auto info = variables.find(var->name.text);
    if (info == variables.end() || !info->second.label) return std::nullopt;
    auto label = statistics.labels.find(*info->second.label);
    if (label == statistics.labels.end()) return std::nullopt;
    auto property = label->second.properties.find(access->key.text);
    if (property == label->second.properties.end() || !property->second.ndv) return std::nullopt;
    return static_cast<double>(*property->second.ndv);
  }
  if (const auto* var = expression.as<VariableExpr>()) {
    auto info = variables.find(var->name.text);
    if (info == variables.end()) return std::nullopt;
    if (info->second.label) {
      auto label = statistics.labels.find(*info->second.label);
      if (label == statistics.labels.end()) return std::nullopt;
      return static_cast<double>(label->second.node_count);
    }
    if (info->second.types && !info->second.types->empty() && !statistics.edge_types.empty()) {
      double sum = 0.0;
      for (const auto& type : *info->second.types) {
        auto it = statistics.edge_types.find(type);
        if (it != statistics.edge_types.end()) sum += static_cast<double>(it->second.edge_count);
      }
      // A sum of zero is reported as unknown, so that callers do not multiply by it.
      if (sum == 0.0) return std::nullopt;
      return sum;
    }
  }
  return std::nullopt;
}

// The identifiers get default spans, since a rebuilt access has no place in the query text. The
// height of 2 covers the variable and the access above it.
Expr property_access_expr(const std::string& variable, const std::string& key) {
  Expr base;
  base.node = VariableExpr{Ident{variable, Span{}, false}};
  Expr e;
  e.height = 2;
  e.node = PropertyExpr{Box<Expr>(std::move(base)), Ident{key, Span{}, false}};
  return e;
}

// Maps the storage kinds onto fewer literal kinds, and the width and date meaning are lost on the
// way: a date becomes its plain stored integer, and bytes become a string literal.
Expr scalar_to_literal(const storage::PredicateScalar& scalar) {
  using K = storage::PredicateScalar::Kind;
  Literal literal;
  switch (scalar.kind) {
    case K::kBool: literal.kind = LiteralKind::kBool; literal.boolean = scalar.b; break;
    case K::kInt32:
    case K::kInt64:
    case K::kDate:
    case K::kTimestamp: literal.kind = LiteralKind::kInteger; literal.integer = scalar.i; break;
    case K::kFloat32:
    case K::kFloat64: literal.kind = LiteralKind::kFloat; literal.number = scalar.f; break;
    case K::kUtf8:
    case K::kLargeUtf8:
    case K::kBytes: literal.kind = LiteralKind::kString; literal.text = scalar.s; break;
  }
  return literal_expr(std::move(literal));
}

// Gives callers outside the same text the estimates carry in `detail`, so both describe a step
// alike.
std::string explained_step(const plan::Expand& op) { return step_detail(op); }

std::string explained_node(const std::string& variable, const std::optional<std::string>& label) {
  return node_detail(variable, label);
}

}  // namespace velkor::query::cost
