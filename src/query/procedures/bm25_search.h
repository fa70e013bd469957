// File: query/procedures/bm25_search.h
//
// search.bm25: ranks the nodes of one label by the BM25 relevance (k1 1.5,
// b 0.75) of their text to a query text. The single map argument names
// `label`, `query`, `text_properties` (a non-empty list of names) or
// `text_property` (one name), and an optional non-negative `k`. A node's
// text is its String properties among those names, in list order, joined
// with one space; a node with none is no document. Term statistics come
// from the scanned documents on every call: no index is kept.
//
// Records: node (the full node), score (Float); score descending, ties and
// NaN scores by NodeId ascending (NaN after every number); at most k.
//
// Errors: the argument messages (procedure errors), an evaluation error of
// the argument unchanged, a failed label scan, the deadline (read every
// 4096 documents).
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/parser/ast.h"
#include "query/procedures/procedure_support.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

core::Result<Records, ExecError> bm25_search(const std::vector<Expr>& args, const storage::Snapshot& snapshot,
                                             const Params& params);

}  // namespace velkor::query::procedures
