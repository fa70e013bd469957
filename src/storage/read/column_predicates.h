// File: storage/read/column_predicates.h
//
// The tests a label scan makes of its nodes' properties, run over a node
// table's scan columns a whole table at a time: a flat typed array (a word
// and a presence byte per row) is tested in one tight loop over its words;
// a coded column is tested once per distinct value and then per row by its
// code. Either way a test ands its verdict into one byte per row, so the
// scan keeps a selection of the table's rows and reads nothing else of the
// rows that fail.
//
//   std::vector<uint8_t> pass(rows, 1);
//   and_test_over_array(test, *array, pass.data());   // or and_test_over_codes
//
// The verdicts are those of predicate_matches (property_predicate.h), the
// row rules of pushed-down predicates: no value (or a stored Null) passes
// only IS NULL; an integer meets a float as the nearest double; a NaN has
// no order and equals nothing; a text never equals nor orders against a
// number. `<>` is equality negated over present values: it passes any
// present value that is not equal, of whatever kind.
//
// A text test (STARTS WITH, ENDS WITH, CONTAINS, a regular expression)
// passes only a value that is a text the matcher accepts: no value, a
// stored Null, a number or any other kind has no such truth, so the row
// is dropped as the engine's filter would drop it. A flat typed array holds
// numbers alone, so no row of one passes; a coded column asks the matcher
// once per distinct value.
//
// All functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/property_value.h"
#include "storage/read/node_scan_columns.h"
#include "storage/sst/property_predicate.h"

namespace velkor::storage {

struct ColumnTest {
  PropertyPredicate predicate;
  // With an equality predicate: passes where a value is present and the
  // equality fails (`<>`).
  bool not_equal = false;
  // When set, the test is this matcher of a text value and `predicate`
  // only names the property. It may be called from the scan's threads at
  // once, so it keeps no state of its own between calls.
  std::function<bool(std::string_view)> text;

  const std::string& property() const { return predicate.property; }
};

// pass[row] = 1 for each of `n` rows that is no tombstone, else 0: the
// selection the tests then narrow.
void select_live_rows(const uint8_t* tombstones, size_t n, uint8_t* pass);

// The number of rows of a selection (bytes of 0 or 1).
size_t count_selected(const uint8_t* pass, size_t n);

// The test of one value (null: the node holds none).
bool column_test_matches(const ColumnTest& test, const core::PropertyValue* value);

// Ands the test of every row of `array` into pass[row] (pass holds
// array.size() bytes of 0 or 1).
void and_test_over_array(const ColumnTest& test, const TypedScanArray& array, uint8_t* pass);

// The same over a coded column's rows (column.codes.size() bytes).
void and_test_over_codes(const ColumnTest& test, const NodeTableColumn& column, uint8_t* pass);

}  // namespace velkor::storage
