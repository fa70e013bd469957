/*
 * Checks the digit split at both widths by joining digits and exponent into one short string, such
 * as 15e-7 for 1.5e-7.
 */
#include "core/float_digits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::core {
namespace {

std::string digits_of(const ShortestDigits& d) {
  // The digits have no terminating NUL, so the count must bound the copy.
  return std::string(d.digits, d.count) + "e" + std::to_string(d.exponent);
}

// Digits and exponents as Python's repr gives them.
TEST(FloatDigits, ShortestDigitsAndExponent) {
  const std::vector<std::pair<double, std::string_view>> cases = {
      {1.0, "1e0"},         {0.1, "1e-1"},      {1.5e-7, "15e-7"},
      {123456.789, "123456789e5"}, {1e300, "1e300"}, {-2.5e-300, "25e-300"},
      {5e-324, "5e-324"},   {1e16, "1e16"},     {0.30000000000000004, "30000000000000004e-1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(digits_of(shortest_digits(value)), text);
  // Needs the float overload: widened to double, 0.1f would give many more digits.
  EXPECT_EQ(digits_of(shortest_digits(0.1f)), "1e-1");
  EXPECT_EQ(digits_of(shortest_digits(3.4028235e38f)), "34028235e38");
}

}  // namespace
}  // namespace velkor::core
