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
        // A moved-from link (only while a plan is being freed) has no child.
        auto add = [&](auto& box) {
          if (box.get() != nullptr) out.push_back(box.get());
        };
        if constexpr (requires { node.input; }) add(node.input);
        if constexpr (requires { node.subplan; }) add(node.subplan);
        if constexpr (std::is_same_v<T, Foreach>) add(node.body);
        if constexpr (requires { node.left; node.right; }) {
          add(node.left);
          add(node.right);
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
