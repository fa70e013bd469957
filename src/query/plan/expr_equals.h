// File: query/plan/expr_equals.h
//
// Structural equality of syntax-tree expressions and patterns, every field
// compared: kinds, names (with their spans and quoting), literals (floats by
// their bits, so the relation is reflexive), operators, flags and spans; the
// derived `height` is not compared. plan_equals is built on it, so an
// optimiser round that only rebuilds expressions still reaches its fixed
// point.
//
// Recursion follows the tree, whose height the parser bounds. Pure.
#pragma once

#include "query/parser/ast.h"

namespace velkor::query::plan {

bool expr_equals(const Expr& a, const Expr& b);
bool pattern_chain_equals(const PatternChain& a, const PatternChain& b);
bool path_pattern_equals(const PathPattern& a, const PathPattern& b);

}  // namespace velkor::query::plan
