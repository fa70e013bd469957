// File: core/value_debug.h
//
// The debug forms of values, the text users see when a value is shown in a
// message or converted to text by toString:
//   property_value_debug   I64(-42), Str("a"), VecI8 { codes: [1], scale: 0.5 }
//   runtime_value_debug    Integer(7), List([Integer(1), Null]),
//                          Node(NodeValue { id: NodeId(...), labels: {"A"}, properties: {} })
//   optional value         None, Some(Integer(1))
//
// Rules (single line): a case without payload is its name; one payload is
// Name(payload); a record is Name { field: value, ... }; sequences are [a, b];
// label sets and maps are {..} in ascending byte order of their keys; texts
// are debug-quoted (core/debug_quote.h); integers decimal; floats in the
// float debug text below; ids as NodeId(uuid). Nothing is abbreviated.
//
// The multi-line form puts every field, element or entry on its own line,
// indented four spaces per level and followed by a comma; a single payload
// goes on its own line between "Name(" and ")". Empty sequences, sets and
// maps stay [] and {}; a NodeId stays on one line.
//
// Float debug text: the shortest digits that read back to the same float of
// its width; exponent form (1e16, 1.5e-7, -2.5e20) when the magnitude is at
// least 1e16 or below 1e-4 (at 32 bits, the 32-bit floats nearest to those
// bounds), else plain decimal with at least one fractional digit (0.0001,
// 1000000000000000.0); NaN, inf, -inf, 0.0, -0.0.
//
// Thread safety: pure functions over const values.
#pragma once

#include <string>

#include "core/property_value.h"
#include "core/runtime_value.h"

namespace velkor::core {

void append_float_debug(std::string& out, double value);
void append_float_debug(std::string& out, float value);

void append_property_value_debug(std::string& out, const PropertyValue& value,
                                 bool multiline = false);
std::string property_value_debug(const PropertyValue& value, bool multiline = false);

void append_runtime_value_debug(std::string& out, const RuntimeValue& value,
                                bool multiline = false);
std::string runtime_value_debug(const RuntimeValue& value, bool multiline = false);

// The debug form of an optional value: None for nullptr, else
// Some(<the value's debug form>).
std::string optional_runtime_value_debug(const RuntimeValue* value, bool multiline = false);

}  // namespace velkor::core
