/*
 * Drives the plan rewrites to a fixed point. After a one-time count rewrite, each round hands a
 * plan by move from pass to pass, and the result is compared with the round's input to decide
 * whether another is needed. Pass order matters, since later passes match shapes that earlier ones
 * leave.
 */
#include "query/optimize/optimize.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "query/optimize/passes.h"

namespace velkor::query {
namespace passes {

// The factorised executor runs a MultiwayJoin (the row executor refuses
// it), so the rewrite is on whenever both switches are.
inline constexpr bool kMultiwayJoinExecutable = true;

LogicalPlan run_round(const LogicalPlan& input, const cost::OptimizerStatistics& statistics) {
  // The passes consume their argument, while the caller still needs `input` intact for its
  // equality test.
  LogicalPlan plan = plan::clone_plan(input);
  plan = select_seeks(std::move(plan), statistics);
  plan = push_down_predicates(std::move(plan), {});
  // Merging stacked Filters first lets the hash-join pass, which looks only at the Filter directly
  // above a CrossProduct, see every conjunct.
  plan = normalize_filters(std::move(plan));
  plan = introduce_hash_joins(std::move(plan), statistics);
  plan = decorrelate_semi_applies(std::move(plan));
  plan = choose_build_side(std::move(plan), statistics);
  if (kMultiwayJoinExecutable && wcoj_enabled() && factorize_enabled()) {
    plan = rewrite_multiway_joins(std::move(plan));
  } else {
    plan = rewrite_multiway_counts(std::move(plan));
  }
  // Collected last, so the requirements describe the plan as rewritten above.
  RequiredProperties required;
  collect_required_properties(plan, required);
  return push_down_projections(std::move(plan), required);
}

}  // namespace passes

bool optimizer_enabled() {
  const char* raw = std::getenv("VELKOR_OPTIMIZE");
  if (raw == nullptr) return true;
  std::string value(raw);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Case is ignored but spaces are not trimmed: "OFF" disables, "off " does not.
  return !(value == "off" || value == "0" || value == "false" || value == "no");
}

plan::LogicalPlan optimize(plan::LogicalPlan lowered, const cost::OptimizerStatistics& statistics) {
  if (!optimizer_enabled()) return lowered;
  plan::LogicalPlan current = passes::rewrite_edge_type_count(std::move(lowered));
  for (int iteration = 0; iteration < kMaxOptimizerIterations; ++iteration) {
    plan::LogicalPlan next = passes::run_round(current, statistics);
    if (plan::plan_equals(next, current)) return next;
    current = std::move(next);
  }
  // Round limit reached: the latest plan is returned though another round might still change it.
  return current;
}

}  // namespace velkor::query
