// The tests of a flat array of doubles keep exactly the rows that C++'s own
// comparison of each value keeps: every operator and `<>`, against float
// and integer constants, with NaN, zeros of both signs, infinities,
// subnormals, values equal to the constant and rows without a value, over
// lengths around multiples of eight, into a selection that already holds
// zeros.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "storage/read/column_predicates.h"

namespace velkor::storage {
namespace {

using Op = PropertyPredicate::Op;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Row r's value: drawn from the awkward ones and the constants themselves;
// every seventh row holds none.
std::vector<double> awkward_values() {
  return {kNan, -kNan, 0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::denorm_min(), -1.5, 2.5, 3.0, 1e300, 7.0};
}

TEST(ColumnPredicatesTest, DoubleArraysKeepWhatEachValueComparisonKeeps) {
  struct Case {
    Op op;
    bool not_equal;
    std::string name;
    std::function<bool(double, double)> keeps;
  };
  const std::vector<Case> cases{
      {Op::kLt, false, "<", [](double x, double c) { return x < c; }},
      {Op::kLe, false, "<=", [](double x, double c) { return x <= c; }},
      {Op::kGt, false, ">", [](double x, double c) { return x > c; }},
      {Op::kGe, false, ">=", [](double x, double c) { return x >= c; }},
      {Op::kEq, false, "=", [](double x, double c) { return x == c; }},
      {Op::kEq, true, "<>", [](double x, double c) { return !(x == c); }},
  };
  const std::vector<double> values = awkward_values();
  const std::vector<PredicateScalar> constants{PredicateScalar::float64(3.0),  PredicateScalar::float64(-0.0),
                                               PredicateScalar::float64(kNan), PredicateScalar::float64(kInf),
                                               PredicateScalar::int64(7),      PredicateScalar::int64(-2)};
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 64, 101}) {
    TypedScanArray array;
    array.floats = true;
    array.words.resize(n);
    array.present.resize(n);
    for (size_t r = 0; r < n; ++r) {
      array.present[r] = r % 7 == 3 ? 0 : 1;
      array.words[r] = array.present[r] != 0 ? std::bit_cast<uint64_t>(values[(r * 5) % values.size()]) : 0;
    }
    for (const PredicateScalar& constant : constants) {
      const double c = constant.kind == PredicateScalar::Kind::kInt64 ? static_cast<double>(constant.i) : constant.f;
      for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(n) + " rows, value " + test.name + " " + std::to_string(c));
        std::vector<uint8_t> pass(n);
        for (size_t r = 0; r < n; ++r) pass[r] = r % 5 == 1 ? 0 : 1;  // rows already left out stay out
        and_test_over_array(ColumnTest{PropertyPredicate::compare(test.op, "p", constant), test.not_equal}, array,
                            pass.data());
        for (size_t r = 0; r < n; ++r) {
          const bool kept = r % 5 != 1 && array.present[r] != 0 &&
                            test.keeps(std::bit_cast<double>(array.words[r]), c);
          EXPECT_EQ(pass[r], kept ? 1 : 0) << "row " << r;
        }
      }
    }
  }
}

TEST(ColumnPredicatesTest, CountsTheRowsOfASelection) {
  for (size_t n : {0, 1, 254, 255, 256, 511, 1000, 70000}) {
    std::vector<uint8_t> pass(n);
    size_t want = 0;
    for (size_t r = 0; r < n; ++r) {
      pass[r] = (r * 2654435761u) % 3 == 0 ? 1 : 0;
      want += pass[r];
    }
    EXPECT_EQ(count_selected(pass.data(), n), want) << n;
  }
  std::vector<uint8_t> all(100000, 1);
  EXPECT_EQ(count_selected(all.data(), all.size()), all.size());
}

}  // namespace
}  // namespace velkor::storage
