// The rows of a projection of both ends' plain properties over a one-hop
// expansion from a scan, with tests of either end against constants:
//
//   MATCH (a:A)-[:T]->(b:B) WHERE a.score > $x AND b.age < 10
//   RETURN a.name AS a, b.name AS b, b.score AS s
//
// Rows are kept as pairs of numbers (the source's place among the scanned
// nodes, the partner's number in the expansion's numbering) until every
// test is made: the sources are tested on their scan columns, each
// distinct partner once on the tested properties, and the projected values
// are read only for the nodes that end in a row, in one batch per end at
// the rows their ids are found at (storage/read/partner_properties.h).
// Then each row is made with the projected values alone, never a node.
// When the sources are many and the targets that pass their tests far
// fewer, the relationships are read from the targets' end instead; the
// sources' values are then read for every partner met, the read telling
// which of them storage holds.
//
// Asked for cells (expand_projection_cells), the rows are made as the
// columns' values alone: packed columns (query/exec/packed_column.h) when
// every value read for each column is of one plain kind, else a
// RuntimeValue per cell.
//
// The rows are those of the operators one after the other, in their order
// (sources ascending, partners as the expansion lists them). A statement
// under a row cap (which counts every operator's rows), or whose sources
// are sought by equal values (which an index may find), is left to them.
// Event "walker::expand_projection.ran" when it answers.
#pragma once

#include <optional>

#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// Whether `top` has the projection's shape, read from the plan alone (the
// physical plan chooses the fused operator ExpandProjection so).
bool expand_projection_fits(const plan::LogicalPlan& top);
// The rows of `top` when it is such a projection; none otherwise (the
// operators run).
std::optional<RowsResult> expand_projection(Walker& w, const plan::LogicalPlan& top);
// The same rows as cells in the projection's order, when the projection
// names no column twice.
std::optional<CellsResult> expand_projection_cells(Walker& w, const plan::LogicalPlan& top);

}  // namespace velkor::query::walker
