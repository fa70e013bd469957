#include "storage/sst/typed_columns.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using core::NodeWriteRecord;
using core::PropertyValue;

NodeWriteRecord record(core::PropertyMap properties) {
  NodeWriteRecord out;
  out.properties = std::move(properties);
  out.labels = {0};
  return out;
}

// Rows of every typed kind, a tombstone, a property that changes kind and
// one of a kind without a typed column; the read columns hold each row's
// value (null where the row has none) and the other two are listed untyped.
TEST(TypedColumnsTest, RoundTripsEachKindAndListsTheUntyped) {
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  std::vector<std::optional<NodeWriteRecord>> rows;
  rows.push_back(record({{"i", PropertyValue(low)}, {"f", PropertyValue(-0.0)}, {"s", PropertyValue(std::string("日本"))},
                         {"m", PropertyValue(int64_t{1})}}));
  rows.push_back(std::nullopt);  // a tombstone
  rows.push_back(record({{"i", PropertyValue(high)}, {"b", PropertyValue(true)}, {"m", PropertyValue(std::string("1"))},
                         {"d", PropertyValue(core::Date{3})}}));
  rows.push_back(record({{"f", PropertyValue(2.5)}, {"s", PropertyValue(std::string())}, {"n", PropertyValue()}}));
  TypedColumnsBuilder builder;
  for (const auto& row : rows) builder.add_row(row ? &*row : nullptr);
  std::optional<std::string> bytes = builder.finish();
  ASSERT_TRUE(bytes);

  std::optional<TypedColumns> read = read_typed_columns(*bytes, {"i", "f", "b", "s"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows, 4);
  EXPECT_EQ(read->untyped, (std::set<std::string>{"d", "m"}));
  ASSERT_TRUE(read->columns.at("i"));
  auto i = std::static_pointer_cast<arrow::Int64Array>(read->columns.at("i")->chunk(0));
  EXPECT_EQ(i->Value(0), low);
  EXPECT_TRUE(i->IsNull(1));
  EXPECT_EQ(i->Value(2), high);
  EXPECT_TRUE(i->IsNull(3));
  auto f = std::static_pointer_cast<arrow::DoubleArray>(read->columns.at("f")->chunk(0));
  EXPECT_TRUE(std::signbit(f->Value(0)));
  EXPECT_EQ(f->Value(3), 2.5);
  auto b = std::static_pointer_cast<arrow::BooleanArray>(read->columns.at("b")->chunk(0));
  EXPECT_TRUE(b->IsNull(0));
  EXPECT_TRUE(b->Value(2));
  auto s = std::static_pointer_cast<arrow::StringArray>(read->columns.at("s")->chunk(0));
  EXPECT_EQ(s->GetView(0), "日本");
  EXPECT_TRUE(s->IsNull(2));
  EXPECT_TRUE(s->IsValid(3));
  EXPECT_EQ(s->GetView(3), "");
  // A property only ever Null has no values to type; one not asked for is
  // held but not read.
  EXPECT_FALSE(read->columns.contains("n"));
  EXPECT_FALSE(read->untyped.contains("n"));
  std::optional<TypedColumns> fewer = read_typed_columns(*bytes, {"i"});
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(fewer->columns.contains("f"));
  EXPECT_EQ(fewer->columns.at("f"), nullptr);
}

// Any changed byte, a cut object or another trailer: no columns at all.
TEST(TypedColumnsTest, RejectsDamagedBytes) {
  TypedColumnsBuilder builder;
  for (int64_t k = 0; k < 50; ++k) {
    const NodeWriteRecord row = record({{"k", PropertyValue(k)}, {"s", PropertyValue(std::to_string(k))}});
    builder.add_row(&row);
  }
  const std::optional<std::string> bytes = builder.finish();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(read_typed_columns(*bytes, {"k", "s"}));
  for (size_t at = 0; at < bytes->size(); ++at) {
    std::string damaged = *bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    ASSERT_FALSE(read_typed_columns(damaged, {"k", "s"})) << "byte " << at;
  }
  EXPECT_FALSE(read_typed_columns(bytes->substr(0, bytes->size() - 1), {"k"}));
  EXPECT_FALSE(read_typed_columns("", {"k"}));
}

// A table whose values outgrow the builder's bound gets no side-car (its
// scans read the rows), however many rows come after.
TEST(TypedColumnsTest, NothingToWritePastTheBound) {
  TypedColumnsBuilder within(1000);
  TypedColumnsBuilder past(1000);
  for (int64_t k = 0; k < 200; ++k) {
    const NodeWriteRecord row = record({{"k", PropertyValue(k)}});
    if (k < 100) within.add_row(&row);
    past.add_row(&row);
  }
  EXPECT_TRUE(within.finish());
  EXPECT_FALSE(past.finish());
}

TEST(TypedColumnsTest, NothingToWriteWithoutATypedProperty) {
  TypedColumnsBuilder builder;
  const NodeWriteRecord row = record({{"d", PropertyValue(core::Date{1})}});
  builder.add_row(&row);
  builder.add_row(nullptr);
  EXPECT_FALSE(builder.finish());
  EXPECT_EQ(typed_columns_file_name("0000-nodes.parquet"), "0000-nodes.typedcols.bin");
  EXPECT_FALSE(typed_columns_file_name("0000-edges-fwd-T.csr"));
}

}  // namespace
}  // namespace velkor::storage
