/*
 * Tests float text in three ways: a table of layouts at both widths, fixed texts from independent
 * implementations, and a round trip of random bit patterns. The first two pin the exact
 * characters, while the last shows that no precision is lost over a wide spread of exponents.
 */
#include "core/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace velkor::core {
namespace {

struct DoubleCase {
  double value;
  const char* text;
};
// Holds a float, not a double, so that the literal is rounded once, straight to 32 bits.
struct FloatCase {
  float value;
  const char* text;
};

// The layout table: each value at both widths.
TEST(FloatText, LayoutTable) {
  struct Row {
    double value;
    const char* text64;
    const char* text32;
  };
  // The rows sit around the switches between plain and exponent form: 1e15 is the last plain power
  // of ten at 64 bits and 1e12 at 32 bits, while on the small side 0.00001 and 0.000001 are the
  // last.
  const Row rows[] = {
      {1, "1.0", "1.0"},
      {100, "100.0", "100.0"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.33333334"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {0.0000001, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e12, "1000000000000.0", "1000000000000.0"},
      {1e13, "10000000000000.0", "1e+13"},
      {1e15, "1000000000000000.0", "1e+15"},
      {1e16, "1e+16", "1e+16"},
      {123456.789, "123456.789", "123456.79"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(float_text(row.value), row.text64) << row.text64;
    // Narrowing first selects the 32-bit overload, so 1.0 / 3 needs just eight digits here against
    // sixteen above.
    EXPECT_EQ(float_text(static_cast<float>(row.value)), row.text32) << row.text32;
  }
  // The largest finite value and the smallest subnormal of each width are the ends of the exponent
  // range.
  EXPECT_EQ(float_text(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
  EXPECT_EQ(float_text(std::numeric_limits<float>::max()), "3.4028235e+38");
  EXPECT_EQ(float_text(std::numeric_limits<double>::denorm_min()), "5e-324");
  EXPECT_EQ(float_text(std::numeric_limits<float>::denorm_min()), "1e-45");
}

// Expected texts computed independently from Python's repr(float) (64-bit)
// and numpy's shortest float32 digits, laid out by the rules above.
TEST(FloatText, MatchesPythonShortestDigits) {
  // Includes 1.1550430999238663e-05, which Python writes with an exponent but these rules write
  // plainly, as its exponent is -5.
  const DoubleCase doubles[] = {
      {-1.989032661366619e+244, "-1.989032661366619e+244"},
      {3.980498358697587e-249, "3.980498358697587e-249"},
      {6.294675241195386e-44, "6.294675241195386e-44"},
      {6.387016158513563e-12, "6.387016158513563e-12"},
      {-3.51527970626667e-203, "-3.51527970626667e-203"},
      {4.6678633181812096e-36, "4.6678633181812096e-36"},
      {-711489.833285125, "-711489.833285125"},
      {1.1550430999238663e-05, "0.000011550430999238663"},
      {16568581833101.21, "16568581833101.21"},
      {4.290553773034533e-07, "4.290553773034533e-7"},
      {0.0022642612452386294, "0.0022642612452386294"},
      {48.121162554077536, "48.121162554077536"},
      {14922970379.8374, "14922970379.8374"},
      {566989328427215.0, "566989328427215.0"},
  };
  for (const DoubleCase& c : doubles) EXPECT_EQ(float_text(c.value), c.text);
  const FloatCase floats[] = {
      {-1.441393e-03f, "-0.001441393"},   {9.142841e+30f, "9.142841e+30"},
      {1.493313e+06f, "1493313.0"},       {-3.7841564e-22f, "-3.7841564e-22"},
      {1.660506e-13f, "1.660506e-13"},    {-2.6498533e+01f, "-26.498533"},
      {3.187912e+14f, "3.187912e+14"},    {6.615445e+08f, "661544500.0"},
      {4.0417617e+04f, "40417.617"},      {1.8218469e+11f, "182184690000.0"},
      {7.988133e-02f, "0.07988133"},      {6.067141e+12f, "6067141000000.0"},
  };
  for (const FloatCase& c : floats) EXPECT_EQ(float_text(c.value), c.text);
}

// Every text reads back (correctly rounded) to the same bits.
TEST(FloatText, RandomBitPatternsRoundTrip) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can form a NaN or an infinity, which the formatter does not accept.
    if (std::isfinite(d)) {
      const std::string text = float_text(d);
      double back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      // Compares bits rather than values, so that a lost sign on zero would fail as well.
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
    // Takes 32 bits from the middle of the same random word, so one draw serves both widths.
    const uint32_t bits32 = static_cast<uint32_t>(bits >> 17);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    if (std::isfinite(f)) {
      const std::string text = float_text(f);
      float back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text;
    }
  }
}

}  // namespace
}  // namespace velkor::core
