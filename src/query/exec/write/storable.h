// File: query/exec/write/storable.h
//
// The bridge between the values a query computes and the values a record
// stores. Storable are Null, Bool, Integer, Float, String, Bytes, Date,
// DateTime and Vector, and lists and string-keyed maps of storable values;
// nodes, relationships, paths and quantised vectors are refused with a
// message naming the first refused value's type (depth first, list and key
// order).
//
//   auto stored = check_storable_nested(value, expr);   // "property value at `{}` is {} — ..."
//   auto map = convert_property_map(node.properties);    // "property `{}` cannot round-trip: {}"
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "core/result.h"
#include "core/runtime_value.h"
#include "core/schema.h"
#include "query/exec/exec_error.h"
#include "query/parser/ast.h"

namespace velkor::query::write {

// The stored form, or "property value at `{expr}` is {TYPE} — only scalars,
// lists, and string-keyed maps are storable".
core::Result<core::PropertyValue, std::string> check_storable_nested(const core::RuntimeValue& value,
                                                                     const Expr& expr);

// The stored form, or "{TYPE} is not storable (only scalars, lists, and
// string-keyed maps round-trip)".
core::Result<core::PropertyValue, std::string> to_storable_value(const core::RuntimeValue& value);

// Every entry through to_storable_value; Runtime "property `{}` cannot
// round-trip: {}" for the first that fails.
core::Result<core::PropertyMap, ExecError> convert_property_map(const core::RuntimeMap& properties);

// The properties SET gives: from empty (replace, or nothing current) or
// from `current`, then each update in order; a Null update removes its key.
core::RuntimeMap apply_property_map(const core::RuntimeMap& current, bool replace,
                                    const std::vector<std::pair<std::string, core::RuntimeValue>>& updates);

// The first of `labels` whose declaration lists `property` as NOT NULL.
std::optional<std::string> find_not_null_label(const std::map<std::string, core::LabelDef>& declarations,
                                               const std::vector<std::string>& labels, std::string_view property);

}  // namespace velkor::query::write
