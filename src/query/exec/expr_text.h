// File: query/exec/expr_text.h
//
// parse_expression_text: one Cypher expression on its own (no clause
// around it), with spans counted in that text. The expression tools and
// scenario tests use it to evaluate expressions without a statement.
#pragma once

#include <string_view>

#include "core/result.h"
#include "query/parser/ast.h"
#include "query/parser/diagnostic.h"

namespace velkor::query {

core::Result<Expr, Diagnostic> parse_expression_text(std::string_view text);

}  // namespace velkor::query
