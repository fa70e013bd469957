/*
 * Checks the paging arithmetic at its edges: SKIP past the rows, LIMIT 0, and counts near 2^64
 * where a plain sum would wrap. The page is compared with a slow row-by-row definition over small
 * row counts, and the other helpers with worked results.
 */
#include "query/exec/paging.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::query {
namespace {

constexpr uint64_t kHuge = ~uint64_t{0} >> 1;  // 2^63 - 1, the largest count a statement can write

// The kept positions by their definition: from SKIP on, at most LIMIT.
std::vector<uint64_t> kept_by_definition(uint64_t rows, uint64_t skip, uint64_t limit) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < rows; ++i) {
    // Testing i >= skip first keeps i - skip from wrapping, and no sum of skip and limit is formed
    // that could overflow.
    if (i >= skip && i - skip < limit) out.push_back(i);
  }
  return out;
}

TEST(Paging, PageHoldsExactlyThePositionsFromSkipOnAtMostLimit) {
  // Values up to 7 fall on both sides of the row counts 0 to 8; the rest lie far beyond them.
  const uint64_t counts[] = {0, 1, 2, 3, 5, 7, 100, kHuge, kHuge + 1, kNoRowLimit - 1, kNoRowLimit};
  for (uint64_t rows = 0; rows <= 8; ++rows) {
    for (uint64_t skip : counts) {
      for (uint64_t limit : counts) {
        const Page page = page_of(rows, skip, limit);
        std::vector<uint64_t> got;
        for (uint64_t i = page.first; i < page.end(); ++i) got.push_back(i);
        EXPECT_EQ(got, kept_by_definition(rows, skip, limit)) << rows << " rows, SKIP " << skip << " LIMIT " << limit;
        EXPECT_LE(page.end(), rows);
      }
    }
  }
}

TEST(Paging, SkipAtOrBeyondTheRowsKeepsNothingAndStaysInRange) {
  for (uint64_t skip : {uint64_t{3}, uint64_t{4}, uint64_t{50}, kHuge, kNoRowLimit}) {
    const Page page = page_of(3, skip, 10);
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(page.first, 3u);
  }
  // A view past the end of the kept rows is never made.
  std::vector<size_t> kept = {4, 9};
  // The start is clamped from 50 to 2, the size of the view, because subspan with an offset past
  // the end is undefined.
  EXPECT_TRUE(page_span(std::span<const size_t>(kept), 50, 10).empty());
  EXPECT_TRUE(page_span(std::span<const size_t>(), 1, 1).empty());
}

TEST(Paging, RowsWantedSaturatesInsteadOfWrapping) {
  EXPECT_EQ(rows_wanted(0, 0), 0u);
  EXPECT_EQ(rows_wanted(3, 2), 5u);
  EXPECT_EQ(rows_wanted(0, kNoRowLimit), kNoRowLimit);
  EXPECT_EQ(rows_wanted(1, kNoRowLimit), kNoRowLimit);
  // This sum is 2^64 - 2, one below kNoRowLimit, so it must come back exact; the next pair adds up
  // to 2^64, which would wrap to 0.
  EXPECT_EQ(rows_wanted(kHuge, kHuge), 2 * kHuge);
  EXPECT_EQ(rows_wanted(kHuge + 1, kHuge + 1), kNoRowLimit);
  EXPECT_EQ(rows_wanted(kNoRowLimit, 0), kNoRowLimit);
}

TEST(Paging, TakePageMovesTheKeptRowsInOrder) {
  const std::vector<std::string> rows = {"a", "b", "c", "d"};
  // Each call gets its own copy of the const rows, so moving strings out leaves them intact for
  // the next check.
  EXPECT_EQ(take_page(rows, 1, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(take_page(rows, 0, kNoRowLimit), rows);
  EXPECT_EQ(take_page(rows, 2, kHuge), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(take_page(rows, 4, 1).empty());
  EXPECT_TRUE(take_page(rows, kHuge, kHuge).empty());
  EXPECT_TRUE(take_page(rows, 0, 0).empty());
}

}  // namespace
}  // namespace velkor::query
