#include "core/float_digits.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace velkor::core {
namespace {

// std::to_chars in scientific form without precision yields the shortest
// round-trip digits ("d.ddde+XX"); we only re-split them.
template <class F>
ShortestDigits split(F value) {
  assert(std::isfinite(value) && value != 0);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  assert(res.ec == std::errc());
  ShortestDigits out;
  const char* p = buf;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  assert(p < res.ptr && *p == 'e');
  // to_chars does not terminate its output, so the exponent is read within
  // [p + 1, res.ptr) only; from_chars takes no leading '+'.
  const char* exp = p + 1;
  if (exp < res.ptr && *exp == '+') ++exp;
  auto parsed = std::from_chars(exp, res.ptr, out.exponent);
  assert(parsed.ec == std::errc() && parsed.ptr == res.ptr);
  (void)parsed;
  return out;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return split(value); }
ShortestDigits shortest_digits(float value) { return split(value); }

}  // namespace velkor::core
