/*
 * Turns a finite float into text by taking its shortest round-trip digits and placing the point,
 * filler zeros or exponent around them. One template serves both widths; the public overloads
 * differ in the exponent limits they pass.
 */
#include "core/float_text.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "core/float_digits.h"

namespace velkor::core {
namespace {

// Longest text: "-" + 17 digits + "." + up to 21 filler zeros, or the
// exponent form; 64 bytes is ample for both widths.
constexpr int kTextCapacity = 64;

template <class F>
int format_float(char* buf, F value, int max_plain_exponent, int min_plain_exponent) {
  assert(std::isfinite(value));
  char* p = buf;
  // A test of the sign bit, since -0.0 < 0 is false and would lose the sign.
  if (std::signbit(value)) *p++ = '-';
  if (value == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<int>(p + 3 - buf);
  }
  // Zero has returned by now, as shortest_digits requires.
  const ShortestDigits d = shortest_digits(value);
  const int n = d.count;
  const int e = d.exponent;
  // The limits lie on either side of zero, so e is never 0 in this branch.
  if (e > max_plain_exponent || e < min_plain_exponent) {
    *p++ = d.digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, d.digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = e > 0 ? '+' : '-';
    int magnitude = e > 0 ? e : -e;
    char exp_digits[8];
    int k = 0;
    // Yields the lowest digit first; the loop below copies them back in reverse.
    do {
      exp_digits[k++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    while (k > 0) *p++ = exp_digits[--k];
  } else if (e < 0) {
    *p++ = '0';
    *p++ = '.';
    // For 0.00001, e is -5: four zeros follow the point, then the digit.
    std::memset(p, '0', -e - 1);
    p += -e - 1;
    std::memcpy(p, d.digits, n);
    p += n;
  } else if (e < n - 1) {
    // For 123456.789, e is 5: six digits go before the point, three after.
    std::memcpy(p, d.digits, e + 1);
    p += e + 1;
    *p++ = '.';
    std::memcpy(p, d.digits + e + 1, n - e - 1);
    p += n - e - 1;
  } else {
    std::memcpy(p, d.digits, n);
    p += n;
    // For 100, n is 1 and e is 2: two zeros are added, then ".0".
    std::memset(p, '0', e + 1 - n);
    p += e + 1 - n;
    std::memcpy(p, ".0", 2);
    p += 2;
  }
  assert(p - buf <= kTextCapacity);
  return static_cast<int>(p - buf);
}

}  // namespace

void append_float_text(std::string& out, double value) {
  char buf[kTextCapacity];
  out.append(buf, format_float(buf, value, 15, -5));
}

void append_float_text(std::string& out, float value) {
  char buf[kTextCapacity];
  out.append(buf, format_float(buf, value, 12, -6));
}

std::string float_text(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

std::string float_text(float value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

}  // namespace velkor::core
