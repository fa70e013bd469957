/*
 * Checks decode_single_page against Parquet's own page reader, which serves as the reference. A
 * node table is written in memory, every_page cuts it into exact page slices by the offset index,
 * and each test hands those slices, whole or altered, to the direct decoder. Where the decoder
 * answers, expect_same_page compares its page with what parquet_page reads from the same bytes;
 * where the request does not fit the page, null is expected. The slices share the table's bytes,
 * so a test that damages a page copies it first.
 */
#include "storage/sst/single_page_decode.h"

#include <optional>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>

#include "core/schema.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using core::DataType;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

core::LabelDef thing() {
  return {"Thing",
          {prop("age", DataType::of(K::kInt64)), prop("name", DataType::of(K::kUtf8)),
           prop("ok", DataType::of(K::kBool)), prop("v", DataType::float_vector(2))}};
}

// Several pages per column: numbers, texts with a dictionary, booleans,
// lists, missing values, tombstones and overflow properties.
SharedBytes thing_table(uint64_t rows) {
  NodeRows r;
  for (uint64_t i = 1; i <= rows; ++i) {
    // Rows 89, 178 and so on are tombstones and skip the property code. The moduli below differ,
    // so the gaps fall in other rows from column to column: row 35 has ok and v, row 36 has
    // neither and, as a multiple of 3, no name.
    if (i % 89 == 0) {
      r.tombstone(node_id(2 * i), i);
      continue;
    }
    core::PropertyMap p{{"age", int64_t(i % 1000)}};
    if (i % 3 != 0) p.emplace("name", "name-" + std::to_string(i % 300));
    if (i % 5 == 0) p.emplace("ok", i % 10 == 0);
    if (i % 7 == 0) p.emplace("v", std::vector<float>{float(i), 0.5f});
    if (i % 13 == 0) p.emplace("extra", "x" + std::to_string(i));
    r.live(node_id(2 * i), i * 3, std::move(p), {0}, 1 + i % 3);
  }
  auto t = write_node_sst(thing(), r.rows());
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t->bytes;
}

// One page's exact bytes and what Parquet's page reader makes of them.
struct PageCase {
  std::string where;
  std::shared_ptr<arrow::Buffer> bytes;
  parquet::Compression::type codec;
  bool dictionary;
  // The row count a data page must declare; 0 for a dictionary page, which has none.
  int64_t rows;
};

// Parquet's reading of the page; null when it throws, reads another kind or
// finds more than one page.
std::shared_ptr<parquet::Page> parquet_page(const PageCase& c) {
  try {
    // INT64_MAX takes the place of the chunk's value count, so the reader stops at the end of the
    // bytes and not at a count.
    auto pager = parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(c.bytes), INT64_MAX, c.codec,
                                           node_table_reader_properties());
    int64_t rows = c.rows;
    // The filter runs for data pages, so a dictionary page's 0 is never compared. A page without a
    // row count, as in v1, or with another count throws and becomes null in the catch below;
    // returning false keeps the page.
    pager->set_data_page_filter([rows](const parquet::DataPageStats& stats) {
      if (!stats.num_rows || *stats.num_rows != rows) throw parquet::ParquetException("rows");
      return false;
    });
    auto page = pager->NextPage();
    if (!page || pager->NextPage()) return nullptr;
    bool is_dictionary = page->type() == parquet::PageType::DICTIONARY_PAGE;
    return is_dictionary == c.dictionary ? page : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The order of the checks matters: equal types make the casts valid, and equal sizes keep memcmp
// within both buffers. A failed ASSERT leaves this function, not the test that called it.
void expect_same_page(const parquet::Page& fast, const parquet::Page& slow, const std::string& where) {
  ASSERT_EQ(fast.type(), slow.type()) << where;
  ASSERT_EQ(fast.size(), slow.size()) << where;
  EXPECT_EQ(std::memcmp(fast.data(), slow.data(), static_cast<size_t>(fast.size())), 0) << where;
  if (fast.type() == parquet::PageType::DICTIONARY_PAGE) {
    const auto& a = static_cast<const parquet::DictionaryPage&>(fast);
    const auto& b = static_cast<const parquet::DictionaryPage&>(slow);
    EXPECT_EQ(a.num_values(), b.num_values()) << where;
    EXPECT_EQ(a.encoding(), b.encoding()) << where;
    EXPECT_EQ(a.is_sorted(), b.is_sorted()) << where;
    return;
  }
  // What is not a dictionary page is taken as v2: parquet_page refuses data pages without a row
  // count, and the types were found equal above.
  const auto& a = static_cast<const parquet::DataPageV2&>(fast);
  const auto& b = static_cast<const parquet::DataPageV2&>(slow);
  EXPECT_EQ(a.num_values(), b.num_values()) << where;
  EXPECT_EQ(a.num_nulls(), b.num_nulls()) << where;
  EXPECT_EQ(a.num_rows(), b.num_rows()) << where;
  EXPECT_EQ(a.encoding(), b.encoding()) << where;
  EXPECT_EQ(a.definition_levels_byte_length(), b.definition_levels_byte_length()) << where;
  EXPECT_EQ(a.repetition_levels_byte_length(), b.repetition_levels_byte_length()) << where;
  EXPECT_EQ(a.uncompressed_size(), b.uncompressed_size()) << where;
  EXPECT_EQ(a.is_compressed(), b.is_compressed()) << where;
}

// Every page of every column chunk, found by the table's offset index.
std::vector<PageCase> every_page(const SharedBytes& bytes) {
  auto buffer = std::make_shared<SharedBytesBuffer>(bytes);
  auto file = parquet::ParquetFileReader::Open(bytes_reader(bytes));
  auto metadata = file->metadata();
  std::vector<PageCase> out;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    auto group = metadata->RowGroup(g);
    for (int c = 0; c < group->num_columns(); ++c) {
      auto chunk = group->ColumnChunk(c);
      auto pages = file->GetPageIndexReader()->RowGroup(g)->GetOffsetIndex(c)->page_locations();
      std::string column = chunk->path_in_schema()->ToDotString();
      if (chunk->has_dictionary_page()) {
        int64_t start = chunk->dictionary_page_offset();
        // The offset index lists data pages only, so the dictionary's length is the distance to
        // the first of them: a dictionary at 4 with the first page at 900 has 896 bytes.
        out.push_back({column + " dictionary", arrow::SliceBuffer(buffer, start, pages[0].offset - start),
                       chunk->compression(), true, 0});
      }
      for (size_t p = 0; p < pages.size(); ++p) {
        // A page's rows run to the next page's first row, or to the end of the group for the last
        // page. First rows 0 and 5000 in a group of 8000 give 5000 and 3000.
        int64_t next = p + 1 < pages.size() ? pages[p + 1].first_row_index : group->num_rows();
        out.push_back({column + " page " + std::to_string(p),
                       arrow::SliceBuffer(buffer, pages[p].offset, pages[p].compressed_page_size),
                       chunk->compression(), false, next - pages[p].first_row_index});
      }
    }
  }
  return out;
}

TEST(SinglePageDecodeTest, EveryPageDecodesAsParquetsPageReaderDecodesIt) {
  SharedBytes bytes = thing_table(20000);
  std::vector<PageCase> cases = every_page(bytes);
  // Without this floor an empty page list would let the loop below pass with nothing checked.
  ASSERT_GT(cases.size(), 20u);
  int compressed = 0;
  for (const PageCase& c : cases) {
    auto slow = parquet_page(c);
    ASSERT_NE(slow, nullptr) << c.where;
    auto fast = decode_single_page(c.bytes, c.codec, true, c.dictionary, c.rows);
    ASSERT_NE(fast, nullptr) << c.where;
    expect_same_page(*fast, *slow, c.where);
    // The slice includes the header, so it can be smaller than the decoded page only through
    // compression.
    if (c.bytes->size() < fast->size()) ++compressed;
  }
  EXPECT_GT(compressed, 0);  // the sweep covered decompressed pages too
}

TEST(SinglePageDecodeTest, APageOfAnotherKindOrRowCountIsLeftToParquet) {
  SharedBytes bytes = thing_table(20000);
  for (const PageCase& c : every_page(bytes)) {
    EXPECT_EQ(decode_single_page(c.bytes, c.codec, true, !c.dictionary, c.rows), nullptr) << c.where;
    // Dictionary pages are left out, since their header holds no row count to disagree with.
    if (!c.dictionary) EXPECT_EQ(decode_single_page(c.bytes, c.codec, true, false, c.rows + 1), nullptr) << c.where;
    EXPECT_EQ(decode_single_page(c.bytes, parquet::Compression::SNAPPY, true, c.dictionary, c.rows), nullptr);
    // A span cut short or running into the next page.
    auto shorter = arrow::SliceBuffer(c.bytes, 0, c.bytes->size() - 1);
    EXPECT_EQ(decode_single_page(shorter, c.codec, true, c.dictionary, c.rows), nullptr) << c.where;
  }
}

// Any flipped byte of a page, header or body: the direct decoder gives
// nothing (the caller then asks Parquet, which fails or answers), or the
// very page Parquet's reader gives for the same bytes.
TEST(SinglePageDecodeTest, AFlippedByteIsCaughtOrReadAsParquetReadsIt) {
  SharedBytes bytes = thing_table(20000);
  int caught = 0;
  int sampled = 0;
  for (const PageCase& c : every_page(bytes)) {
    int64_t size = c.bytes->size();
    int64_t step = std::max<int64_t>(1, size / 97);
    // Offsets 0 to 64 are each tried, then samples spread over the rest. For 9700 bytes the step
    // is 100: 64, 164, 264 and on to 9664. Below 194 bytes the step is 1, so each byte is flipped.
    for (int64_t at = 0; at < size; at += (at < 64 ? 1 : step)) {
      std::string damaged(reinterpret_cast<const char*>(c.bytes->data()), static_cast<size_t>(size));
      damaged[static_cast<size_t>(at)] ^= 0x20;
      PageCase d = c;
      d.bytes = std::make_shared<SharedBytesBuffer>(make_shared_bytes(std::move(damaged)));
      auto fast = decode_single_page(d.bytes, d.codec, true, d.dictionary, d.rows);
      ++sampled;
      if (!fast) {
        ++caught;
        continue;
      }
      // An answer is still possible, since a Parquet page checksum covers the body and not the
      // header; Parquet must then accept the same bytes.
      auto slow = parquet_page(d);
      ASSERT_NE(slow, nullptr) << c.where << " byte " << at;
      expect_same_page(*fast, *slow, c.where + " byte " + std::to_string(at));
    }
  }
  EXPECT_GT(caught, sampled / 2);
}

// The body's last byte flipped: its checksum no longer matches.
TEST(SinglePageDecodeTest, ADamagedBodyFailsItsChecksum) {
  SharedBytes bytes = thing_table(20000);
  for (const PageCase& c : every_page(bytes)) {
    std::string damaged(reinterpret_cast<const char*>(c.bytes->data()), static_cast<size_t>(c.bytes->size()));
    // The slice ends where the body ends, so this bit belongs to the body, and the header with its
    // sizes and checksum stays as written.
    damaged.back() ^= 0x01;
    auto buffer = std::make_shared<SharedBytesBuffer>(make_shared_bytes(std::move(damaged)));
    EXPECT_EQ(decode_single_page(buffer, c.codec, true, c.dictionary, c.rows), nullptr) << c.where;
  }
}

}  // namespace
}  // namespace velkor::storage
