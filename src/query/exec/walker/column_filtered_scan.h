// File: query/exec/walker/column_filtered_scan.h
//
// A Filter directly over a NodeScan that reads only some properties, whose
// predicate is a conjunction of tests of the scanned node's plain
// properties against parameters or literals (`v.p > $x`, `v.p IN $names`,
// `$x = v.p`): the tests run on the scan's property columns, and only the
// nodes that pass become rows. The scan and filter would build a row for
// every node of the label and drop most of them; here a node that fails is
// never built.
//
// The tests are the scan's own pushed-down predicates (property_predicate.h),
// which keep exactly the rows the evaluator's comparisons keep; a list of
// texts is looked up by hash rather than element by element. A value the
// predicates cannot take (null, a list with a null or a non-scalar, a
// missing parameter) leaves the Filter to the general path. Rows come in
// ascending id order, as the scan gives them. Internal to the executor.
//
// A count of the nodes that pass (count(*), count(v), no grouping) over a
// labelled scan under Filters of that shape is the size of the scan's
// selection: no row is made.
//
// When the plan reads the nodes whole, the same column tests pick the
// passing ids, and those few are read whole in one batch; when more than
// an eighth of the label passes, the record scan is cheaper and the
// caller runs it as usual.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "query/exec/walker/run.h"
#include "storage/read/column_predicates.h"

namespace velkor::query::walker {

// The conjuncts of `filters` over `scan` with the scan's own predicates,
// as the tests a scan makes on its columns; none when one conjunct has
// another shape.
std::optional<std::vector<storage::ColumnTest>> column_tests(const Walker& w, const plan::NodeScan& scan,
                                                             std::span<const plan::Filter* const> filters);

// What a column test of `expr` on `variable` would be, read from the plan
// alone: a plain property of the variable compared (=, <>, <, <=, >, >=)
// with a parameter or literal, tested IN a parameter, or tested for null.
// The values decide when the statement runs (column_test_of); a value the
// tests cannot take leaves the conjunct to the Filter then.
enum class ColumnTestShape : uint8_t { kEquals, kIn, kOther };
std::optional<ColumnTestShape> column_test_shape(const Expr& expr, const std::string& variable);

// Whether the physical plan may choose the column-filtered scan for `op`:
// a Filter of column-test conjuncts right over a labelled NodeScan or one
// that reads only some properties.
bool column_filtered_scan_fits(const plan::Filter& op);

// The Filter's rows; none when a value leaves it to the scan and the
// Filter (the caller runs them as usual). REQUIRES:
// column_filtered_scan_fits(op).
std::optional<RowsResult> column_filtered_scan(Walker& w, const plan::Filter& op);

// The Aggregate `op` of counts alone over the Filters `filters` (any order)
// directly over `scan`; none for any other shape. Text tests count among
// the column tests where they go to the columns (text_column_tests.h;
// event "walker::column_filtered_scan.text_test").
std::optional<RowsResult> column_filtered_count(Walker& w, const plan::Aggregate& op, const plan::NodeScan& scan,
                                                std::span<const plan::Filter* const> filters);

// Whether `passing` of a label's `scanned` nodes are few enough to read
// whole by id rather than by scanning every record of the label.
bool few_enough_to_read_by_id(size_t passing, size_t scanned);

// The nodes of `ids` (ascending) under `label`, read whole in one batch,
// each bound to `variable` in a row of its own, in the order of `ids`.
RowsResult whole_nodes_by_id(Walker& w, std::string_view label, std::span<const core::NodeId> ids,
                             const std::string& variable);

}  // namespace velkor::query::walker
