// File: core/float_text.h
//
// The text of a finite float in every JSON document and in the tagged JSON
// of property values. Both widths use the shortest round-trip digits
// d1..dn (value = d1.d2..dn x 10^E) laid out as:
//   - zero as 0.0, negative zero as -0.0; a negative value as "-" + magnitude;
//   - exponent form when E is outside [-5, 15] (64-bit) or [-6, 12] (32-bit):
//     d1[.d2..dn]e+E / e-E, e.g. 1e+16, 1.5e-7;
//   - E < 0: 0.000ddd; E < n-1: ddd.ddd; otherwise ddd000.0.
// The 32-bit layout works on the float itself, so 0.1f is written 0.1.
//
// REQUIRES: the value is finite (callers decide what a NaN or an infinity
// becomes). Pure functions; thread-safe. Formatting uses a stack buffer.
#pragma once

#include <string>

namespace velkor::core {

// Appends the text of `value` to `out`.
void append_float_text(std::string& out, double value);
void append_float_text(std::string& out, float value);

std::string float_text(double value);
std::string float_text(float value);

}  // namespace velkor::core
