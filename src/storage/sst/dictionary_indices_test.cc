// The overflow chunk read from its own decoded pages agrees with Parquet:
// the pages split and decoded as Parquet's page reader gives them (also
// over damaged bytes: the same pages or none), the indices and dictionary
// as Parquet's column reader gives them, and hand-made pages give their
// indices or are refused (nulls, indices past the dictionary, runs that
// overrun, counts that do not add up).
#include "storage/sst/dictionary_indices.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/decoded_chunk_pages.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using testing::node_id;
using testing::NodeRows;

// Undeclared properties, so every row's go to the overflow column: runs of
// one object (run-length encoded indices) and objects that change every
// row (bit-packed ones), over several pages; `tombstones` adds rows
// without an object.
SharedBytes overflow_table(uint64_t rows, bool tombstones) {
  NodeRows r;
  for (uint64_t i = 1; i <= rows; ++i) {
    if (tombstones && i % 97 == 0) {
      r.tombstone(node_id(i), i);
      continue;
    }
    // The first third holds one key for 50 rows at a time. After that the key jumps by 1919 modulo
    // 3000 from row to row: i = 10000 gives 2000, i = 10001 gives 919, so neighbours always
    // differ.
    const uint64_t key = i < rows / 3 ? i / 50 : i * 7919 % 3000;
    // Age and city together give the key back (919 is age 19, city9), so different keys make
    // different objects and as many dictionary values.
    core::PropertyMap p{{"age", int64_t(key % 100)}, {"city", "city" + std::to_string(key / 100)}};
    r.live(node_id(i), i, std::move(p), {0});
  }
  auto t = write_node_sst(core::LabelDef{"Person", {}}, r.rows());
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t->bytes;
}

// One row group's overflow column chunk, with what the readers need beside its bytes: the metadata
// gives value count and codec, the leaf index opens the same column through Parquet.
struct Chunk {
  std::shared_ptr<arrow::Buffer> bytes;
  std::unique_ptr<parquet::ColumnChunkMetaData> metadata;
  int leaf = -1;
};

Chunk overflow_chunk(const SharedBytes& table, const parquet::FileMetaData& metadata, int g) {
  Chunk out;
  for (int i = 0; i < metadata.schema()->num_columns(); ++i) {
    // Only the first component of the path is compared, so a leaf nested under the overflow column
    // matches as well.
    if (metadata.schema()->Column(i)->path()->ToDotVector()[0] == kOverflowColumn) out.leaf = i;
  }
  out.metadata = metadata.RowGroup(g)->ColumnChunk(out.leaf);
  int64_t start = out.metadata->data_page_offset();
  // The dictionary page lies before the data pages, and decoded_chunk_page_list needs the chunk
  // from its first page on. The compressed size below counts that page too, so starting at the
  // data pages would both lose the dictionary and run past the chunk.
  if (out.metadata->has_dictionary_page()) start = std::min(start, out.metadata->dictionary_page_offset());
  auto buffer = std::make_shared<SharedBytesBuffer>(table);
  // The slice holds a reference to the whole table's buffer, so the chunk's bytes stay valid
  // without a copy.
  out.bytes = arrow::SliceBuffer(buffer, start, out.metadata->total_compressed_size());
  return out;
}

// What a page holds, copied out (Parquet's page reader reuses its buffers).
struct PageFacts {
  parquet::PageType::type type;
  std::string bytes;
  int32_t values = 0;
  int32_t nulls = 0;
  int32_t rows = 0;
  parquet::Encoding::type encoding;
  int32_t def_length = 0;
  int32_t rep_length = 0;
  // Compares every field, the bytes included, so two pages are equal only if their contents and
  // header counts agree.
  friend bool operator==(const PageFacts&, const PageFacts&) = default;
};

PageFacts facts(const parquet::Page& page) {
  PageFacts out{page.type(), std::string(reinterpret_cast<const char*>(page.data()), static_cast<size_t>(page.size()))};
  // A dictionary page has no nulls, rows or levels; those fields keep their zeros on both sides of
  // a comparison.
  if (page.type() == parquet::PageType::DICTIONARY_PAGE) {
    const auto& d = static_cast<const parquet::DictionaryPage&>(page);
    out.values = d.num_values();
    out.encoding = d.encoding();
    return out;
  }
  // The cast needs a v2 data page: apart from dictionary pages, decoded_chunk_page_list lets no
  // other type through.
  const auto& d = static_cast<const parquet::DataPageV2&>(page);
  out.values = d.num_values();
  out.nulls = d.num_nulls();
  out.rows = d.num_rows();
  out.encoding = d.encoding();
  out.def_length = d.definition_levels_byte_length();
  out.rep_length = d.repetition_levels_byte_length();
  return out;
}

std::vector<PageFacts> facts(const std::vector<std::shared_ptr<parquet::Page>>& pages) {
  std::vector<PageFacts> out;
  for (const auto& page : pages) out.push_back(facts(*page));
  return out;
}

// Parquet's page reader over the chunk's bytes: its pages, or nullopt when it throws.
std::optional<std::vector<PageFacts>> parquet_pages(const std::shared_ptr<arrow::Buffer>& bytes,
                                                    const parquet::ColumnChunkMetaData& chunk) {
  // Parquet reports damage by throwing. The pages gathered before the throw are dropped with the
  // try block, so the result is all or nothing, as it is for decoded_chunk_page_list.
  try {
    auto pager = parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(bytes), chunk.num_values(),
                                           chunk.compression(), node_table_decode_properties());
    std::vector<PageFacts> pages;
    while (auto page = pager->NextPage()) pages.push_back(facts(*page));
    return pages;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes each row group through both layers: first the split pages against those of Parquet's page
// reader, then the indices, dictionary and counts made from these pages against Parquet's column
// reader. The table with tombstones brings in chunks that read_dictionary_indices must refuse
// although their pages decode.
TEST(DictionaryIndicesTest, OverflowChunksReadAsParquetReadsThem) {
  for (bool tombstones : {false, true}) {
    SharedBytes table = overflow_table(30000, tombstones);
    auto file = parquet::ParquetFileReader::Open(bytes_reader(table));
    auto metadata = file->metadata();
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const std::string where = "tombstones " + std::to_string(tombstones) + " group " + std::to_string(g);
      Chunk chunk = overflow_chunk(table, *metadata, g);
      auto fast = decoded_chunk_page_list(chunk.bytes, *chunk.metadata, true);
      auto slow = parquet_pages(chunk.bytes, *chunk.metadata);
      ASSERT_TRUE(fast.has_value()) << where;
      ASSERT_TRUE(slow.has_value()) << where;
      // With at least three data pages, the indices of later pages must land behind those of
      // earlier ones, which a single page would not test.
      ASSERT_GT(fast->size(), 3u) << where << ": a dictionary and several data pages";
      EXPECT_TRUE(facts(*fast) == *slow) << where;

      // Parquet's column reader: the indices of the present values, their levels, the dictionary.
      auto column = file->RowGroup(g)->ColumnWithExposeEncoding(chunk.leaf, parquet::ExposedEncoding::DICTIONARY);
      // ReadBatchWithDictionary may only be called on a reader that exposes the dictionary, so the
      // test stops here if this one does not.
      ASSERT_EQ(column->GetExposedEncoding(), parquet::ExposedEncoding::DICTIONARY) << where;
      auto* texts = static_cast<parquet::ByteArrayReader*>(column.get());
      const int64_t rows = metadata->RowGroup(g)->num_rows();
      std::vector<int32_t> want(static_cast<size_t>(rows));
      std::vector<int16_t> levels(static_cast<size_t>(rows));
      const parquet::ByteArray* dictionary = nullptr;
      int32_t dictionary_length = 0;
      int64_t levels_read = 0;
      int64_t values_read = 0;
      // A batch may end before all rows are read, hence the loop with two running offsets. Levels
      // come one per row, nulls included, while indices come only for present values: 97 rows with
      // one tombstone move levels_read by 97 and values_read by 96. The dictionary pointer belongs
      // to the column reader, which must outlive the comparisons below.
      while (texts->HasNext()) {
        int64_t values = 0;
        levels_read += texts->ReadBatchWithDictionary(rows - levels_read, levels.data() + levels_read, nullptr,
                                                      want.data() + values_read, &values, &dictionary,
                                                      &dictionary_length);
        values_read += values;
      }
      ASSERT_EQ(levels_read, rows) << where;

      // -1 is no valid index, so a row left unwritten shows up in the comparison with want.
      std::vector<int32_t> got(static_cast<size_t>(rows), -1);
      std::vector<uint32_t> rows_of;
      auto values = read_dictionary_indices(*fast, rows, got.data(), rows_of);
      // Fewer values than rows means the group has nulls. The pages then have to be refused, and
      // want is filled only in part, so there is nothing further to compare.
      if (values_read != rows) {
        EXPECT_FALSE(values.has_value()) << where << ": rows without an object are left to Parquet";
        continue;
      }
      ASSERT_TRUE(values.has_value()) << where;
      ASSERT_EQ((*values)->length(), dictionary_length) << where;
      for (int32_t i = 0; i < dictionary_length; ++i) {
        ASSERT_EQ((*values)->GetView(i), std::string_view(reinterpret_cast<const char*>(dictionary[i].ptr),
                                                          dictionary[i].len))
            << where << " value " << i;
      }
      EXPECT_EQ(got, want) << where;
      std::vector<uint32_t> counted(static_cast<size_t>(dictionary_length), 0);
      // Counted from Parquet's indices, with one slot per dictionary value. This also checks that
      // rows_of was cut back from its power-of-two working size to the dictionary's length.
      for (int32_t index : want) ++counted[static_cast<size_t>(index)];
      EXPECT_EQ(rows_of, counted) << where;
      // Counted without keeping the indices: the same counts and dictionary.
      std::vector<uint32_t> rows_alone;
      // A null indices pointer selects the unpackers that only count and skips the fills for
      // repeated runs, so this is a separate path through the decoder.
      auto alone = read_dictionary_indices(*fast, rows, nullptr, rows_alone);
      ASSERT_TRUE(alone.has_value()) << where;
      EXPECT_TRUE((*alone)->Equals(**values)) << where;
      EXPECT_EQ(rows_alone, counted) << where;
    }
  }
}

// A bit flipped anywhere in the chunk: the direct decode gives the pages
// Parquet's page reader gives, or none (and Parquet's reader then reads
// the chunk itself, or says what is wrong).
TEST(DictionaryIndicesTest, DamagedChunkBytesDecodeAsParquetDecodesThemOrNotAtAll) {
  SharedBytes table = overflow_table(9000, false);
  auto file = parquet::ParquetFileReader::Open(bytes_reader(table));
  Chunk chunk = overflow_chunk(table, *file->metadata(), 0);
  const int64_t size = chunk.bytes->size();
  // Shows that the undamaged chunk decodes; without this, a decoder that refused everything would
  // pass the loop below.
  auto clean = decoded_chunk_page_list(chunk.bytes, *chunk.metadata, true);
  ASSERT_TRUE(clean.has_value());
  ASSERT_GE(clean->size(), 3u) << "a dictionary and two data pages at least";
  int decoded = 0;
  for (int64_t at = 0; at < size; ++at) {
    // A low, a middle and the top bit of each byte. In a page header's varints the top bit is the
    // continuation flag, so flipping it changes how many bytes a number takes.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
      auto damaged = arrow::AllocateBuffer(size).ValueOrDie();
      // A fresh copy for each flip, so exactly one bit is wrong at a time and the original stays
      // intact. The metadata is not damaged: value count and codec are right throughout.
      std::memcpy(damaged->mutable_data(), chunk.bytes->data(), static_cast<size_t>(size));
      damaged->mutable_data()[at] ^= bit;
      std::shared_ptr<arrow::Buffer> bytes = std::move(damaged);
      auto fast = decoded_chunk_page_list(bytes, *chunk.metadata, true);
      if (!fast) continue;
      ++decoded;
      // Parquet's reader runs only for the flips that decoded, which spares a second read for all
      // the others.
      auto slow = parquet_pages(bytes, *chunk.metadata);
      ASSERT_TRUE(slow.has_value()) << "byte " << at << " bit " << int(bit) << ": decoded here, refused by Parquet";
      EXPECT_TRUE(facts(*fast) == *slow) << "byte " << at << " bit " << int(bit);
      // EXPECT_TRUE records a failure and goes on; returning here keeps one fault from being
      // reported again for byte after byte.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Three flips are tried per byte, so the limit is about one in thirty: for 3000 bytes, fewer
  // than 300 of 9000 flips may decode.
  EXPECT_LT(decoded, size / 10) << "most flips fail a page's checksum";
}

// Hand-made pages over a dictionary of five values (indices of width 3).
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The inverse of read_varint: seven bits a byte, lowest first, the top bit set while more follow.
// 300 becomes 0xAC 0x02.
std::string varint(uint32_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The shift leaves the header's low bit 0, which marks a repeated run: repeated(10, 2) is 0x14
// 0x02. The value takes one byte, which suits widths 1 to 8.
std::string repeated(uint32_t count, uint32_t value) { return varint(count << 1) + static_cast<char>(value); }
// The low header bit 1 marks bit-packed groups, and the rest counts groups, not values: 13 values
// of width 3 make 2 groups, so the header is 5 and 6 bytes follow.
std::string packed(const std::vector<uint32_t>& values, int width) {  // whole groups of eight, zero-padded
  const size_t groups = (values.size() + 7) / 8;
  std::string bytes(groups * static_cast<size_t>(width), '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < width; ++b) {
      // Bit b of value i goes to bit i * width + b of the run, lowest first, so values may
      // straddle bytes: at width 3, value 2 takes bits 6 to 8. The values 0, 1, 2 give a first
      // byte of 0x88.
      if (values[i] >> b & 1) bytes[(i * width + b) / 8] |= static_cast<char>(1 << ((i * width + b) % 8));
    }
  }
  return varint(static_cast<uint32_t>(groups << 1 | 1)) + bytes;
}

// Each value is a four-byte length and its text, 28 bytes in all; the empty text checks a length
// of zero. Five values make read_dictionary_indices take room for 8, so indices 5 to 7 fit the
// width yet lie past the dictionary.
std::shared_ptr<parquet::Page> dictionary_page() {
  std::string bytes;
  for (std::string text : {"a", "bb", "", "dddd", "e"}) bytes += le32(static_cast<uint32_t>(text.size())) + text;
  return std::make_shared<parquet::DictionaryPage>(arrow::Buffer::FromString(bytes), 5, parquet::Encoding::PLAIN);
}

// The parts of a data page, each set by hand so that a case can make them contradict each other,
// such as a count larger than its runs hold. Cases fill the fields by position, so their order
// matters.
struct HandPage {
  std::string levels;  // definition levels, width 1
  std::string values;  // width byte, then runs
  int32_t count = 0;
  int32_t nulls = 0;
  parquet::Encoding::type encoding = parquet::Encoding::RLE_DICTIONARY;
};

std::shared_ptr<parquet::Page> data_page(const HandPage& p) {
  std::string bytes = p.levels + p.values;
  const auto size = static_cast<int32_t>(bytes.size());
  // The count serves as both values and rows, as the column is flat and has no repetition levels.
  // The level length tells the reader where the values begin, and the final false marks the bytes
  // as not compressed.
  return std::make_shared<parquet::DataPageV2>(arrow::Buffer::FromString(bytes), p.count, p.nulls, p.count, p.encoding,
                                               static_cast<int32_t>(p.levels.size()), 0, size, false);
}

std::string present(uint32_t count) { return repeated(count, 1); }

TEST(DictionaryIndicesTest, HandMadePagesGiveTheirIndicesOrAreRefused) {
  const std::vector<uint32_t> mixed{0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 1, 2, 3};
  // 10 x index 2, then 13 packed values: their group's last three (padding) ignored.
  const std::string good = std::string(1, '\3') + repeated(10, 2) + packed({0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 1, 2, 3, 7, 7, 7}, 3);
  // The 23 indices that both readable cases encode, once in one page and once split after the
  // tenth.
  std::vector<uint32_t> want(10, 2);
  want.insert(want.end(), mixed.begin(), mixed.end());

  struct Case {
    std::string name;
    std::vector<std::shared_ptr<parquet::Page>> pages;
    int64_t rows;
    bool readable;
  };
  auto page = [](HandPage p) { return data_page(p); };
  // The refusals come from different checks. A repeated 5 or a packed 6 is below the room of 8, so
  // it is counted and found only by the last pass over rows_of, while a repeated 9 is refused in
  // its run. Width 4 needs room for 16. Two groups of width 3 need 6 bytes where 3 follow. Four
  // values for a count of 8 leave no header to read. The null by its level has a null count of 0,
  // so only all_present can notice it.
  const std::vector<Case> cases{
      {"runs and packed groups", {dictionary_page(), page({present(23), good, 23})}, 23, true},
      {"over two pages",
       {dictionary_page(), page({present(10), std::string(1, '\3') + repeated(10, 2), 10}),
        page({present(13), std::string(1, '\3') + packed(mixed, 3), 13})},
       23, true},
      {"a repeated index past the dictionary", {dictionary_page(), page({present(4), "\3" + repeated(4, 5), 4})}, 4,
       false},
      {"a repeated index past any width", {dictionary_page(), page({present(4), "\3" + repeated(4, 9), 4})}, 4, false},
      {"a packed index past the dictionary", {dictionary_page(), page({present(3), "\3" + packed({1, 6, 0}, 3), 3})}, 3,
       false},
      {"a run past the page", {dictionary_page(), page({present(16), "\3" + varint(2 << 1 | 1) + "\1\2\3", 16})}, 16,
       false},
      {"no runs left", {dictionary_page(), page({present(8), "\3" + repeated(4, 1), 8})}, 8, false},
      {"a null by its level", {dictionary_page(), page({repeated(2, 1) + repeated(1, 0), "\3" + repeated(3, 1), 3})},
       3, false},
      {"a null by its count", {dictionary_page(), page({present(3), "\3" + repeated(3, 1), 3, 1})}, 3, false},
      {"fewer values than rows", {dictionary_page(), page({present(3), "\3" + repeated(3, 1), 3})}, 4, false},
      {"more values than rows", {dictionary_page(), page({present(3), "\3" + repeated(3, 1), 3})}, 2, false},
      {"wider indices than the dictionary needs",
       {dictionary_page(), page({present(3), "\4" + packed({1, 2, 3}, 4), 3})}, 3, false},
      {"plain values", {dictionary_page(), page({present(1), std::string("\1\0\0\0a", 5), 1, 0, parquet::Encoding::PLAIN})}, 1, false},
      {"no dictionary first", {page({present(3), "\3" + repeated(3, 1), 3}), dictionary_page()}, 3, false},
      {"a dictionary value past its page",
       {std::make_shared<parquet::DictionaryPage>(arrow::Buffer::FromString(le32(9) + "abc"), 1,
                                                  parquet::Encoding::PLAIN),
        page({present(1), "\1" + repeated(1, 0), 1})},
       1, false},
  };
  {
    // A dictionary of one value, its indices of width 1 (as writers give them).
    auto one = std::make_shared<parquet::DictionaryPage>(arrow::Buffer::FromString(le32(2) + "{}"), 1,
                                                         parquet::Encoding::PLAIN);
    std::vector<int32_t> indices(12, -1);
    std::vector<uint32_t> rows_of;
    // Four repeated and eight packed values, so both kinds of run add to the same count of 12.
    const std::string runs = "\1" + repeated(4, 0) + packed({0, 0, 0, 0, 0, 0, 0, 0}, 1);
    auto values = read_dictionary_indices(std::vector<std::shared_ptr<parquet::Page>>{one, page({present(12), runs, 12})},
                                          12, indices.data(), rows_of);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(indices, std::vector<int32_t>(12, 0));
    EXPECT_EQ(rows_of, std::vector<uint32_t>{12});
    // The other value of width 1 lies past that dictionary.
    const std::string past = "\1" + packed({0, 1}, 1);
    // Index 1 fits both width 1 and the smallest room of 2, so only the last check for counts past
    // the dictionary can refuse it. rows_of is refilled with zeros on each call, so the counts
    // from the call above play no part.
    values = read_dictionary_indices(std::vector<std::shared_ptr<parquet::Page>>{one, page({present(2), past, 2})}, 2,
                                     indices.data(), rows_of);
    EXPECT_FALSE(values.has_value());
  }
  for (const Case& c : cases) {
    std::vector<int32_t> indices(static_cast<size_t>(std::max<int64_t>(c.rows, 0)), -1);
    std::vector<uint32_t> rows_of;
    auto values = read_dictionary_indices(c.pages, c.rows, indices.data(), rows_of);
    ASSERT_EQ(values.has_value(), c.readable) << c.name;
    std::vector<uint32_t> rows_alone;
    // Whether pages are readable must not depend on the indices being kept.
    auto alone = read_dictionary_indices(c.pages, c.rows, nullptr, rows_alone);
    ASSERT_EQ(alone.has_value(), c.readable) << c.name << ", counted alone";
    if (!values) continue;
    EXPECT_EQ(rows_alone, rows_of) << c.name << ", counted alone";
    ASSERT_EQ((*values)->length(), 5) << c.name;
    EXPECT_EQ((*values)->GetView(3), "dddd") << c.name;
    EXPECT_EQ((*values)->GetView(2), "") << c.name;
    // The cast turns a leftover -1 into 4294967295, which matches no wanted index.
    EXPECT_EQ(std::vector<uint32_t>(indices.begin(), indices.end()), want) << c.name;
    std::vector<uint32_t> counted(5, 0);
    // The counts come to 2, 3, 13, 3, 2, which add up to 23. Padding that was counted by mistake
    // would show: the zeros after the second page's 13 values would raise the first count from 2
    // to 5.
    for (uint32_t index : want) ++counted[index];
    EXPECT_EQ(rows_of, counted) << c.name;
  }
}

}  // namespace
}  // namespace velkor::storage
