// File: query/exec/batch/distinct_bits.h
//
// count(DISTINCT v) of a node variable, in an aggregation without keys:
// the nodes met are kept as one bit each by their place in the scan that
// numbers them (the label scan for the scanned node, the target scan of the
// Expand that placed a target), not as ids in a hash set. The scan lists
// each node once, so a place is a node; a batch whose rows are numbered by
// no scan, or by another one, turns the bits met so far into ids in the
// hash set (distinct_pairs.h), which then counts the rest.
//
// Chosen when the plan is made (mark_distinct_bits, physical_plan_fits.h);
// EXPLAIN's BatchHashAggregate has the detail "distinct nodes as bits".
// VELKOR_DISTINCT_BITS=0 plans none (the plan cache keys on it).
//
// Internal to the executor. Thread safety: one run, one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/read/label_projected_scan.h"

namespace velkor::query::batch {

// Whether count(DISTINCT node) may keep its nodes as bits
// (VELKOR_DISTINCT_BITS, default on).
bool distinct_bits_enabled();

// The nodes met, as bits by their place in one scan.
class NodeBits {
 public:
  // Whether places of `scan` are (or may now be) kept: the first scan met
  // is the one, while nothing else was kept.
  bool takes(const storage::ProjectedNodes* scan) const { return scan != nullptr && (scan_ == nullptr || scan == scan_); }
  // Starts keeping places of `scan`; the bytes it holds.
  uint64_t start(const storage::ProjectedNodes* scan) {
    scan_ = scan;
    words_.assign((scan->ids.size() + 63) / 64, 0);
    return words_.size() * sizeof(uint64_t);
  }
  bool started() const { return scan_ != nullptr; }
  // Marks place `p`; whether it was new.
  bool insert(uint32_t p) {
    uint64_t& word = words_[p >> 6];
    const uint64_t bit = uint64_t{1} << (p & 63);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }
  // Hands each node met to `f` (its id) and forgets them.
  template <class F>
  void drain(F&& f) {
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t word = words_[w]; word != 0; word &= word - 1) {
        f(scan_->ids[w * 64 + static_cast<size_t>(__builtin_ctzll(word))]);
      }
    }
    words_ = {};
    scan_ = nullptr;
    drained_ = true;
  }
  // Once drained, the hash set counts every node.
  bool drained() const { return drained_; }

 private:
  const storage::ProjectedNodes* scan_ = nullptr;
  std::vector<uint64_t> words_;
  bool drained_ = false;
};

}  // namespace velkor::query::batch
