// File: query/procedures/vector_search.h
//
// execute_vector_search: the VectorSearch operator, a brute-force k-nearest
// search. Every node of the label (of every label when none is given, a
// node of two labels then counted twice) whose `property` holds a vector is
// compared with the query vector in 64-bit floats:
//   cosine     q.n / (|q| |n|), skipped when either norm is 0; best first
//   dot        q.n; best first
//   euclidean  |n - q|; nearest first
// The hits are ordered by that key in the IEEE total order, ties by NodeId
// ascending, and the first k kept. k is an integer literal or a parameter,
// resolved as LIMIT resolves its count. Rows bind the node and then the
// score (the score alone when the two names are equal).
//
// Errors: the query's evaluation error; a value that is no vector
// ("vector requires vectors; got {type}") or a list with a non-number; a
// length mismatch "vector dimension mismatch ({node} vs {query})"; a bad
// k parameter; failed scans; the deadline, read before every node.
#pragma once

#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

core::Result<std::vector<Row>, ExecError> execute_vector_search(const plan::VectorSearch& op,
                                                                const storage::Snapshot& snapshot,
                                                                const Params& params);

}  // namespace velkor::query::procedures
