// File: storage/parallel_sort.h
//
// parallel_sort: sorts [first, last) by `less` on the calling thread and
// `pool` at once, in place. Splitters drawn from an even sample cut the
// order into one range per thread, one pass moves every element into its
// range (cycle by cycle, as a bucket sort in place does), and each range is
// sorted on its own. Beside the elements it holds one byte per element (its
// range), never a second copy of them.
//
//   parallel_sort(rows.begin(), rows.end(), row_before, pool);
//
// `less` must be a strict weak order; elements it finds equivalent may end
// in any order (as with std::sort), so a caller that needs one result
// whatever the thread count gives a total order. Skewed keys only make the
// ranges uneven. Falls back to std::sort for short ranges, a pool of one
// thread, or a call made on one of the pool's own threads (a pool thread
// waiting on the pool could wait for itself).
//
// Thread safety: `less` is called on several threads at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "storage/io_pool.h"

namespace velkor::storage {

// Ranges shorter than this are sorted on the calling thread alone.
inline constexpr size_t kParallelSortMin = size_t{1} << 16;

template <class It, class Less>
void parallel_sort(It first, It last, Less less, IoPool* pool) {
  const size_t n = static_cast<size_t>(last - first);
  if (pool == nullptr || pool->size() < 2 || pool->on_pool_thread() || n < kParallelSortMin) {
    std::sort(first, last, less);
    return;
  }
  using Value = typename std::iterator_traits<It>::value_type;
  const size_t parts = std::min<size_t>(pool->size() + 1, 16);
  constexpr size_t kSamplesPerPart = 64;
  const size_t samples = parts * kSamplesPerPart;
  std::vector<Value> sample;
  sample.reserve(samples);
  for (size_t i = 0; i < samples; ++i) sample.push_back(first[static_cast<std::ptrdiff_t>(i * n / samples)]);
  std::sort(sample.begin(), sample.end(), less);
  // Part p holds the elements below splitters[p] and not below splitters[p - 1].
  std::vector<Value> splitters;
  for (size_t p = 1; p < parts; ++p) splitters.push_back(std::move(sample[p * kSamplesPerPart]));
  sample = {};
  auto part_of = [&](const Value& v) {
    return static_cast<uint8_t>(std::upper_bound(splitters.begin(), splitters.end(), v, less) - splitters.begin());
  };
  std::vector<uint8_t> part(n);
  {
    // The parts of the elements are found on every thread, a slice each.
    auto slice = [&](size_t s) {
      const size_t b = s * n / parts, e = (s + 1) * n / parts;
      for (size_t i = b; i < e; ++i) part[i] = part_of(first[static_cast<std::ptrdiff_t>(i)]);
    };
    std::vector<ScopedFuture<void>> others;
    others.reserve(parts);
    for (size_t s = 1; s < parts; ++s) others.push_back(pool->submit([&slice, s] { slice(s); }));
    slice(0);
    for (auto& other : others) other.get();
  }
  std::vector<size_t> count(parts, 0);
  for (uint8_t p : part) ++count[p];
  std::vector<size_t> begin(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) begin[p + 1] = begin[p] + count[p];
  std::vector<size_t> next(begin.begin(), begin.end() - 1);
  for (size_t p = 0; p < parts; ++p) {
    while (next[p] < begin[p + 1]) {
      const size_t at = next[p];
      // Follow the cycle from `at` until an element of part p lands there.
      while (part[at] != p) {
        const size_t to = next[part[at]]++;
        using std::swap;
        swap(first[static_cast<std::ptrdiff_t>(at)], first[static_cast<std::ptrdiff_t>(to)]);
        std::swap(part[at], part[to]);
      }
      ++next[p];
    }
  }
  part = {};
  std::vector<ScopedFuture<void>> others;
  others.reserve(parts);
  for (size_t p = 1; p < parts; ++p) {
    others.push_back(pool->submit([first, &begin, &less, p] {
      std::sort(first + static_cast<std::ptrdiff_t>(begin[p]), first + static_cast<std::ptrdiff_t>(begin[p + 1]),
                less);
    }));
  }
  std::sort(first, first + static_cast<std::ptrdiff_t>(begin[1]), less);
  for (auto& other : others) other.get();
}

}  // namespace velkor::storage
