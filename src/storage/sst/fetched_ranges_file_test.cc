// FetchedRangesFile serves reads inside the ranges it holds, from any of
// them, through the cursor or at a position, and refuses every other read.
#include "storage/sst/fetched_ranges_file.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::storage {
namespace {

std::shared_ptr<arrow::Buffer> text(const std::string& bytes) { return arrow::Buffer::FromString(bytes); }

TEST(FetchedRangesFileTest, ReadsInsideOneRangeAndRefusesTheRest) {
  // Bytes 10..15 and 20..29 of a 40-byte object, given out of order, one
  // range overlapping the other's end.
  FetchedRangesFile file(40, {{20, text("KLMNOPQRST")}, {10, text("ABCDEF")}, {14, text("EF")}});
  struct Case {
    int64_t position;
    int64_t nbytes;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {10, 6, "ABCDEF"}, {12, 2, "CD"}, {14, 2, "EF"}, {20, 10, "KLMNOPQRST"}, {25, 100, ""},  // past the range
      {9, 2, ""},        {15, 6, ""},   {30, 1, ""},   {38, 10, ""},
  };
  for (const Case& c : cases) {
    auto read = file.ReadAt(c.position, c.nbytes);
    if (c.want.empty()) {
      EXPECT_FALSE(read.ok()) << c.position << "+" << c.nbytes;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.position << "+" << c.nbytes << ": " << read.status().ToString();
    EXPECT_EQ((*read)->ToString(), c.want);
  }
  auto past_end = file.ReadAt(40, 5);
  ASSERT_TRUE(past_end.ok());
  EXPECT_EQ((*past_end)->size(), 0);
  EXPECT_FALSE(file.ReadAt(-1, 2).ok());
}

TEST(FetchedRangesFileTest, CursorReadsAdvance) {
  FetchedRangesFile file(8, {{0, text("abcdefgh")}});
  ASSERT_TRUE(file.Seek(2).ok());
  char out[3];
  auto n = file.Read(3, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(*file.Tell(), 5);
  auto rest = file.Read(10);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ((*rest)->ToString(), "fgh");
  EXPECT_EQ(*file.GetSize(), 8);
}

}  // namespace
}  // namespace velkor::storage
