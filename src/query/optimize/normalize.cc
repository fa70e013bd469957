// Tidies Filters: a literal-true Filter goes, a Filter that only repeats the
// label test its Expand already makes on a fresh target goes, and stacked
// Filters merge into one so that the next passes see one Filter per operator.
#include <cctype>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_support.h"
#include "query/plan/plan_utils.h"

namespace velkor::query::passes {
namespace {

bool is_true_literal(const Expr& e) {
  const auto* literal = e.as<LiteralExpr>();
  return literal != nullptr && literal->value.kind == LiteralKind::kBool && literal->value.boolean;
}

bool is_label_eq_name(const std::vector<Ident>& name) {
  if (name.empty()) return false;
  static constexpr std::string_view kName = "__label_eq";
  const std::string& first = name.front().text;
  if (first.size() != kName.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(first[i])) != kName[i]) return false;
  }
  return true;
}

// The Expand itself tests its target's labels only when it binds a new
// target on every row it yields; an optional expansion yields a row with a
// null target, and a bound target is not tested.
bool expand_tests_label(const plan::Expand& expand, const Expr& predicate) {
  if (expand.optional || expand.target_bound) return false;
  const auto* call = predicate.as<FunctionCallExpr>();
  if (call == nullptr || !is_label_eq_name(call->name) || call->args.size() != 2) return false;
  const std::string* var = variable_name(call->args[0]);
  const auto* label = call->args[1].as<LiteralExpr>();
  if (var == nullptr || *var != expand.target || label == nullptr || label->value.kind != LiteralKind::kString) {
    return false;
  }
  for (const std::string& l : expand.target_labels) {
    if (l == label->value.text) return true;
  }
  return false;
}

void normalize(LogicalPlan& node) {
  for (LogicalPlan* child : pass_inputs(node, kInputsOnly)) normalize(*child);
  auto* filter = node.as<plan::Filter>();
  if (filter == nullptr) return;
  if (is_true_literal(filter->predicate)) {
    LogicalPlan input = std::move(*filter->input);
    node = std::move(input);
    return;
  }
  if (const auto* expand = filter->input->as<plan::Expand>(); expand && expand_tests_label(*expand, filter->predicate)) {
    LogicalPlan input = std::move(*filter->input);
    node = std::move(input);
    return;
  }
  if (auto* inner = filter->input->as<plan::Filter>()) {
    std::vector<Expr> conjuncts = plan::split_conjuncts(inner->predicate);
    for (Expr& c : plan::split_conjuncts(filter->predicate)) conjuncts.push_back(std::move(c));
    std::optional<Expr> merged = plan::combine_conjuncts(std::move(conjuncts));
    LogicalPlan below = std::move(*inner->input);
    node = LogicalPlan(plan::Filter{plan::PlanBox(std::move(below)), std::move(*merged)});
  }
}

}  // namespace

LogicalPlan normalize_filters(LogicalPlan plan) {
  normalize(plan);
  return plan;
}

}  // namespace velkor::query::passes
