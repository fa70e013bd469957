// What an expression reads of one node variable, for the fused scan
// operators that evaluate it against a node holding only a few properties.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"

namespace velkor::query::walker {

// The property name `expr` reads of `variable` when it is exactly
// `variable.name` (not `_id`, which lives in no column), or none.
std::optional<std::string> plain_property(const Expr& expr, const std::string& variable);

// Whether `expr` reads `variable` only through plain properties (gathered
// into `names`, each once) and reads no other binding at all.
bool reads_plain_properties(const Expr& expr, const std::string& variable, std::vector<std::string>& names);

// The same for two node variables at once: `first`'s properties gathered
// into `first_names`, `second`'s into `second_names`.
bool reads_plain_properties_of(const Expr& expr, const std::string& first, const std::string& second,
                               std::vector<std::string>& first_names, std::vector<std::string>& second_names);

// Whether the expression draws random values (rand(), randomUUID()), so
// that its result cannot be kept per value.
bool reads_randomness(const Expr& expr);

// Whether the expression reads the clock (whose value may change from one
// row to the next), so that its result cannot be kept per value.
bool reads_clock(const Expr& expr);

}  // namespace velkor::query::walker
