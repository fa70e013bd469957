// FetchedRangesFile serves reads inside the ranges it holds, from any of
// them, through the cursor or at a position, and refuses every other read;
// ranges named beforehand are fetched once, at their first read, and a
// failed fetch keeps its error.
#include "storage/sst/fetched_ranges_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

TEST(FetchedRangesFileTest, PendingRangesAreFetchedOnceAtTheirFirstRead) {
  const std::string object = "0123456789ABCDEFGHIJKLMNOPQRST";
  std::atomic<int> fetches[2] = {0, 0};
  FetchedRangesFile file(30, {{20, 30}, {2, 8}}, [&](uint64_t start, uint64_t end) {
    ++fetches[start == 2 ? 0 : 1];
    return StorageResult<std::shared_ptr<arrow::Buffer>>(text(object.substr(start, end - start)));
  });
  EXPECT_FALSE(file.ReadAt(8, 2).ok());  // outside: nothing fetched
  EXPECT_EQ(fetches[0] + fetches[1], 0);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      auto read = file.ReadAt(t % 2 == 0 ? 3 : 22, 4);
      ASSERT_TRUE(read.ok()) << read.status().ToString();
      EXPECT_EQ((*read)->ToString(), t % 2 == 0 ? "3456" : "MNOP");
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(fetches[0], 1);
  EXPECT_EQ(fetches[1], 1);
  EXPECT_FALSE(file.fetch_error().has_value());
}

TEST(FetchedRangesFileTest, AFailedOrShortFetchFailsItsReadsAndKeepsTheFirstError) {
  int calls = 0;
  FetchedRangesFile file(30, {{0, 10}, {10, 20}}, [&](uint64_t start, uint64_t) -> StorageResult<std::shared_ptr<arrow::Buffer>> {
    ++calls;
    if (start == 0) return core::Err(StorageError::timeout());
    return text("short");
  });
  EXPECT_FALSE(file.ReadAt(1, 2).ok());
  EXPECT_FALSE(file.ReadAt(1, 2).ok());  // not fetched again
  EXPECT_FALSE(file.ReadAt(12, 2).ok());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(file.fetch_error().has_value());
  EXPECT_EQ(*file.fetch_error(), StorageError::timeout());
}

}  // namespace
}  // namespace velkor::storage
