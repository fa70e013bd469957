#include "query/exec/walker/step_degrees.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/profile.h"
#include "query/exec/walker/path_count_degrees.h"
#include "query/exec/walker/run.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/spread_reads.h"

namespace velkor::query::walker {
namespace {

// Ranges a long list is split into, and the length below which it is not.
constexpr size_t kParts = 4;
constexpr size_t kSplitFrom = 1 << 16;

unsigned __int128 key_of(const core::NodeId& id) {
  return (static_cast<unsigned __int128>(id.high()) << 64) | id.low();
}

// The first i in [from, end) whose key is not below `key` (end when none):
// a few steps, then a galloping search (sources are often a small part of
// the table's nodes).
size_t first_not_below(const storage::PackedNodeDegrees& degrees, size_t from, size_t end, unsigned __int128 key) {
  for (size_t step = 0; step < 4; ++step, ++from) {
    if (from >= end || degrees.key(from) >= key) return from;
  }
  size_t low = from - 1;  // the last key stepped over, below `key`
  size_t bound = 1;
  while (low + bound < end && degrees.key(low + bound) < key) {
    low += bound;
    bound *= 2;
  }
  size_t high = std::min(low + bound, end);
  ++low;  // the answer lies in [low, high]
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (degrees.key(mid) < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Calls part(k, first, end) for the k-th of a few ranges `count` items
// are split into (one when few), at once on the scan threads.
template <class Part>
void in_parts(const storage::Snapshot& snapshot, size_t count, const Part& part) {
  if (count < kSplitFrom) {
    part(size_t{0}, size_t{0}, count);
    return;
  }
  storage::spread_reads(snapshot, kParts, [&](size_t k) { part(k, count * k / kParts, count * (k + 1) / kParts); });
}

// Whether every node of `degrees` is among `passing` (ascending).
bool all_among(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
               std::span<const core::NodeId> passing) {
  std::atomic<bool> all{true};
  in_parts(snapshot, degrees.size(), [&](size_t, size_t first, size_t end) {
    if (first == end) return;
    const unsigned __int128 start = degrees.key(first);
    size_t j = static_cast<size_t>(
        std::lower_bound(passing.begin(), passing.end(), start,
                         [](const core::NodeId& id, unsigned __int128 key) { return key_of(id) < key; }) -
        passing.begin());
    for (size_t i = first; i < end; ++i) {
      if ((i & 65535) == 0 && !all.load(std::memory_order_relaxed)) return;
      // Most partners are the next admitted node: equal bytes, no order.
      const core::NodeId node = degrees.node(i);
      if (j < passing.size() && passing[j] == node) {
        ++j;
        continue;
      }
      while (j < passing.size() && passing[j] < node) ++j;
      if (j == passing.size() || !(passing[j] == node)) {
        all.store(false, std::memory_order_relaxed);
        return;
      }
      ++j;
    }
  });
  return all.load();
}

}  // namespace

core::Result<std::optional<storage::PackedNodeDegrees>, ExecError> step_degrees(
    const storage::Snapshot& snapshot, const std::string& type, plan::Direction direction,
    std::span<const std::string> target_labels) {
  using Found = std::optional<storage::PackedNodeDegrees>;
  if (direction == plan::Direction::kBoth) return Found();
  const bool out = direction == plan::Direction::kOutgoing;
  auto forward = storage::read_packed_node_degrees(
      snapshot, type, out ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn, false);
  if (!forward.ok()) return core::Err(from_storage(forward.error()));
  if (!forward.value()) return Found();
  // The partners are the nodes of the table read the other way; each must
  // be a live node (a relationship may name one never stored) with the
  // target's labels.
  auto backward = storage::read_packed_node_degrees(
      snapshot, type, out ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, false);
  if (!backward.ok()) return core::Err(from_storage(backward.error()));
  if (!backward.value() || backward.value()->edge_count() != forward.value()->edge_count()) return Found();
  auto admitted = nodes_with_labels(snapshot, target_labels);
  if (!admitted.ok()) return core::Err(std::move(admitted).error());
  if (!all_among(snapshot, *backward.value(), admitted.value().ids)) return Found();
  return std::move(forward).value();
}

std::optional<core::Result<uint64_t, ExecError>> tested_rows_step_count(
    const storage::Snapshot& snapshot, std::string_view label, std::span<const storage::ColumnTest> tests,
    const std::string& type, plan::Direction direction, std::span<const std::string> target_labels) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (direction == plan::Direction::kBoth) return std::nullopt;
  auto sum = storage::tested_row_degree_sum(
      snapshot, label, tests, type,
      direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn,
      target_labels);
  if (!sum.ok()) return Counted(core::Err(from_storage(sum.error())));
  if (!sum.value()) return std::nullopt;
  core::profile::record("walker::expand_count.row_degrees", 0);
  return Counted(*sum.value());
}

uint64_t degree_sum(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
                    std::span<const core::NodeId> sources) {
  std::array<uint64_t, kParts> sums{};
  in_parts(snapshot, sources.size(), [&](size_t k, size_t first, size_t end) {
    if (first == end) return;
    uint64_t sum = 0;
    size_t at = first_not_below(degrees, 0, degrees.size(), key_of(sources[first]));
    // Among many sources the next one is a few nodes on: stepping costs
    // less than searching.
    const bool dense = sources.size() * 16 >= degrees.size();
    for (size_t i = first; i < end && at < degrees.size(); ++i) {
      const unsigned __int128 key = key_of(sources[i]);
      if (dense) {
        while (at < degrees.size() && degrees.key(at) < key) ++at;
      } else {
        at = first_not_below(degrees, at, degrees.size(), key);
      }
      if (at < degrees.size() && degrees.key(at) == key) sum += degrees.degree(at);
    }
    sums[k] = sum;
  });
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  return total;
}

}  // namespace velkor::query::walker
