// File: query/plan/plan_utils.h
//
// The predicate helpers that lowering and the optimiser passes share:
// splitting a predicate into its AND-ed conjuncts, joining conjuncts back
// into one predicate, and the variable names an expression mentions.
//
// All are pure; nothing here changes its input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace velkor::query::plan {

// The conjuncts of `expr` left to right, however its ANDs nest; an AND under
// any other operator is not split. Each element is a deep copy.
std::vector<Expr> split_conjuncts(const Expr& expr);

// Nothing for no conjunct, the one conjunct unchanged, else the left-deep
// AND ((c1 AND c2) AND c3), each AND spanning from c1 to its right operand.
std::optional<Expr> combine_conjuncts(std::vector<Expr> conjuncts);

// The relationship variables a uniqueness test keeps apart (lowering's
// `__distinct_relationships(r, earlier...)` above an Expand), in argument
// order; nothing for any other expression or an argument that is no
// variable.
std::optional<std::vector<std::string>> distinct_relationship_names(const Expr& expr);

// Every variable name mentioned anywhere in the expression, patterns,
// comprehension variables and EXISTS bodies included.
void expression_variables(const Expr& expr, NameSet& names);

// The variables `expr` reads, added to `names`; false when it holds a
// pattern, a subquery, a comprehension or `*`, whose reads are no
// expressions (then `names` is incomplete).
bool expression_names(const Expr& expr, NameSet& names);

}  // namespace velkor::query::plan
