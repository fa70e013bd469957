// File: query/parser/ast.h
//
// The whole Cypher syntax tree: expressions, patterns, clauses, schema
// commands and the query. Include this header (not the parts) wherever tree
// nodes are built, copied or destroyed, since the parts refer to each other
// through Box.
#pragma once

#include "query/parser/clause.h"
#include "query/parser/expr.h"
#include "query/parser/ident.h"
#include "query/parser/pattern.h"
#include "query/parser/query.h"
#include "query/parser/schema_command.h"
#include "query/parser/span.h"
