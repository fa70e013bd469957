/*
 * Checks which values and columns reach a sketch by feeding small one-column batches and comparing
 * whole sketches. Two sketches are equal only if their precision and every register agree, so an
 * expected sketch can be built from another batch or from raw bytes.
 */
#include "storage/sst/hll_columns.h"

#include <bit>
#include <cmath>

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using core::DataType;
using K = DataType::Kind;

// Ends each batch with a null, so comparisons against hand-fed sketches also show that nulls add
// nothing.
std::shared_ptr<arrow::RecordBatch> doubles(const std::vector<double>& values) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  EXPECT_TRUE(b.AppendNull().ok());
  auto array = b.Finish().ValueOrDie();
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("prop_x", arrow::float64())}),
                                  array->length(), {array});
}

// The map holds a sketch for prop_x alone, whatever properties are passed, and starts empty on
// each call.
HllSketch sketch_of(const std::vector<core::PropertyDefRepr>& props, const arrow::RecordBatch& batch) {
  HllSketchMap map;
  map.emplace("prop_x", HllSketch::with_precision(10));
  hll_update_columns(props, map, batch);
  return map.at("prop_x");
}

TEST(HllColumns, EveryNaNIsOneValueAndSignedZerosTwo) {
  std::vector<core::PropertyDefRepr> props = {{"x", DataType::of(K::kFloat64), true, false, false}};
  // A NaN with extra payload bits, so hashing its raw bits would give a second value.
  double other_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  EXPECT_EQ(sketch_of(props, *doubles({std::nan(""), other_nan})),
            sketch_of(props, *doubles({std::nan("")})));
  EXPECT_NE(sketch_of(props, *doubles({0.0, -0.0})), sketch_of(props, *doubles({0.0})));
  // Feeding the same batch twice changes nothing more.
  HllSketchMap map;
  map.emplace("prop_x", HllSketch::with_precision(10));
  auto batch = doubles({1, 2, 3});
  hll_update_columns(props, map, *batch);
  HllSketch once = map.at("prop_x");
  hll_update_columns(props, map, *batch);
  EXPECT_EQ(map.at("prop_x"), once);
}

TEST(HllColumns, PassesOverJsonVectorsMissingColumnsAndOtherTypes) {
  auto batch = doubles({1, 2, 3});
  HllSketch empty = HllSketch::with_precision(10);
  // The kInt64 case has both a sketch and a column, and is stopped only by the DOUBLE column's
  // type.
  for (DataType t : {DataType::of(K::kJson), DataType::float_vector(2), DataType::of(K::kInt64)}) {
    EXPECT_EQ(sketch_of({{"x", t, true, false, false}}, *batch), empty);
  }
  // Property y looks for a sketch under prop_y and finds none, so the loop moves on before it
  // looks for a column.
  EXPECT_EQ(sketch_of({{"y", DataType::of(K::kFloat64), true, false, false}}, *batch), empty);
  // The hashed bytes: XXH3 of the 8 little-endian bytes of 1.0.
  HllSketch expected = HllSketch::with_precision(10);
  double one = 1.0;
  expected.update_bytes(&one, 8);
  EXPECT_EQ(sketch_of({{"x", DataType::of(K::kFloat64), true, false, false}}, *doubles({1.0})), expected);
}

}  // namespace
}  // namespace velkor::storage
