// LogicalPlan::children: the child operators in their fixed order, the one
// generic walk over a plan.

#include "query/plan/logical_plan.h"

namespace velkor::query::plan {
namespace {

template <class Plan, class Out>
void collect_children(Plan& plan, Out& out) {
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (requires { node.input; }) out.push_back(node.input.get());
        if constexpr (requires { node.subplan; }) out.push_back(node.subplan.get());
        if constexpr (std::is_same_v<T, Foreach>) out.push_back(node.body.get());
        if constexpr (requires { node.left; node.right; }) {
          out.push_back(node.left.get());
          out.push_back(node.right.get());
        }
      },
      plan.node);
}

}  // namespace

std::vector<const LogicalPlan*> LogicalPlan::children() const {
  std::vector<const LogicalPlan*> out;
  collect_children(*this, out);
  return out;
}

std::vector<LogicalPlan*> LogicalPlan::children() {
  std::vector<LogicalPlan*> out;
  collect_children(*this, out);
  return out;
}

}  // namespace velkor::query::plan
