/*
 * Checks, on hand-encoded bytes, the lookups that pick values straight out of Parquet page data:
 * hybrid RLE/bit-packed runs, definition levels and plain byte arrays. Positions are chosen around
 * run boundaries, where an off-by-one would show. Malformed input must give nullopt, or false from
 * the run walk, rather than a guessed value.
 */
#include "storage/sst/node_page_runs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NodePageRuns, HybridValuesAcrossRleAndBitPackedRuns) {
  // RLE: 3 x 5 (width 3); bit-packed: one group of 8 values 0..7 (width 3);
  // RLE: 300 x 2 (varint header 600 = 0xD8 0x04).
  Bytes runs{0x06, 0x05, 0x03, 0x88, 0xC6, 0xFA, 0xD8, 0x04, 0x02};
  // The runs cover indexes 0-2, 3-10 and 11-310, so 310 is the last valid index and 311 is past
  // the end.
  struct Case {
    int64_t index;
    std::optional<uint32_t> want;
  } cases[] = {{0, 5}, {2, 5}, {3, 0}, {4, 1}, {7, 4}, {10, 7}, {11, 2}, {310, 2}, {311, std::nullopt},
               {-1, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(hybrid_value_at(runs, 3, c.index), c.want) << c.index;
  EXPECT_EQ(hybrid_value_at(runs, 0, 5), 0u);
  // A 33-bit value cannot fit the uint32_t result.
  EXPECT_EQ(hybrid_value_at(runs, 33, 0), std::nullopt);
}

TEST(NodePageRuns, MalformedStreamsGiveNothing) {
  struct Case {
    const char* what;
    Bytes runs;
    int width;
    int64_t index;
  } cases[] = {
      {"empty", {}, 1, 0},
      {"header ends inside its varint", {0x80}, 1, 0},
      {"overlong varint", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1, 0},
      {"rle value missing", {0x06}, 8, 0},
      {"bit-packed groups past the end", {0x05, 0xFF}, 1, 0},
      {"zero-length rle run", {0x00, 0x01}, 1, 0},
      {"zero bit-packed groups", {0x01}, 1, 0},
      {"index past the last run", {0x02, 0x01}, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hybrid_value_at(c.runs, c.width, c.index), std::nullopt) << c.what;
    // Definition levels here are one bit wide, so defined_rank takes no width and only the width 1
    // streams apply to it.
    if (c.width == 1) EXPECT_EQ(defined_rank(c.runs, c.index), std::nullopt) << c.what;
  }
}

TEST(NodePageRuns, DefinedRowsAndTheirRank) {
  // RLE 4 x 1, bit-packed 8 levels 1,0,1,1,0,0,1,0 (0x4D), RLE 3 x 0.
  Bytes levels{0x08, 0x01, 0x03, 0x4D, 0x06, 0x00};
  // The rank counts defined rows before this one, not the row itself: row 6 has rows 0-4 defined
  // before it and row 5 not, hence 5.
  struct Case {
    int64_t row;
    bool defined;
    int64_t rank;
  } cases[] = {{0, true, 0}, {3, true, 3}, {4, true, 4}, {5, false, 5}, {6, true, 5}, {7, true, 6},
               {10, true, 7}, {11, false, 8}, {12, false, 8}, {14, false, 8}};
  for (const Case& c : cases) {
    auto got = defined_rank(levels, c.row);
    ASSERT_TRUE(got) << c.row;
    EXPECT_EQ(got->defined, c.defined) << c.row;
    EXPECT_EQ(got->rank, c.rank) << c.row;
  }
  EXPECT_EQ(defined_rank(levels, 15), std::nullopt);
  EXPECT_EQ(defined_rank(Bytes{0x02, 0x02}, 0), std::nullopt) << "a level above 1";
}

TEST(NodePageRuns, VisitsRunsWholeAndPackedValuesOneByOne) {
  // RLE 3 x 1 (width 1), bit-packed 8 values 0,1,0,0,1,1,0,1 (0xB2).
  Bytes levels{0x06, 0x01, 0x03, 0xB2};
  std::vector<std::pair<uint32_t, int64_t>> seen;
  auto record = [&](uint32_t value, int64_t count) {
    seen.emplace_back(value, count);
    return true;
  };
  // The limit counts values, not runs: 3 from the RLE run plus the first 2 packed ones make 5.
  EXPECT_TRUE(visit_hybrid(levels, 1, 5, record));
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int64_t>>{{1, 3}, {0, 1}, {1, 1}}));
  seen.clear();
  EXPECT_TRUE(visit_hybrid(levels, 1, 2, record)) << "a run cut at the limit";
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, int64_t>>{{1, 2}}));
  EXPECT_FALSE(visit_hybrid(levels, 1, 12, record)) << "the stream ends before the limit";
  EXPECT_FALSE(visit_hybrid(Bytes{0x05, 0xFF}, 1, 1, record)) << "packed groups past the end";
  int calls = 0;
  // A visitor that returns false ends the walk early, yet the result stays true; false is kept for
  // a stream that fails.
  EXPECT_TRUE(visit_hybrid(levels, 1, 11, [&](uint32_t, int64_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2) << "the visitor stops the walk";
}

TEST(NodePageRuns, PlainByteArrays) {
  Bytes values{2, 0, 0, 0, 'h', 'i', 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  // The returned view includes the 4-byte little-endian length prefix. The explicit sizes are
  // needed because the literals contain zero bytes.
  EXPECT_EQ(plain_byte_array_at(values, 0), std::string_view("\x02\0\0\0hi", 6));
  EXPECT_EQ(plain_byte_array_at(values, 1), std::string_view("\0\0\0\0", 4));
  EXPECT_EQ(plain_byte_array_at(values, 2), std::string_view("\x03\0\0\0abc", 7));
  EXPECT_EQ(plain_byte_array_at(values, 3), std::nullopt);
  EXPECT_EQ(plain_byte_array_at(Bytes{9, 0, 0, 0, 'x'}, 0), std::nullopt) << "a length past the end";
  EXPECT_EQ(plain_byte_array_at(Bytes{1, 0}, 0), std::nullopt) << "a cut length";
}

}  // namespace
}  // namespace velkor::storage
