// Tests of one node variable's plain properties against parameters or
// literals (`v.p > $x`, `v.p IN $names`, `$x = v.p`) as the storage
// predicates (storage/sst/property_predicate.h), which keep exactly the
// nodes the evaluator's comparisons keep. The fused operators test them on
// property columns, so that a node that fails is never built: a filtered
// scan on the scan's columns, an expansion on its partners' values.
// Internal to the executor.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "query/exec/walker/run.h"
#include "storage/read/column_predicates.h"
#include "storage/sst/property_predicate.h"

namespace velkor::query::walker {

// The parts of a conjunction (`a AND b AND c`), in order.
void conjuncts(const Expr& expr, std::vector<const Expr*>& out);

// One conjunct as a test of `variable`'s properties on their columns
// (comparisons, `<>`, IN a list, IS [NOT] NULL); none for any other shape,
// or a value the tests cannot take, which the evaluator decides.
std::optional<storage::ColumnTest> column_test_of(const Walker& w, const Expr& expr, const std::string& variable);

// One conjunct as a plain predicate of `variable`'s properties (no `<>`
// and no null tests); none for any
// other shape, or a value the predicates cannot take (null, a list with a
// null or a non-scalar, a missing parameter), which the evaluator decides.
std::optional<storage::PropertyPredicate> predicate_of(const Walker& w, const Expr& expr,
                                                       const std::string& variable);

// One predicate's test of a node's value: an IN list of texts alone by
// hash, every other one as the scan tests it. Refers to `predicate`.
class ValueTest {
 public:
  explicit ValueTest(const storage::PropertyPredicate& predicate);
  // `value`: the node's value of the property, null when it holds none.
  bool passes(const core::PropertyValue* value) const;

 private:
  const storage::PropertyPredicate& predicate_;
  std::optional<std::unordered_set<std::string_view>> texts_;
};

// Predicates over a few properties, each tested on its property's column:
// names holds each tested property once, and predicate p reads column
// tested[p] of it.
struct PropertyTestSet {
  std::vector<storage::PropertyPredicate> predicates;
  std::vector<std::string> names;
  std::vector<size_t> tested;
  std::vector<ValueTest> tests;

  explicit PropertyTestSet(std::vector<storage::PropertyPredicate> given);
  PropertyTestSet(const PropertyTestSet&) = delete;
  PropertyTestSet& operator=(const PropertyTestSet&) = delete;
  // Whether a node whose tested properties are `values` (as names; null
  // for none) passes every predicate.
  bool passes(std::span<const core::PropertyValue* const> values) const {
    for (size_t p = 0; p < tests.size(); ++p) {
      if (!tests[p].passes(values[tested[p]])) return false;
    }
    return true;
  }
};

}  // namespace velkor::query::walker
