#include "query/exec/walker/path_count_degrees.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "query/exec/limits.h"
#include "query/exec/walker/degree_merges.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/run.h"
#include "core/profile.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/spread_reads.h"

namespace velkor::query::walker {
namespace {

using Counted = std::optional<core::Result<uint64_t, ExecError>>;

Counted failed(ExecError error) { return core::Result<uint64_t, ExecError>(core::Err(std::move(error))); }

}  // namespace

core::Result<storage::NodesInPlace, ExecError> nodes_with_labels(const storage::Snapshot& snapshot,
                                                                 std::span<const std::string> labels) {
  auto in_place = storage::label_nodes_in_place(snapshot, labels);
  if (!in_place.ok()) return core::Err(from_storage(in_place.error()));
  if (in_place.value()) return std::move(*in_place.value());
  std::optional<std::string_view> first;
  if (!labels.empty()) first = labels.front();
  auto nodes = storage::scan_label_projected(snapshot, first, {});
  if (!nodes.ok()) return core::Err(from_storage(nodes.error()));
  storage::ProjectedNodes& all = nodes.value();
  // Each distinct label set tested once.
  std::vector<uint8_t> set_passes(all.label_sets.size(), 1);
  for (size_t s = 0; s < all.label_sets.size(); ++s) {
    const std::vector<std::string>& held = all.label_sets[s];
    for (const std::string& label : labels) {
      if (!std::binary_search(held.begin(), held.end(), label)) set_passes[s] = 0;
    }
  }
  auto out = std::make_shared<std::vector<core::NodeId>>();
  if (std::all_of(set_passes.begin(), set_passes.end(), [](uint8_t p) { return p != 0; })) {
    *out = std::move(all.ids);  // every node passing: the scan's ids as they are
  } else {
    out->reserve(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      if (set_passes[all.label_set[k]] != 0) out->push_back(all.ids[k]);
    }
  }
  if (auto refused = memory_error(out->size() * sizeof(core::NodeId), "path count")) {
    return core::Err(std::move(*refused));
  }
  const std::span<const core::NodeId> ids(*out);
  return storage::NodesInPlace{ids, std::move(out)};
}

namespace {

storage::EdgeDirection block_direction(plan::Direction direction, bool reversed) {
  const bool out = (direction == plan::Direction::kOutgoing) != reversed;
  return out ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
}

// Per id of `ids` (ascending), whether it is among `passing` (ascending).
std::vector<uint8_t> members(std::span<const core::NodeId> ids, std::span<const core::NodeId> passing) {
  std::vector<uint8_t> out(ids.size(), 0);
  size_t j = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const unsigned __int128 key = key_of(ids[i]);
    while (j < passing.size() && key_of(passing[j]) < key) ++j;
    if (j < passing.size() && key_of(passing[j]) == key) out[i] = 1;
  }
  return out;
}

bool contains(std::span<const core::NodeId> sorted, const core::NodeId& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// A block whose partners are tested: per distinct partner (by rank)
// whether it passes, or all pass.
struct TestedBlock {
  const storage::CsrAdjacency* block = nullptr;
  std::shared_ptr<const storage::CsrPartnerRanks> ranks;
  std::vector<uint8_t> passes;  // by rank
  bool all_pass = false;

  // The partners of key i that pass.
  uint64_t passing(size_t i) const {
    const uint32_t first = block->offsets[i];
    const uint32_t end = block->offsets[i + 1];
    if (all_pass) return end - first;
    uint64_t n = 0;
    for (uint32_t e = first; e < end; ++e) n += passes[ranks->ranks[e]];
    return n;
  }
  bool passes_edge(uint32_t e) const { return all_pass || passes[ranks->ranks[e]] != 0; }
};


// The nodes each place's labels admit; places with the same labels share
// one list.
class AdmittedNodes {
 public:
  explicit AdmittedNodes(const storage::Snapshot& snapshot) : snapshot_(snapshot) {}

  core::Result<std::span<const core::NodeId>, ExecError> of(const std::vector<std::string>& labels) {
    for (const auto& [held, nodes] : found_) {
      if (held == labels) return nodes.ids;
    }
    VELKOR_ASSIGN_OR_RETURN(storage::NodesInPlace nodes, nodes_with_labels(snapshot_, labels));
    return keep(labels, std::move(nodes));
  }

  // Keeps `nodes`, found elsewhere, as the nodes `labels` admit.
  std::span<const core::NodeId> keep(const std::vector<std::string>& labels, storage::NodesInPlace nodes) {
    found_.emplace_back(labels, std::move(nodes));
    return found_.back().second.ids;
  }

 private:
  const storage::Snapshot& snapshot_;
  std::vector<std::pair<std::vector<std::string>, storage::NodesInPlace>> found_;
};

std::vector<std::string> source_labels(const TwoStepShape& shape) {
  std::vector<std::string> labels;
  if (shape.source_label) labels.push_back(*shape.source_label);
  return labels;
}

// Per node of `degrees`, whether it is among `passing` (ascending).
std::vector<uint8_t> members(const storage::PackedNodeDegrees& degrees, std::span<const core::NodeId> passing) {
  std::vector<uint8_t> out(degrees.size(), 0);
  size_t j = 0;
  for (size_t i = 0; i < degrees.size(); ++i) {
    const unsigned __int128 key = degrees.key(i);
    while (j < passing.size() && key_of(passing[j]) < key) ++j;
    if (j < passing.size() && key_of(passing[j]) == key) out[i] = 1;
  }
  return out;
}

// Two steps of one type taken the same way, from the per-node degrees of
// the type's two tables alone (storage/read/adjacency_degrees.h): the
// table read backwards from the middle node and the one read forwards
// list the same relationships, so the partners of one are the nodes of
// the other. When every node of the forward table passes the source's
// labels and every node of the backward one the end's, every partner
// passes, and a middle node's paths are its two degrees multiplied; the
// relationships taken twice are its self-loops. Nothing when a table is not
// answered by degrees or some node does not pass (the blocks then decide).
Counted count_by_table_degrees(const storage::Snapshot& snapshot, const TwoStepShape& shape,
                               AdmittedNodes& admitted) {
  if (shape.first_type != shape.second_type || shape.first_direction != shape.second_direction) return std::nullopt;
  // The two tables are read at once, and the sources' labels scanned
  // meanwhile (the blocks would scan them too).
  const std::vector<std::string> from = source_labels(shape);
  std::optional<storage::StorageResult<std::optional<storage::PackedNodeDegrees>>> read[2];
  std::optional<core::Result<storage::NodesInPlace, ExecError>> scanned;
  storage::spread_reads(snapshot, 3, [&](size_t i) {
    if (i == 2) {
      scanned = nodes_with_labels(snapshot, from);
      return;
    }
    read[i] = i == 0 ? storage::read_packed_node_degrees(snapshot, shape.first_type,
                                                         block_direction(shape.first_direction, true), false)
                     : storage::read_packed_node_degrees(snapshot, shape.second_type,
                                                         block_direction(shape.second_direction, false), true);
  });
  if (!scanned->ok()) return failed(std::move(*scanned).error());
  const std::span<const core::NodeId> sources = admitted.keep(from, std::move(*scanned).value());
  for (auto& result : read) {
    if (!result->ok()) return failed(from_storage(result->error()));
    if (!result->value()) return std::nullopt;
  }
  const storage::PackedNodeDegrees& in = *read[0]->value();
  const storage::PackedNodeDegrees& out = *read[1]->value();
  if (in.edge_count() != out.edge_count()) return std::nullopt;

  if (!all_among(snapshot, out, sources)) return std::nullopt;
  auto ends = admitted.of(shape.end_labels);
  if (!ends.ok()) return failed(std::move(ends).error());
  if (!all_among(snapshot, in, ends.value())) return std::nullopt;
  auto middles = admitted.of(shape.middle_labels);
  if (!middles.ok()) return failed(std::move(middles).error());
  if (auto stop = deadline_error()) return failed(std::move(*stop));

  // The forward table's nodes all passed the sources' labels: the same
  // labels on the middle node pass them all again.
  const bool every_middle = shape.middle_labels == from;
  const std::vector<uint8_t> middle_out = every_middle ? std::vector<uint8_t>() : members(out, middles.value());
  // Per range of the forward table's nodes, its paths: the table read
  // backwards searched once for the range's first node, then stepped.
  std::array<uint64_t, kDegreeParts> sums{};
  in_parts(snapshot, out.size(), [&](size_t k, size_t first, size_t end) {
    if (first == end) return;
    uint64_t sum = 0;
    size_t i = first_not_below(in, 0, in.size(), out.key(first));
    for (size_t j = first; j < end && i < in.size(); ++j) {
      if (!every_middle && middle_out[j] == 0) continue;
      const unsigned __int128 key = out.key(j);
      while (i < in.size() && in.key(i) < key) ++i;
      if (i == in.size()) break;
      if (in.key(i) != key) continue;
      sum += static_cast<uint64_t>(in.degree(i)) * out.degree(j);
    }
    sums[k] = sum;
  });
  uint64_t paths = 0;
  for (uint64_t sum : sums) paths += sum;
  if (shape.apart) {
    for (size_t l = 0; l < out.self_loop_count(); ++l) {
      if (every_middle || middle_out[out.self_loop(l)] != 0) --paths;
    }
  }
  core::profile::record("walker::path_count.table_degrees", 0);
  return core::Result<uint64_t, ExecError>(paths);
}

}  // namespace

std::optional<core::Result<uint64_t, ExecError>> count_two_steps_by_degrees(const storage::Snapshot& snapshot,
                                                                             const TwoStepShape& shape) {
  if (shape.first_direction == plan::Direction::kBoth || shape.second_direction == plan::Direction::kBoth) {
    return std::nullopt;
  }
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr) return std::nullopt;
  AdmittedNodes admitted(snapshot);
  if (Counted by_tables = count_by_table_degrees(snapshot, shape, admitted)) return by_tables;
  // The middle node's partners before it (its step read backwards) and
  // after it.
  auto before = snapshot.exact_partner_block(shape.first_type, block_direction(shape.first_direction, true));
  if (!before.ok()) return failed(from_storage(before.error()));
  auto after = snapshot.exact_partner_block(shape.second_type, block_direction(shape.second_direction, false));
  if (!after.ok()) return failed(from_storage(after.error()));
  if (!before.value() || !after.value() || *before.value() == nullptr || *after.value() == nullptr) {
    return std::nullopt;
  }

  auto sources = admitted.of(source_labels(shape));
  if (!sources.ok()) return failed(std::move(sources).error());
  auto middles = admitted.of(shape.middle_labels);
  if (!middles.ok()) return failed(std::move(middles).error());
  auto ends = admitted.of(shape.end_labels);
  if (!ends.ok()) return failed(std::move(ends).error());

  // Each block's distinct partners tested once, through its ranks.
  auto tested = [&](const storage::SharedCsr& shared, std::span<const core::NodeId> passing) {
    TestedBlock out;
    out.block = shared.get();
    const storage::CsrAdjacency& block = *shared;
    out.ranks = cache->partner_ranks(snapshot, shared, [&block] { return rank_block_partners(block); });
    out.passes = members(out.ranks->distinct, passing);
    out.all_pass = std::all_of(out.passes.begin(), out.passes.end(), [](uint8_t p) { return p != 0; });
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
    const unsigned __int128 key = key_of(in.vertices[i]);
    while (j < out.vertices.size() && key_of(out.vertices[j]) < key) ++j;
    if (j == out.vertices.size()) break;
    if (key_of(out.vertices[j]) != key) continue;
    const uint64_t first = in_block.passing(i);
    if (first == 0) continue;
    paths += first * out_block.passing(j);
  }

  // The paths that take one relationship for both steps, when they must
  // differ: steps of one type, the relationship listed from the middle
  // node both ways round.
  if (shape.apart && shape.first_type == shape.second_type) {
    const bool same_way = shape.first_direction == shape.second_direction;
    const std::span<const core::NodeId> end_nodes = ends.value();
    // The first step's relationships, read from the middle node backwards.
    for (size_t i = 0; i < in.vertices.size(); ++i) {
      const core::NodeId& middle = in.vertices[i];
      if (middle_in[i] == 0) continue;
      for (uint32_t e = in.offsets[i]; e < in.offsets[i + 1]; ++e) {
        const core::NodeId& source = in.partners[e];
        // Same way: a self-loop, whose end is the middle node. Opposite
        // ways: the path returns along it to the source.
        if (same_way && !(source == middle)) continue;
        if (!in_block.passes_edge(e)) continue;
        if (contains(end_nodes, same_way ? middle : source)) --paths;
      }
    }
  }
  return core::Result<uint64_t, ExecError>(paths);
}

uint64_t TwoStepSourceCounts::of(const core::NodeId& source) {
  const std::vector<core::NodeId>& keys = first_->vertices;
  const unsigned __int128 key = key_of(source);
  size_t at = next_;
  if (at > 0 && key_of(keys[at - 1]) >= key) at = 0;  // asked out of order
  // A few steps, then a search of the rest.
  const size_t stepped = std::min(keys.size(), at + 8);
  while (at < stepped && key_of(keys[at]) < key) ++at;
  if (at == stepped && at < keys.size()) {
    at = static_cast<size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end(), source) -
                             keys.begin());
  }
  next_ = at;
  if (at == keys.size() || key_of(keys[at]) != key) return 0;
  next_ = at + 1;
  return counts_[at];
}

std::optional<core::Result<TwoStepSourceCounts, ExecError>> count_two_steps_by_source(
    const storage::Snapshot& snapshot, const TwoStepShape& shape, size_t sources) {
  using Counts = core::Result<TwoStepSourceCounts, ExecError>;
  if (shape.first_direction == plan::Direction::kBoth || shape.second_direction == plan::Direction::kBoth) {
    return std::nullopt;
  }
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr) return std::nullopt;
  // The sources' partners, and the middle nodes' partners after them.
  auto from = snapshot.exact_partner_block(shape.first_type, block_direction(shape.first_direction, false));
  if (!from.ok()) return Counts(core::Err(from_storage(from.error())));
  auto after = snapshot.exact_partner_block(shape.second_type, block_direction(shape.second_direction, false));
  if (!after.ok()) return Counts(core::Err(from_storage(after.error())));
  if (!from.value() || !after.value() || *from.value() == nullptr || *after.value() == nullptr) {
    return std::nullopt;
  }
  const storage::SharedCsr& first_shared = *from.value();
  const storage::SharedCsr& second_shared = *after.value();
  const storage::CsrAdjacency& first = *first_shared;
  const storage::CsrAdjacency& second = *second_shared;
  if (sources * 8 < first.vertices.size()) return std::nullopt;
  if (auto refused = memory_error((first.vertices.size() + second.vertices.size()) * sizeof(uint64_t) * 2,
                                  "path count")) {
    return Counts(core::Err(std::move(*refused)));
  }

  AdmittedNodes admitted(snapshot);
  auto middles = admitted.of(shape.middle_labels);
  if (!middles.ok()) return Counts(core::Err(std::move(middles).error()));
  auto ends = admitted.of(shape.end_labels);
  if (!ends.ok()) return Counts(core::Err(std::move(ends).error()));

  // The last step's partners tested once each, through its ranks.
  TestedBlock last;
  last.block = &second;
  last.ranks = cache->partner_ranks(snapshot, second_shared, [&second] { return rank_block_partners(second); });
  last.passes = members(last.ranks->distinct, ends.value());
  last.all_pass = std::all_of(last.passes.begin(), last.passes.end(), [](uint8_t p) { return p != 0; });
  const std::shared_ptr<const storage::CsrPartnerRanks> ranks =
      cache->partner_ranks(snapshot, first_shared, [&first] { return rank_block_partners(first); });
  if (auto stop = deadline_error()) return Counts(core::Err(std::move(*stop)));

  // Per distinct partner of the first step (a middle node), its weight:
  // its passing relationships after it when it passes its labels, else
  // none; and whether it passes.
  const std::vector<core::NodeId>& partners = ranks->distinct;
  const std::vector<uint8_t> middle_passes = members(partners, middles.value());
  std::vector<uint64_t> weight(partners.size(), 0);
  size_t j = 0;
  for (size_t r = 0; r < partners.size(); ++r) {
    if (middle_passes[r] == 0) continue;
    const unsigned __int128 key = key_of(partners[r]);
    while (j < second.vertices.size() && key_of(second.vertices[j]) < key) ++j;
    if (j == second.vertices.size()) break;
    if (key_of(second.vertices[j]) == key) weight[r] = last.passing(j);
  }

  // The relationships taken twice, when the steps must keep them apart:
  // steps of one type, the relationship listed from the middle node both
  // ways round. The same way, a self-loop ends where it starts; meeting or
  // parting, every first relationship leads back to its source.
  const bool twice = shape.apart && shape.first_type == shape.second_type;
  const bool same_way = shape.first_direction == shape.second_direction;
  const std::vector<uint8_t> source_ends =
      twice ? members(first.vertices, ends.value()) : std::vector<uint8_t>();
  std::vector<uint64_t> counts(first.vertices.size(), 0);
  for (size_t i = 0; i < first.vertices.size(); ++i) {
    uint64_t sum = 0;
    uint64_t back = 0;
    for (uint32_t e = first.offsets[i]; e < first.offsets[i + 1]; ++e) {
      const uint32_t r = ranks->ranks[e];
      sum += weight[r];
      if (twice && middle_passes[r] != 0 && (!same_way || first.partners[e] == first.vertices[i])) ++back;
    }
    if (twice && source_ends[i] != 0) sum -= back;
    counts[i] = sum;
  }
  core::profile::record("walker::path_count.source_degrees", 0);
  return Counts(TwoStepSourceCounts(first_shared, std::move(counts)));
}

}  // namespace velkor::query::walker
