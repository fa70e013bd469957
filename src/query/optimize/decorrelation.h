// File: query/optimize/decorrelation.h
//
// The steps of decorrelate_semi_applies, exposed for tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::passes::decorrelation {

void collect_argument_vars(const plan::LogicalPlan& plan, std::vector<std::vector<std::string>>& out);
void collect_outer_labels(const plan::LogicalPlan& plan, std::map<std::string, std::optional<std::string>>& out);
bool subplan_supported(const plan::LogicalPlan& plan);
// The subplan with the Argument importing `var` replaced by a scan of `label`;
// an error for an operator outside the supported chain.
core::Result<plan::LogicalPlan, std::string> replace_argument(plan::LogicalPlan plan, const std::string& var,
                                                              const std::string& label);
Expr id_key(const std::string& var);

}  // namespace velkor::query::passes::decorrelation
