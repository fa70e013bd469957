/*
 * Formats a double as positional decimal text by placing the point before, within or after its
 * shortest digits, padding with zeros where needed.
 */
#include "storage/sst/value_text.h"

#include <cmath>

#include "core/float_digits.h"

namespace velkor::storage {

std::string f64_display(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out = std::signbit(value) ? "-" : "";
  if (std::isinf(value)) return out + "inf";
  // The sign is already in out, so negative zero prints as -0.
  if (value == 0) return out + "0";
  const core::ShortestDigits d = core::shortest_digits(value);
  const std::string digits(d.digits, static_cast<size_t>(d.count));
  const int e = d.exponent;
  // Digits 15 with e = -3 give 0.0015.
  if (e < 0) return out + "0." + std::string(static_cast<size_t>(-e - 1), '0') + digits;
  if (static_cast<size_t>(e) + 1 >= digits.size()) {
    return out + digits + std::string(static_cast<size_t>(e) + 1 - digits.size(), '0');
  }
  return out + digits.substr(0, static_cast<size_t>(e) + 1) + "." + digits.substr(static_cast<size_t>(e) + 1);
}

}  // namespace velkor::storage
