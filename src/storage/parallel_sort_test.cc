#include "storage/parallel_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "storage/memtable/staged_list.h"

namespace velkor::storage {
namespace {

using Item = std::pair<uint32_t, uint32_t>;  // (key, position drawn first)

// `n` items whose keys are drawn from `distinct` values; the positions make
// the order total.
std::vector<Item> items(size_t n, uint32_t distinct, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Item> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(static_cast<uint32_t>(rng() % distinct), static_cast<uint32_t>(i));
  return out;
}

TEST(ParallelSort, SortsLikeStdSortWhateverTheKeysSpread) {
  auto pool = IoPool::create(4);
  struct Case {
    size_t n;
    uint32_t distinct;
  };
  // Below and above the parallel size; one key only, a few, many.
  for (const Case& c : {Case{1000, 50}, Case{300000, 1}, Case{300000, 3}, Case{300000, 1u << 30}, Case{200001, 977}}) {
    std::vector<Item> mine = items(c.n, c.distinct, 7);
    std::vector<Item> model = mine;
    parallel_sort(mine.begin(), mine.end(), std::less<Item>(), pool.get());
    std::sort(model.begin(), model.end());
    EXPECT_EQ(mine, model) << c.n << " items, " << c.distinct << " keys";
  }
}

// A commit's batch: mutations kept in a chunked list, sorted by key then LSN.
TEST(ParallelSort, SortsAStagedListInPlace) {
  auto pool = IoPool::create(4);
  std::mt19937 rng(11);
  StagedList list;
  std::vector<std::pair<MemKey, uint64_t>> model;
  const EdgeTypeName knows("KNOWS");
  for (uint64_t lsn = 1; lsn <= 150000; ++lsn) {
    std::array<uint8_t, 16> a{}, b{};
    a[0] = static_cast<uint8_t>(rng() % 64);
    b[3] = static_cast<uint8_t>(rng() % 8);
    MemKey key = rng() % 4 == 0 ? MemKey::node(core::NodeId(a)) : MemKey::edge(knows, core::NodeId(a), core::NodeId(b));
    model.emplace_back(key, lsn);
    list.push_back(StagedMutation{key, lsn, MemValue::tombstone()});
  }
  auto by_key_then_lsn = [](const StagedMutation& x, const StagedMutation& y) {
    const auto order = x.key <=> y.key;
    return order < 0 || (order == 0 && x.lsn < y.lsn);
  };
  parallel_sort(list.begin(), list.end(), by_key_then_lsn, pool.get());
  std::sort(model.begin(), model.end());
  ASSERT_EQ(list.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(list[i].key, model[i].first) << i;
    ASSERT_EQ(list[i].lsn, model[i].second) << i;
  }
}

}  // namespace
}  // namespace velkor::storage
