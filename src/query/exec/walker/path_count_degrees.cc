#include "query/exec/walker/path_count_degrees.h"

#include <algorithm>
#include <memory>
#include <span>

#include "query/exec/limits.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/label_projected_scan.h"

namespace velkor::query::walker {
namespace {

using Counted = std::optional<core::Result<uint64_t, ExecError>>;

Counted failed(ExecError error) { return core::Result<uint64_t, ExecError>(core::Err(std::move(error))); }

storage::EdgeDirection block_direction(plan::Direction direction, bool reversed) {
  const bool out = (direction == plan::Direction::kOutgoing) != reversed;
  return out ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
}

// The live nodes carrying every one of `labels` (every live node for none),
// ascending.
core::Result<std::vector<core::NodeId>, ExecError> passing_nodes(const storage::Snapshot& snapshot,
                                                                 std::optional<std::string_view> first,
                                                                 std::span<const std::string> labels) {
  auto nodes = storage::scan_label_projected(snapshot, first, {});
  if (!nodes.ok()) return core::Err(from_storage(nodes.error()));
  const storage::ProjectedNodes& all = nodes.value();
  std::vector<core::NodeId> out;
  out.reserve(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const std::vector<std::string>& held = all.label_sets[all.label_set[k]];
    bool kept = true;
    for (const std::string& label : labels) kept = kept && std::binary_search(held.begin(), held.end(), label);
    if (kept) out.push_back(all.ids[k]);
  }
  return out;
}

// Per id of `ids` (ascending), whether it is among `passing` (ascending).
std::vector<uint8_t> members(std::span<const core::NodeId> ids, const std::vector<core::NodeId>& passing) {
  std::vector<uint8_t> out(ids.size(), 0);
  size_t j = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    while (j < passing.size() && passing[j] < ids[i]) ++j;
    if (j < passing.size() && passing[j] == ids[i]) out[i] = 1;
  }
  return out;
}

bool contains(const std::vector<core::NodeId>& sorted, const core::NodeId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A block with, per edge, whether its partner passes a test.
struct TestedBlock {
  storage::SharedCsr block;
  std::vector<uint8_t> partner_passes;  // by edge
};

}  // namespace

std::optional<core::Result<uint64_t, ExecError>> count_two_steps_by_degrees(const storage::Snapshot& snapshot,
                                                                             const TwoStepShape& shape) {
  if (shape.first_direction == plan::Direction::kBoth || shape.second_direction == plan::Direction::kBoth) {
    return std::nullopt;
  }
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr) return std::nullopt;
  // The middle node's partners before it (its step read backwards) and
  // after it.
  auto before = snapshot.exact_partner_block(shape.first_type, block_direction(shape.first_direction, true));
  if (!before.ok()) return failed(from_storage(before.error()));
  auto after = snapshot.exact_partner_block(shape.second_type, block_direction(shape.second_direction, false));
  if (!after.ok()) return failed(from_storage(after.error()));
  if (!before.value() || !after.value() || *before.value() == nullptr || *after.value() == nullptr) {
    return std::nullopt;
  }

  auto sources = passing_nodes(snapshot, shape.source_label,
                               shape.source_label ? std::span<const std::string>(&*shape.source_label, 1)
                                                  : std::span<const std::string>());
  if (!sources.ok()) return failed(std::move(sources).error());
  std::optional<std::string_view> middle_first;
  if (!shape.middle_labels.empty()) middle_first = shape.middle_labels.front();
  auto middles = passing_nodes(snapshot, middle_first, shape.middle_labels);
  if (!middles.ok()) return failed(std::move(middles).error());
  std::optional<std::string_view> end_first;
  if (!shape.end_labels.empty()) end_first = shape.end_labels.front();
  auto ends = passing_nodes(snapshot, end_first, shape.end_labels);
  if (!ends.ok()) return failed(std::move(ends).error());
  const uint64_t held = (sources.value().size() + middles.value().size() + ends.value().size()) * sizeof(core::NodeId);
  if (auto refused = memory_error(held, "path count")) return failed(std::move(*refused));

  // Each block's partners tested once, through its ranks.
  auto tested = [&](const storage::SharedCsr& shared, const std::vector<core::NodeId>& passing) {
    const storage::CsrAdjacency& block = *shared;
    std::shared_ptr<const storage::CsrPartnerRanks> ranks =
        cache->partner_ranks(shared, [&block] { return rank_block_partners(block); });
    const std::vector<uint8_t> distinct_passes = members(ranks->distinct, passing);
    TestedBlock out{shared, std::vector<uint8_t>(block.partners.size(), 0)};
    for (size_t e = 0; e < block.partners.size(); ++e) out.partner_passes[e] = distinct_passes[ranks->ranks[e]];
    return out;
  };
  const TestedBlock in_block = tested(*before.value(), sources.value());
  const TestedBlock out_block = tested(*after.value(), ends.value());
  if (auto stop = deadline_error()) return failed(std::move(*stop));

  // The middle nodes are the keys of both blocks that pass their test.
  const storage::CsrAdjacency& in = *in_block.block;
  const storage::CsrAdjacency& out = *out_block.block;
  const std::vector<uint8_t> middle_in = members(in.vertices, middles.value());
  uint64_t paths = 0;
  size_t j = 0;
  for (size_t i = 0; i < in.vertices.size(); ++i) {
    if (middle_in[i] == 0) continue;
    while (j < out.vertices.size() && out.vertices[j] < in.vertices[i]) ++j;
    if (j == out.vertices.size()) break;
    if (!(out.vertices[j] == in.vertices[i])) continue;
    uint64_t first = 0;
    for (uint32_t e = in.offsets[i]; e < in.offsets[i + 1]; ++e) first += in_block.partner_passes[e];
    if (first == 0) continue;
    uint64_t second = 0;
    for (uint32_t e = out.offsets[j]; e < out.offsets[j + 1]; ++e) second += out_block.partner_passes[e];
    paths += first * second;
  }

  // The paths that take one relationship for both steps, when they must
  // differ: steps of one type, the relationship listed from the middle
  // node both ways round.
  if (shape.apart && shape.first_type == shape.second_type) {
    const bool same_way = shape.first_direction == shape.second_direction;
    // The first step's relationships, read from the middle node backwards.
    for (size_t i = 0; i < in.vertices.size(); ++i) {
      const core::NodeId& middle = in.vertices[i];
      if (middle_in[i] == 0) continue;
      for (uint32_t e = in.offsets[i]; e < in.offsets[i + 1]; ++e) {
        if (in_block.partner_passes[e] == 0) continue;
        const core::NodeId& source = in.partners[e];
        // Same way: a self-loop, whose end is the middle node. Opposite
        // ways: the path returns along it to the source.
        if (same_way ? source == middle && contains(ends.value(), middle) : contains(ends.value(), source)) {
          --paths;
        }
      }
    }
  }
  return core::Result<uint64_t, ExecError>(paths);
}

}  // namespace velkor::query::walker
