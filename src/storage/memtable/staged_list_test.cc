/*
 * Checks StagedList by giving entries their staging position as lsn, so a list read back in order
 * must give 0, 1, 2 and so on, and a lost, repeated or misplaced entry shows as a wrong number.
 * Small helpers build such lists and the sequences they are compared with. The sort tests use
 * random or reversed orders instead, and the later tests free chunks, move lists and append again
 * afterwards.
 */
#include "storage/memtable/staged_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velkor::storage {
namespace {

constexpr size_t kChunk = StagedList::kChunkSize;

// The key depends only on the low 11 bits of lsn, so lsn 2048 gets the same key as lsn 0. Tell
// entries apart by lsn, not by key.
StagedMutation mutation(uint64_t lsn) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = static_cast<uint8_t>(lsn * 37);
  bytes[1] = static_cast<uint8_t>(lsn >> 3);
  return StagedMutation{MemKey::node(core::NodeId(bytes)), lsn, MemValue::tombstone()};
}

StagedList list_of(size_t count) {
  StagedList list;
  for (size_t i = 0; i < count; ++i) list.push_back(mutation(i));
  return list;
}

// Reads every entry, so call it only on a list with no freed chunks.
std::vector<uint64_t> lsns(const StagedList& list) {
  std::vector<uint64_t> out;
  for (const StagedMutation& m : list) out.push_back(m.lsn);
  return out;
}

std::vector<uint64_t> iota(size_t count) {
  std::vector<uint64_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = i;
  return out;
}

// Sizes on both sides of each chunk boundary.
const std::vector<size_t> kSizes = {0, 1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 1, 3 * kChunk + 5};

TEST(StagedListTest, IndexesAndIteratesInPushOrderAcrossChunks) {
  for (size_t size : kSizes) {
    StagedList list = list_of(size);
    ASSERT_EQ(list.size(), size);
    // Rounds up: 4,097 entries need 2 chunks, and an empty list has none.
    EXPECT_EQ(list.chunk_count(), (size + kChunk - 1) / kChunk) << size;
    EXPECT_EQ(lsns(list), iota(size));
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(list[i].lsn, i);
    // back() reads index size - 1, which wraps around on an empty list.
    if (size != 0) EXPECT_EQ(list.back().lsn, size - 1);
    EXPECT_EQ(static_cast<size_t>(list.end() - list.begin()), size);
  }
}

TEST(StagedListTest, TruncateKeepsThePrefixAtEveryBoundary) {
  for (size_t size : kSizes) {
    for (size_t length : kSizes) {
      StagedList list = list_of(size);
      list.truncate(length);
      const size_t kept = std::min(size, length);
      ASSERT_EQ(lsns(list), iota(kept)) << size << " " << length;
      EXPECT_EQ(list.chunk_count(), (kept + kChunk - 1) / kChunk);
      list.push_back(mutation(kept));  // appends continue right after
      EXPECT_EQ(lsns(list), iota(kept + 1));
    }
  }
}

TEST(StagedListTest, SortsInPlaceAcrossChunks) {
  StagedList list;
  std::mt19937 random(3);
  std::vector<uint64_t> want;
  // 12,305 values below 5,000 must contain duplicates; only lsns are compared, so the order among
  // equal ones does not matter.
  for (size_t i = 0; i < 3 * kChunk + 17; ++i) {
    uint64_t lsn = random() % 5000;
    list.push_back(StagedMutation{MemKey::node(core::NodeId()), lsn, MemValue::tombstone()});
    want.push_back(lsn);
  }
  std::sort(list.begin(), list.end(), [](const StagedMutation& a, const StagedMutation& b) { return a.lsn < b.lsn; });
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lsns(list), want);
}

TEST(StagedListTest, FreeingChunksKeepsTheIndexesOfTheRest) {
  StagedList list = list_of(3 * kChunk + 2);
  list.free_chunks_before(kChunk - 1);  // inside the first chunk: nothing freed
  EXPECT_EQ(list[0].lsn, 0u);
  list.free_chunks_before(2 * kChunk + 1);  // the first two
  for (size_t i = 2 * kChunk; i < list.size(); ++i) ASSERT_EQ(list[i].lsn, i);
  // 12,290 >> 12 is 3, and freeing resumes after the two chunks already freed, so only chunk 2
  // goes now.
  list.free_chunks_before(list.size());  // all but the partial last one
  EXPECT_EQ(list[3 * kChunk + 1].lsn, 3 * kChunk + 1);
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back(mutation(0));
  EXPECT_EQ(list[0].lsn, 0u);
}

// A list long enough for mapped chunks (past kMappedChunksFrom) indexes,
// sorts, truncates, frees and moves as a short one does.
TEST(StagedListTest, AListOfMappedChunksBehavesAsAnyOther) {
  // 77,831 entries fill 19 chunks and put 7 in a twentieth; chunks 16 to 19 get the mapped
  // allocator.
  const size_t size = (StagedList::kMappedChunksFrom + 3) * kChunk + 7;
  StagedList list = list_of(size);
  EXPECT_TRUE(StagedList::new_chunk(StagedList::kMappedChunksFrom).get_allocator().mapped);
  EXPECT_FALSE(StagedList::new_chunk(0).get_allocator().mapped);
  ASSERT_EQ(lsns(list), iota(size));
  std::sort(list.begin(), list.end(), [](const StagedMutation& a, const StagedMutation& b) { return a.lsn > b.lsn; });
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(list[i].lsn, size - 1 - i);
  // Frees chunks 0 to 16, so both allocator kinds are released.
  list.free_chunks_before((StagedList::kMappedChunksFrom + 1) * kChunk);
  for (size_t i = (StagedList::kMappedChunksFrom + 1) * kChunk; i < size; ++i) ASSERT_EQ(list[i].lsn, size - 1 - i);
  // Leaves 73,735 entries: the last chunk is dropped and chunk 18 is cut to 7.
  list.truncate(size - kChunk);
  StagedList moved = std::move(list);
  EXPECT_EQ(moved.size(), size - kChunk);
  // The list is in descending order, so its last kept index, size - kChunk - 1, holds lsn kChunk.
  EXPECT_EQ(moved.back().lsn, kChunk);
  moved.push_back(mutation(0));
  EXPECT_EQ(moved.back().lsn, 0u);
}

TEST(StagedListTest, MovingEmptiesTheSource) {
  StagedList list = list_of(kChunk + 3);
  StagedList moved = std::move(list);
  EXPECT_EQ(moved.size(), kChunk + 3);
  EXPECT_TRUE(list.empty());  // NOLINT: the moved-from list is reused empty
  list.push_back(mutation(0));
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace velkor::storage
