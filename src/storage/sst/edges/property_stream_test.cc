#include "storage/sst/edges/property_stream.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

// Value i of a test stream: absent for every seventh, else a text whose
// length varies.
std::optional<std::string> value_at(size_t i) {
  if (i % 7 == 3) return std::nullopt;
  return "{\"w\":" + std::to_string(i * 2654435761u % 100003) + std::string(i % 5, 'x') + "}";
}

std::vector<std::optional<std::string>> values_of(size_t n) {
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(value_at(i));
  return out;
}

std::optional<EncodedPropertyStream> one_writer(const std::vector<std::optional<std::string>>& values, bool compress) {
  PropertyStreamWriter w("p", values.size());
  for (const auto& v : values) EXPECT_TRUE(w.append(v ? std::optional<std::string_view>(*v) : std::nullopt).ok());
  return w.encode(compress).value();
}

std::optional<EncodedPropertyStream> in_parts(const std::vector<std::optional<std::string>>& values,
                                              const std::vector<size_t>& part_rows, bool compress) {
  std::vector<PropertyStreamPart> parts;
  size_t at = 0;
  for (size_t rows : part_rows) {
    PropertyStreamWriter w("p", rows);
    for (size_t i = at; i < at + rows; ++i) {
      EXPECT_TRUE(w.append(values[i] ? std::optional<std::string_view>(*values[i]) : std::nullopt).ok());
    }
    parts.push_back(w.finish_part().value());
    at += rows;
  }
  return join_property_stream("p", std::move(parts), compress).value();
}

TEST(PropertyStream, PartsOfWholeBatchesJoinIntoTheStreamOneWriterGives) {
  const auto values = values_of(5000);
  const std::vector<std::vector<size_t>> splits{{5000}, {1024, 3976}, {2048, 1024, 1928}, {4096, 904}};
  for (bool compress : {false, true}) {
    const auto whole = one_writer(values, compress);
    ASSERT_TRUE(whole.has_value());
    for (const auto& split : splits) {
      const auto joined = in_parts(values, split, compress);
      ASSERT_TRUE(joined.has_value());
      EXPECT_EQ(joined->codec, whole->codec);
      EXPECT_EQ(joined->bytes, whole->bytes) << split.size() << " parts, compress " << compress;
    }
  }
  // Parts that hold no value give no section.
  std::vector<std::optional<std::string>> absent(3000);
  EXPECT_FALSE(in_parts(absent, {2048, 952}, true).has_value());
}

// A stream past the size compressed by several threads: the frame is the
// same on every run and from parts, and decodes to the values.
TEST(PropertyStream, LargeStreamCompressesToOneFrameWhateverTheThreads) {
  const auto values = values_of(700000);
  const auto whole = one_writer(values, true);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->codec, SectionCodec::kZstd);
  for (int run = 0; run < 2; ++run) {
    const auto joined = in_parts(values, {262144, 262144, 175712}, true);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->bytes, whole->bytes) << run;
  }
  auto decoded = decode_property_stream_bytes("p", 1, whole->bytes, values.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, values);
}

// Rows read in place give every value as the list form does, nulls and
// empty texts apart, past the end nothing; and weigh about the
// decompressed stream, not a text object per row.
TEST(PropertyStream, RowsReadInPlaceMatchTheValuesAndWeighTheStream) {
  auto values = values_of(5000);
  values[4999] = std::string();
  const auto encoded = one_writer(values, true);
  ASSERT_TRUE(encoded.has_value());
  auto rows = decode_property_stream_rows("p", 1, encoded->bytes, values.size());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), values.size());
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string_view> got = rows->at(i);
    ASSERT_EQ(got.has_value(), values[i].has_value()) << i;
    if (got) EXPECT_EQ(*got, *values[i]) << i;
    text_bytes += values[i] ? values[i]->size() : 0;
  }
  EXPECT_FALSE(rows->at(values.size()).has_value());
  EXPECT_EQ(rows->texts(), values);
  // Texts, four offset bytes a row, the stream's framing and views.
  EXPECT_GT(rows->weight(), text_bytes);
  EXPECT_LT(rows->weight(), text_bytes + values.size() * 4 + 64 * 1024);
  // A wrong row count is refused as by the list form.
  auto short_count = decode_property_stream_rows("p", 1, encoded->bytes, values.size() + 1);
  ASSERT_FALSE(short_count.ok());
  EXPECT_EQ(short_count.error().message(),
            decode_property_stream_bytes("p", 1, encoded->bytes, values.size() + 1).error().message());
}

std::vector<PropertyStreamPart> parts_of(const std::vector<std::optional<std::string>>& values,
                                         const std::vector<size_t>& part_rows) {
  std::vector<PropertyStreamPart> parts;
  size_t at = 0;
  for (size_t rows : part_rows) {
    PropertyStreamWriter w("p", rows);
    for (size_t i = at; i < at + rows; ++i) {
      EXPECT_TRUE(w.append(values[i] ? std::optional<std::string_view>(*values[i]) : std::nullopt).ok());
    }
    parts.push_back(w.finish_part().value());
    at += rows;
  }
  return parts;
}

std::optional<FramedPropertyStream> framed(const std::vector<std::optional<std::string>>& values,
                                           const std::vector<size_t>& part_rows, size_t frame_bytes,
                                           const FrameRunner& run = nullptr) {
  return join_property_frames("p", parts_of(values, part_rows), frame_bytes, run).value();
}

// Runs the frames on two threads, each taking every other one from the end.
void two_threads_backwards(size_t count, const std::function<void(size_t)>& work) {
  auto half = [&](size_t start) {
    for (size_t f = count; f > start; f -= std::min<size_t>(2, f)) work(f - 1 - start);
  };
  std::thread other(half, 1);
  half(0);
  other.join();
}

// The bytes of frames [first, end) back to back.
std::string_view run_of(const FramedPropertyStream& s, size_t first, size_t end) {
  const uint64_t from = s.frames[first].offset;
  const uint64_t to = s.frames[end - 1].offset + s.frames[end - 1].length;
  return std::string_view(s.bytes).substr(from, to - from);
}

// A framed stream is one valid Zstandard input: decoded whole, as a
// reader that knows nothing of frames decodes it, it gives every value,
// however its values were split into parts.
TEST(PropertyStreamFrames, FramedStreamDecodesWholeAsAnyStream) {
  const auto values = values_of(20000);
  for (const auto& split : std::vector<std::vector<size_t>>{{20000}, {4096, 15904}, {1024, 2048, 16928}}) {
    const auto s = framed(values, split, 16 << 10);
    ASSERT_TRUE(s.has_value());
    // Frames compressed on other threads, in another order, are the same.
    const auto threaded = framed(values, split, 16 << 10, two_threads_backwards);
    ASSERT_TRUE(threaded.has_value());
    EXPECT_EQ(threaded->bytes, s->bytes);
    EXPECT_EQ(threaded->frames, s->frames);
    ASSERT_GT(s->frames.size(), 4u);
    auto decoded = decode_property_stream_bytes("p", 1, s->bytes, values.size());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, values) << split.size() << " parts";
    // Frames tile the section and the rows, each of whole batches.
    uint64_t offset = 0;
    uint64_t row = 0;
    for (const PropertyStreamFrame& f : s->frames) {
      EXPECT_EQ(f.offset, offset);
      EXPECT_EQ(f.first_row, row);
      EXPECT_TRUE(f.rows % kPropertyBatchRows == 0 || f.first_row + f.rows == values.size());
      offset += f.length;
      row += f.rows;
    }
    EXPECT_EQ(offset, s->bytes.size());
    EXPECT_EQ(row, values.size());
  }
}

// Any run of frames decodes alone to the rows it covers; an empty stream
// of values gives none.
TEST(PropertyStreamFrames, RunOfFramesDecodesAloneToItsRows) {
  const auto values = values_of(20000);
  const auto s = framed(values, {8192, 11808}, 16 << 10);
  ASSERT_TRUE(s.has_value());
  const size_t n = s->frames.size();
  for (auto [first, end] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {n - 1, n}, {0, n}, {2, n - 1}}) {
    auto rows = decode_property_frames("p", s->frames, first, end, run_of(*s, first, end));
    ASSERT_TRUE(rows.ok()) << first << " " << end << ": " << rows.error().message();
    const uint64_t from = s->frames[first].first_row;
    ASSERT_EQ(rows->size(), s->frames[end - 1].first_row + s->frames[end - 1].rows - from);
    for (uint64_t i = 0; i < rows->size(); ++i) {
      std::optional<std::string_view> got = rows->at(i);
      ASSERT_EQ(got.has_value(), values[from + i].has_value()) << from + i;
      if (got) ASSERT_EQ(*got, *values[from + i]) << from + i;
    }
  }
  std::vector<std::optional<std::string>> absent(3000);
  EXPECT_FALSE(join_property_frames("p", parts_of(absent, {2048, 952})).value().has_value());
}

// A damaged byte in a frame, or a run cut short, is a storage error before
// anything is decoded, never rows.
TEST(PropertyStreamFrames, DamagedFrameIsAnErrorNeverRows) {
  const auto values = values_of(20000);
  const auto s = framed(values, {20000}, 16 << 10);
  ASSERT_TRUE(s.has_value());
  std::string run(run_of(*s, 1, 3));
  for (size_t at : {size_t{0}, run.size() / 2, run.size() - 1}) {
    std::string damaged = run;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    auto rows = decode_property_frames("p", s->frames, 1, 3, damaged);
    ASSERT_FALSE(rows.ok()) << at;
    EXPECT_EQ(rows.error().kind(), StorageError::Kind::kCorrupted) << at;
  }
  auto cut = decode_property_frames("p", s->frames, 1, 3, std::string_view(run).substr(0, run.size() - 1));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "corrupted artefact at <edges>: property stream p frames [1, 3) do not fit " +
                                       std::to_string(run.size() - 1) + " bytes");
}

}  // namespace
}  // namespace velkor::storage
