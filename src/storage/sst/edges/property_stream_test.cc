#include "storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

// Batch sizes of an uncompressed stream of `n` values, value present only at `present`.
std::vector<int64_t> batch_sizes(int n, int present) {
  PropertyStreamWriter w("p");
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(w.append(i == present ? std::optional<std::string_view>("v") : std::nullopt).ok());
  }
  auto encoded = w.encode(/*compress=*/false).value();
  EXPECT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->codec, SectionCodec::kNone);
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(
                    std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(encoded->bytes)))
                    .ValueOrDie();
  std::vector<int64_t> sizes;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE(reader->ReadNext(&batch).ok());
    if (!batch) break;
    sizes.push_back(batch->num_rows());
  }
  return sizes;
}

TEST(PropertyStream, BatchesHoldAtMost1024Rows) {
  EXPECT_EQ(batch_sizes(1024, 0), (std::vector<int64_t>{1024}));
  EXPECT_EQ(batch_sizes(1025, 0), (std::vector<int64_t>{1024, 1}));
  EXPECT_EQ(batch_sizes(2048, 0), (std::vector<int64_t>{1024, 1024}));
  EXPECT_EQ(batch_sizes(3001, 3000), (std::vector<int64_t>{1024, 1024, 953}));
}

TEST(PropertyStream, OnlyAbsentValuesGiveNoSectionButEmptyTextIsAValue) {
  PropertyStreamWriter none("p");
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(none.append(std::nullopt).ok());
  EXPECT_FALSE(none.encode(true).value().has_value());
  PropertyStreamWriter empty("p");
  ASSERT_TRUE(empty.append(std::string_view("")).ok());
  auto encoded = empty.encode(true).value();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->codec, SectionCodec::kZstd);
  auto values = decode_property_stream_bytes("p", 1, encoded->bytes, 1).value();
  EXPECT_EQ(values, (std::vector<std::optional<std::string>>{std::string()}));
}

}  // namespace
}  // namespace velkor::storage
