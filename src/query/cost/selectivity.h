// File: query/cost/selectivity.h
//
// predicate_selectivity: the fraction of rows reaching a predicate that
// satisfy it, from the label statistics of the variables in scope. Anything
// not recognised gets a fixed default, so it never fails. Results are not
// clamped here (a label ratio may exceed 1, degenerate statistics may give
// NaN); callers clamp to [0, 1] and read NaN as 0.5.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "query/cost/statistics.h"
#include "query/parser/ast.h"

namespace velkor::query::cost {

struct SelectivityContext {
  std::map<std::string, const LabelStatistics*> variable_labels;
  const OptimizerStatistics* statistics = nullptr;
};

double predicate_selectivity(const Expr& predicate, const SelectivityContext& context);

// (variable, key, literal) when `first` is v.p and `second` a literal.
std::optional<std::tuple<std::string, std::string, Literal>> match_property_literal(const Expr& first,
                                                                                   const Expr& second);

const PropertyStatistics* lookup_property_statistics(const SelectivityContext& context, const std::string& variable,
                                                     const std::string& key);

double comparison_selectivity(BinaryOp op, const PropertyStatistics& statistics, const Literal& literal);

}  // namespace velkor::query::cost
