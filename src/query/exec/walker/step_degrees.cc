/*
 * Answers counts of one step from degrees kept in storage, with an empty optional for "not decided
 * here" kept apart from an error. With the source ids in hand, step_degrees vets the partners and
 * yields the degrees that degree_sum then adds up. For sources given as a label and column tests,
 * tested_rows_step_count gets the total from storage in one call. The undirected count runs that
 * once per direction, then takes off what self_loop_nodes lists.
 */
#include "query/exec/walker/step_degrees.h"

#include <algorithm>
#include <array>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/walker/degree_merges.h"
#include "query/exec/walker/path_count_degrees.h"
#include "query/exec/walker/run.h"
#include "storage/read/row_aligned_degrees.h"

namespace velkor::query::walker {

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
  // Both reads must cover the same relationships, since the partners are checked on the backward
  // one alone; differing edge counts show that they do not.
  if (!backward.value() || backward.value()->edge_count() != forward.value()->edge_count()) return Found();
  auto admitted = nodes_with_labels(snapshot, target_labels);
  if (!admitted.ok()) return core::Err(std::move(admitted).error());
  if (!all_among(snapshot, *backward.value(), admitted.value().ids)) return Found();
  return std::move(forward).value();
}

// The outer optional is empty when the rows do not decide the count, while a storage failure comes
// back as an error inside it.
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

bool undirected_degrees_enabled() { return core::switch_on("VELKOR_UNDIRECTED_DEGREES"); }

core::Result<std::optional<std::vector<core::NodeId>>, ExecError> self_loop_nodes(const storage::Snapshot& snapshot,
                                                                                   const std::string& type) {
  using Found = std::optional<std::vector<core::NodeId>>;
  auto read = storage::read_node_degrees(snapshot, type, storage::EdgeDirection::kOut, true);
  if (!read.ok()) return core::Err(from_storage(read.error()));
  if (!read.value()) return Found();
  const storage::NodeDegrees& degrees = *read.value();
  std::vector<core::NodeId> loops;
  loops.reserve(degrees.self_loops.size());
  // Each entry of self_loops is a position in degrees.nodes, not an id.
  for (uint32_t at : degrees.self_loops) loops.push_back(degrees.nodes[at]);
  std::sort(loops.begin(), loops.end());
  return Found(std::move(loops));
}

// A node with one self-loop and two other outgoing relationships gives 3 outgoing and 1 incoming;
// less the loop, that is 3.
std::optional<core::Result<uint64_t, ExecError>> undirected_rows_step_count(
    const storage::Snapshot& snapshot, std::string_view label, const std::string& type,
    std::span<const std::string> target_labels) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (!undirected_degrees_enabled()) return std::nullopt;
  uint64_t total = 0;
  for (plan::Direction direction : {plan::Direction::kOutgoing, plan::Direction::kIncoming}) {
    // Each direction's count has checked that every partner is a live node
    // with the target's labels: so is a self-loop's node.
    auto counted = tested_rows_step_count(snapshot, label, {}, type, direction, target_labels);
    // One undecided direction discards the whole count, as a partial total would be wrong.
    if (!counted) return std::nullopt;
    if (!counted->ok()) return counted;
    total += counted->value();
  }
  auto loops = self_loop_nodes(snapshot, type);
  if (!loops.ok()) return Counted(core::Err(std::move(loops).error()));
  if (!loops.value()) return std::nullopt;
  // Only loops on nodes of the label entered the two sums, each of them twice, so loops elsewhere
  // must not be subtracted.
  for (const core::NodeId& node : *loops.value()) {
    auto found = snapshot.lookup_node(label, node);
    if (!found.ok()) return Counted(core::Err(from_storage(found.error())));
    if (found.value()) --total;
  }
  // The two directional counts have each recorded the row_degrees event by now, so an undirected
  // count raises that one twice as well.
  core::profile::record("walker::expand_count.both_degrees", 0);
  return Counted(total);
}

// Merges two ascending lists: degrees 3, 1, 4 for nodes 2, 5, 9 and sources 2, 4, 9 give 3 + 0 + 4
// = 7. Unsorted sources would be missed, as the position never moves back.
uint64_t degree_sum(const storage::Snapshot& snapshot, const storage::PackedNodeDegrees& degrees,
                    std::span<const core::NodeId> sources) {
  // Each part writes only its own slot, so the parts share no running total; unused slots stay
  // zero.
  std::array<uint64_t, kDegreeParts> sums{};
  in_parts(snapshot, sources.size(), [&](size_t k, size_t first, size_t end) {
    // An empty part has no first source to read below.
    if (first == end) return;
    uint64_t sum = 0;
    size_t at = first_not_below(degrees, 0, degrees.size(), key_of(sources[first]));
    // Among many sources the next one is a few nodes on: stepping costs
    // less than searching.
    const bool dense = sources.size() * 16 >= degrees.size();
    // Once the degrees run out, the remaining sources are beyond the last node and add nothing.
    for (size_t i = first; i < end && at < degrees.size(); ++i) {
      const unsigned __int128 key = key_of(sources[i]);
      // With 1000 nodes, 63 sources step (63 * 16 = 1008) and 62 search (992).
      if (dense) {
        while (at < degrees.size() && degrees.key(at) < key) ++at;
      } else {
        at = first_not_below(degrees, at, degrees.size(), key);
      }
      // The position stays on a match, so a source listed twice is counted twice.
      if (at < degrees.size() && degrees.key(at) == key) sum += degrees.degree(at);
    }
    sums[k] = sum;
  });
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  return total;
}

}  // namespace velkor::query::walker
