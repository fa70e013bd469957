// File: query/exec/factor/multiway_join.h
//
// The multiway (worst-case-optimal) join: binds one node variable per level
// in the plan's order, the first by a label scan and each later one by the
// leapfrog intersection of the sorted partner lists of the bound variables it
// is related to; relationships are counted only once every variable is bound.
// Only the factorised executor runs it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "query/exec/exec_error.h"
#include "query/exec/factor/factorized_table.h"
#include "query/plan/logical_plan.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::walker {

// `distinct_relations`: groups of relations that bind pairwise different
// relationships (a tuple counts only the combinations of edges that keep
// them apart).
core::Result<FactorizedTable, ExecError> execute_multiway_join_factor(
    const std::vector<plan::MultiwayVar>& vars, const std::vector<plan::MultiwayRelation>& relations,
    const std::vector<uint32_t>& ordering, const storage::Snapshot& snapshot,
    const std::vector<std::vector<uint32_t>>& distinct_relations = {});

// How many rows the join makes (tuples times their multiplicities),
// counted as the tuples are found: none is kept, so a count of millions
// holds no more than the nodes met.
core::Result<uint64_t, ExecError> count_multiway_join(const std::vector<plan::MultiwayVar>& vars,
                                                      const std::vector<plan::MultiwayRelation>& relations,
                                                      const std::vector<uint32_t>& ordering,
                                                      const storage::Snapshot& snapshot,
                                                      const std::vector<std::vector<uint32_t>>& distinct_relations);

}  // namespace velkor::query::walker
