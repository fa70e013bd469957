// Filter conjuncts sink towards the operators that bind their variables, and
// tests of a scanned node's property against a literal become predicates of
// the scan, which the storage read path applies (and uses to skip row
// groups). The storage row test compares as the evaluator's =, <, ... do
// (integers meet floats by value, NaN matches nothing, -0.0 equals 0.0), so a
// converted conjunct keeps exactly the rows its Filter kept.
#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

using plan::NameSet;
using storage::PredicateScalar;
using storage::PropertyPredicate;

NameSet vars_of(const Expr& e) {
  NameSet names;
  plan::expression_variables(e, names);
  return names;
}

// An empty set is a subset of any other, so a conjunct without variables passes this test wherever
// it is used.
bool subset(const NameSet& a, const NameSet& b) {
  for (const auto& name : a) {
    if (b.count(name) == 0) return false;
  }
  return true;
}

// An empty set shares nothing, so a conjunct without variables counts as independent of whatever
// names it is tested against.
bool shares(const NameSet& a, const NameSet& b) {
  for (const auto& name : a) {
    if (b.count(name) != 0) return true;
  }
  return false;
}

NameSet bound_by(const LogicalPlan& plan) {
  NameSet names;
  plan.bound_variables(names);
  return names;
}

std::optional<PredicateScalar> scalar_of(const Expr& e) {
  const auto* literal = e.as<LiteralExpr>();
  if (literal == nullptr) return std::nullopt;
  const Literal& v = literal->value;
  switch (v.kind) {
    case LiteralKind::kInteger: return PredicateScalar::int64(v.integer);
    case LiteralKind::kFloat: return PredicateScalar::float64(v.number);
    case LiteralKind::kString: return PredicateScalar::utf8(v.text);
    case LiteralKind::kBool: return PredicateScalar::boolean(v.boolean);
    // A null literal has no scalar, so n.age = null is not converted and stays with the evaluator.
    case LiteralKind::kNull: return std::nullopt;
  }
  return std::nullopt;
}

// v.key, except the key "_id", which reads the node's identifier rather than
// a stored property.
const PropertyExpr* stored_property(const Expr& e, const std::string& var) {
  const PropertyExpr* access = property_of(e, var);
  if (access == nullptr || access->key.text == "_id") return nullptr;
  return access;
}

// The scan predicate has the property on the left. With mirrored set, the property stood on the
// right and the order operators turn round: 30 >= n.k becomes kLe on k. Equality is the same both
// ways.
std::optional<PropertyPredicate::Op> comparison_op(BinaryOp op, bool mirrored) {
  using Op = PropertyPredicate::Op;
  switch (op) {
    case BinaryOp::kEq: return Op::kEq;
    case BinaryOp::kLt: return mirrored ? Op::kGt : Op::kLt;
    case BinaryOp::kLe: return mirrored ? Op::kGe : Op::kLe;
    case BinaryOp::kGt: return mirrored ? Op::kLt : Op::kGt;
    case BinaryOp::kGe: return mirrored ? Op::kLe : Op::kGe;
    // Operators without a scan counterpart, <> among them, give no value, which keeps the conjunct
    // in a Filter.
    default: return std::nullopt;
  }
}

// Converts a conjunct as a whole or not at all. An empty result tells the caller to keep the
// expression, so returning a predicate that is only close to the original would change the rows.
std::optional<PropertyPredicate> convert(const Expr& c, const std::string& var) {
  if (const auto* binary = c.as<BinaryExpr>()) {
    if (const PropertyExpr* left = stored_property(*binary->left, var)) {
      auto op = comparison_op(binary->op, false);
      auto value = scalar_of(*binary->right);
      if (op && value) return PropertyPredicate::compare(*op, left->key.text, std::move(*value));
    }
    // Also reached when the left side is a stored property but the right side is no literal. For
    // n.a = n.b both attempts fail, since neither side is a literal.
    if (const PropertyExpr* right = stored_property(*binary->right, var)) {
      auto op = comparison_op(binary->op, true);
      auto value = scalar_of(*binary->left);
      if (op && value) return PropertyPredicate::compare(*op, right->key.text, std::move(*value));
    }
    return std::nullopt;
  }
  if (const auto* in = c.as<InExpr>()) {
    const PropertyExpr* access = stored_property(*in->element, var);
    const auto* list = in->list->as<ListExpr>();
    if (access == nullptr || list == nullptr) return std::nullopt;
    std::vector<PredicateScalar> values;
    // One item that is not a literal, or is null, refuses the whole list; nothing is converted in
    // part.
    for (const Expr& item : list->items) {
      auto value = scalar_of(item);
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    return PropertyPredicate::in(access->key.text, std::move(values));
  }
  if (const auto* test = c.as<IsNullExpr>()) {
    const PropertyExpr* access = stored_property(*test->operand, var);
    if (access == nullptr) return std::nullopt;
    return test->negated ? PropertyPredicate::is_not_null(access->key.text) : PropertyPredicate::is_null(access->key.text);
  }
  return std::nullopt;
}

// Puts the conjuncts that could not sink into one new Filter above the node, or returns the node
// bare when there are none, so no empty Filters appear.
LogicalPlan wrap(LogicalPlan node, std::vector<Expr> stay) {
  std::optional<Expr> predicate = plan::combine_conjuncts(std::move(stay));
  if (!predicate) return node;
  return LogicalPlan(plan::Filter{plan::PlanBox(std::move(node)), std::move(*predicate)});
}

// Rewrites the input in its box. Callers do this even with nothing to push, because the recursion
// is also what reaches the Filters further down.
void push_into(plan::PlanBox& input, std::vector<Expr> pending) {
  *input = push_down_predicates(std::move(*input), std::move(pending));
}

// Splits by the names the operator binds itself: independent conjuncts sink.
LogicalPlan split_at(LogicalPlan& node, plan::PlanBox& input, std::vector<Expr> pending, const NameSet& own) {
  auto [sink, stay] = partition_by_vars(std::move(pending), own);
  // The box lies inside node, so it has to be rewritten before node is moved into the wrapper.
  push_into(input, std::move(sink));
  return wrap(std::move(node), std::move(stay));
}

}  // namespace

// The first half of the pair holds the conjuncts that read none of the names, the second half the
// rest, each in the original order. For the name b, a.x = 1 goes to the first, while b.y = 2 and
// a.z = b.z go to the second.
std::pair<std::vector<Expr>, std::vector<Expr>> partition_by_vars(std::vector<Expr> conjuncts, const NameSet& names) {
  std::vector<Expr> independent, dependent;
  for (Expr& c : conjuncts) {
    (shares(vars_of(c), names) ? dependent : independent).push_back(std::move(c));
  }
  return {std::move(independent), std::move(dependent)};
}

// pending holds the conjuncts met above this operator that still need a place. Each case must hand
// every one of them to an input, turn it into a scan predicate or wrap it around the result; one
// that is forgotten would let extra rows through.
LogicalPlan push_down_predicates(LogicalPlan plan, std::vector<Expr> pending) {
  switch (plan.kind()) {
    case plan::PlanKind::kFilter: {
      auto& filter = *plan.as<plan::Filter>();
      // The Filter itself dissolves here. Its conjuncts join those from above and turn up again as
      // a new Filter wherever they stop, which also merges stacked Filters.
      for (Expr& c : plan::split_conjuncts(filter.predicate)) pending.push_back(std::move(c));
      LogicalPlan input = std::move(*filter.input);
      return push_down_predicates(std::move(input), std::move(pending));
    }
    case plan::PlanKind::kNodeScan: {
      auto& scan = *plan.as<plan::NodeScan>();
      std::vector<Expr> stay;
      // Converted predicates are added to those the scan already has, so a later run with nothing
      // pending leaves the list as it is.
      for (Expr& c : pending) {
        if (auto predicate = convert(c, scan.variable)) {
          scan.predicates.push_back(std::move(*predicate));
        } else {
          stay.push_back(std::move(c));
        }
      }
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kNodeById: {
      auto& op = *plan.as<plan::NodeById>();
      // The seek binds only this name. Conjuncts about the rows it is fed with do not read it and
      // can be tested before the seek.
      NameSet own{op.variable};
      return split_at(plan, op.input, std::move(pending), own);
    }
    case plan::PlanKind::kNodeByPropertyValue: {
      auto& op = *plan.as<plan::NodeByPropertyValue>();
      NameSet own{op.variable};
      return split_at(plan, op.input, std::move(pending), own);
    }
    case plan::PlanKind::kExpand: {
      auto& op = *plan.as<plan::Expand>();
      // A target bound below (a cycle, or the far end of a shortest path)
      // is the input's: tests of it sink there.
      NameSet own;
      if (!op.target_bound) own.insert(op.target);
      if (op.rel_variable) own.insert(*op.rel_variable);
      if (op.path_variable) own.insert(*op.path_variable);
      return split_at(plan, op.input, std::move(pending), own);
    }
    case plan::PlanKind::kUnwind: {
      auto& op = *plan.as<plan::Unwind>();
      // The alias exists only once the list is unrolled, so tests of it stay above while tests of
      // the incoming row sink.
      NameSet own{op.alias};
      return split_at(plan, op.input, std::move(pending), own);
    }
    case plan::PlanKind::kPatternList: {
      auto& op = *plan.as<plan::PatternList>();
      NameSet own{op.alias};
      return split_at(plan, op.input, std::move(pending), own);
    }
    case plan::PlanKind::kProject: {
      auto& op = *plan.as<plan::Project>();
      // Only names that go through unchanged may be tested below. After WITH a AS b, a test of b
      // has to stay above the Project, because underneath it b is unbound or something else.
      NameSet passed;
      for (const auto& item : op.items) {
        const std::string* name = variable_name(item.expression);
        if (name != nullptr && *name == item.alias) passed.insert(item.alias);
      }
      std::vector<Expr> sink, stay;
      for (Expr& c : pending) (subset(vars_of(c), passed) ? sink : stay).push_back(std::move(c));
      push_into(op.input, std::move(sink));
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kAggregate: {
      auto& op = *plan.as<plan::Aggregate>();
      std::vector<Expr> sink, stay;
      // Without grouping keys the Aggregate yields a row even for no input,
      // so nothing may sink below it (a false conjunct must still drop that row).
      if (op.keys.empty()) {
        stay = std::move(pending);
      } else {
        // A test of a grouping key keeps or drops whole groups, so testing each row first gives
        // the same result. An aggregate such as c in c > 2 has no value until its group is
        // complete.
        NameSet keys, aggregates;
        for (const auto& key : op.keys) {
          const std::string* name = variable_name(key.expression);
          if (name != nullptr && *name == key.alias) keys.insert(key.alias);
        }
        for (const auto& agg : op.aggregates) aggregates.insert(agg.alias);
        for (Expr& c : pending) {
          NameSet vars = vars_of(c);
          (subset(vars, keys) && !shares(vars, aggregates) ? sink : stay).push_back(std::move(c));
        }
      }
      // Without keys sink is empty, but the call still has to be made so that Filters below the
      // Aggregate are pushed.
      push_into(op.input, std::move(sink));
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kUnion: {
      auto& op = *plan.as<plan::Union>();
      NameSet left = bound_by(*op.left), right = bound_by(*op.right);
      std::vector<Expr> sink, stay;
      for (Expr& c : pending) {
        NameSet vars = vars_of(c);
        (subset(vars, left) && subset(vars, right) ? sink : stay).push_back(std::move(c));
      }
      // The left branch gets a copy and the right one takes the original, because each needs the
      // full set of conjuncts.
      push_into(op.left, sink);
      push_into(op.right, std::move(sink));
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kCrossProduct:
    case plan::PlanKind::kHashJoin: {
      // Both operators have a left and a right input, and the boxes are all this case needs, so
      // the two share the code below. Keys and residual of a HashJoin are not touched.
      plan::PlanBox* left_box;
      plan::PlanBox* right_box;
      if (auto* op = plan.as<plan::CrossProduct>()) {
        left_box = &op->left;
        right_box = &op->right;
      } else {
        auto* join = plan.as<plan::HashJoin>();
        left_box = &join->left;
        right_box = &join->right;
      }
      NameSet left = bound_by(**left_box), right = bound_by(**right_box);
      std::vector<Expr> to_left, to_right, stay;
      for (Expr& c : pending) {
        NameSet vars = vars_of(c);
        // A conjunct stays above when it reads both sides, as a.z = b.z does, and also when it
        // reads neither, as a constant does.
        bool l = shares(vars, left), r = shares(vars, right);
        if (l && !r) {
          to_left.push_back(std::move(c));
        } else if (r && !l) {
          to_right.push_back(std::move(c));
        } else {
          stay.push_back(std::move(c));
        }
      }
      push_into(*left_box, std::move(to_left));
      push_into(*right_box, std::move(to_right));
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kHashSemiJoin: {
      auto& op = *plan.as<plan::HashSemiJoin>();
      // The names bound by the left input decide. The operator only keeps or drops left rows, so a
      // test of them gives the same result before it as after it.
      NameSet left = bound_by(*op.left);
      std::vector<Expr> sink, stay;
      for (Expr& c : pending) (subset(vars_of(c), left) ? sink : stay).push_back(std::move(c));
      push_into(op.left, std::move(sink));
      return wrap(std::move(plan), std::move(stay));
    }
    case plan::PlanKind::kSemiApply: {
      auto& op = *plan.as<plan::SemiApply>();
      // Rows of the input are kept or dropped without gaining names, so every conjunct can sink
      // and nothing is left to wrap.
      push_into(op.input, std::move(pending));
      return plan;
    }
    // Conjuncts do not cross these operators. Below a TopN, for instance, a test would change
    // which rows make up the first three, and below a Set it would see the value from before the
    // write.
    case plan::PlanKind::kTopN:
    case plan::PlanKind::kDistinct:
    case plan::PlanKind::kApply:
    case plan::PlanKind::kCreate:
    case plan::PlanKind::kMerge:
    case plan::PlanKind::kSet:
    case plan::PlanKind::kRemove:
    case plan::PlanKind::kDelete:
    case plan::PlanKind::kForeach: {
      // The first child is taken as the input and starts afresh with no conjuncts, so Filters
      // under the barrier still sink among themselves.
      LogicalPlan* input = plan.children().front();
      *input = push_down_predicates(std::move(*input), {});
      return wrap(std::move(plan), std::move(pending));
    }
    default:
      // The conjuncts stop here and nothing below this operator is visited.
      return wrap(std::move(plan), std::move(pending));
  }
}

}  // namespace velkor::query::passes
