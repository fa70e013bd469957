// Text tests of one node variable's plain property against a literal or
// parameter text (`v.p STARTS WITH 'x'`, `ENDS WITH`, `CONTAINS`,
// `v.p =~ $pattern`) as column tests (storage/read/column_predicates.h):
// a scan then works them out over a table's column, once per distinct
// value, and makes nothing for the nodes that fail. `=` and IN on texts
// are column tests of their own (property_predicates.h).
//
// A pattern that does not compile makes no test: the Filter reports the
// error as the row executor does. The test keeps its own compiled pattern,
// shared by the scan's threads (RE2 matching is thread-safe).
//
// Internal to the executor.
#pragma once

#include <optional>
#include <string>

#include "query/exec/walker/run.h"
#include "storage/read/column_predicates.h"

namespace velkor::query::walker {

// Whether text tests go to the scans' columns (VELKOR_TEXT_COLUMN_TESTS,
// default on; "0" leaves them to their Filter).
bool text_column_tests_enabled();

// Whether `expr` has the shape of a text test of `variable`, read from the
// plan alone: the values decide when the statement runs.
bool text_column_test_shape(const Expr& expr, const std::string& variable);

// The text test `expr` makes of `variable`; none for another shape, an
// operand that is no text, or a pattern that does not compile.
std::optional<storage::ColumnTest> text_column_test_of(Walker& w, const Expr& expr, const std::string& variable);

}  // namespace velkor::query::walker
