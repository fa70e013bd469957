// File: core/float_digits.h
//
// The shortest decimal digits of a float: the fewest digits d1..dn that read
// back to exactly the same float of its width (ties to the nearest), trailing
// zeros dropped, with E the decimal exponent of d1 (value = d1.d2..dn x 10^E).
// Every text form of a float (JSON, debug) lays these digits out its own way.
//
// REQUIRES: the value is finite and not zero; the sign is ignored.
#pragma once

namespace velkor::core {

struct ShortestDigits {
  char digits[24];  // d1..dn, not NUL-terminated
  int count = 0;    // n
  int exponent = 0; // E
};

ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

}  // namespace velkor::core
