// File: query/parser/query.h
//
// Query: one parsed statement: the query part before any UNION, the UNION
// parts in text order and the flags of an EXPLAIN prefix (recorded only).
#pragma once

#include <cstdint>
#include <vector>

#include "query/parser/clause.h"
#include "query/parser/span.h"

namespace velkor::query {

struct QueryPart {
  std::vector<Clause> clauses;  // never empty
  Span span;
};

struct UnionPart {
  QueryPart part;
  bool all = false;
  Span span;  // from UNION to the end of the part
};

struct Query {
  QueryPart first;
  std::vector<UnionPart> unions;
  Span span;
  bool explain = false;
  bool raw = false;
  bool verbose = false;
  // The deepest expression or clause nesting of the text (open levels or
  // tree height), for the stack its walks take.
  uint32_t nesting = 0;
};

}  // namespace velkor::query
