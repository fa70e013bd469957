// File: query/parser/expr_printer.h
//
// The canonical text of expressions and patterns: fully parenthesised, so it
// shows the tree exactly and never depends on precedence. The lowering names
// every unaliased projection column with format_expr ("n.name", "count(*)")
// and the write executor quotes offending expressions with it, so every
// character of the output is fixed. The text is not meant to be parsed again.
//
// Each printer appends to `out`. Recursion follows the tree, whose height the
// parser bounds. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "query/parser/ast.h"

namespace velkor::query {

void format_expr(std::string& out, const Expr& expr);
void format_ident(std::string& out, const Ident& ident);
void format_literal(std::string& out, const Literal& literal);
void format_map(std::string& out, const std::vector<MapEntry>& entries);
void format_pattern_properties(std::string& out, const PatternProperties& properties);
void format_node_pattern(std::string& out, const NodePattern& node);
void format_relationship(std::string& out, const RelationshipPattern& relationship);
void format_pattern_chain(std::string& out, const PatternChain& chain);
// The path variable and the chain; the shortest-path kind is not printed.
void format_path_pattern(std::string& out, const PathPattern& pattern);
void format_match_clause(std::string& out, const MatchClause& match);

// The texts of a function's name parts joined with ".", never with backticks.
std::string join_name_parts(const std::vector<Ident>& parts);

// format_expr into a fresh string.
std::string expr_text(const Expr& expr);

// The text of a float as format_literal writes it: "2.0", "0.5", "inf".
std::string float_text(double value);

}  // namespace velkor::query
