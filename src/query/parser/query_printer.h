// File: query/parser/query_printer.h
//
// format_query: a canonical one-statement text of a whole Query, built from
// the expression and pattern printers: clauses separated by one space,
// expressions fully parenthesised, shortest-path wrappers and schema
// commands written out. It shows the parsed structure for tests and tools;
// it is not meant to be parsed again (quoted names may hold line breaks).
//
// Recursion follows the tree, whose nesting the parser bounds. Thread-safe.
#pragma once

#include <string>

#include "query/parser/ast.h"

namespace velkor::query {

void format_clause(std::string& out, const Clause& clause);
std::string format_query(const Query& query);

}  // namespace velkor::query
