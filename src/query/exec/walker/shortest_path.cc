#include "query/exec/walker/shortest_path.h"

#include <span>
#include <string>
#include <vector>

#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/walker/partner_numbers.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/partner_presence.h"

namespace velkor::query::walker {
namespace {

// Relationships listed between two tests of the deadline.
constexpr uint64_t kListedPerCheck = 4096;
// What one node met holds: its id, how it was reached, its slot in the
// searches' hash tables and the level's.
constexpr uint64_t kNodeBytes = 80;

using Status = std::optional<ExecError>;

// How a search reached a node: from `parent` (an index into the same
// search's nodes; a root is its own), over a relationship of type `type`
// that goes from the parent to the node when `forward`.
struct Reached {
  uint32_t parent = 0;
  uint32_t type = 0;
  bool forward = true;
};

// One breadth-first search: every node it has met, by index.
struct Search {
  Search(const core::NodeId& root, plan::Direction walked) : direction(walked) {
    index.insert(root, 0);
    ids.push_back(root);
    reached.push_back(Reached{});
    frontier.push_back(0);
  }
  plan::Direction direction;
  core::IdIndex index;
  std::vector<core::NodeId> ids;
  std::vector<Reached> reached;
  std::vector<uint32_t> frontier;  // the nodes met by the last level
  uint32_t depth = 0;
};

plan::Direction reversed(plan::Direction direction) {
  if (direction == plan::Direction::kOutgoing) return plan::Direction::kIncoming;
  if (direction == plan::Direction::kIncoming) return plan::Direction::kOutgoing;
  return direction;
}

// The path found: its nodes from source to target, and per step the
// relationship's type (an index) and whether it goes along the path.
struct Found {
  std::vector<core::NodeId> nodes;
  std::vector<uint32_t> types;
  std::vector<bool> along;
};

class Searches {
 public:
  Searches(Walker& w, const std::vector<std::string>& types) : w_(w), types_(types) {}

  // A shortest path of at most `max` steps from `source` to `target`
  // (different nodes) walking `direction`, or none.
  core::Result<std::optional<Found>, ExecError> find(const core::NodeId& source, const core::NodeId& target,
                                                     plan::Direction direction, uint32_t max) {
    Search from(source, direction);
    Search to(target, reversed(direction));
    while (from.depth + to.depth < max && !from.frontier.empty() && !to.frontier.empty()) {
      const bool grow_from = from.frontier.size() <= to.frontier.size();
      Search& side = grow_from ? from : to;
      const Search& other = grow_from ? to : from;
      std::optional<uint32_t> meet;
      if (auto failed = grow(side, other, meet)) return core::Err(std::move(*failed));
      if (!meet) continue;
      const core::NodeId& middle = side.ids[*meet];
      return std::optional<Found>(joined(from, from.index.find(middle), to, to.index.find(middle)));
    }
    return std::optional<Found>();
  }

 private:
  // One level of `side`; `meet` is set to the first node met that `other`
  // holds (any such node lies on a shortest path, as no earlier level met).
  Status grow(Search& side, const Search& other, std::optional<uint32_t>& meet) {
    fresh_.clear();
    from_.clear();
    core::IdIndex level;
    for (uint32_t u : side.frontier) {
      const core::NodeId node = side.ids[u];
      for (uint32_t t = 0; t < types_.size(); ++t) {
        for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
          const bool out = direction == storage::EdgeDirection::kOut;
          if (out && side.direction == plan::Direction::kIncoming) continue;
          if (!out && side.direction == plan::Direction::kOutgoing) continue;
          std::span<const core::NodeId> listed;
          if (auto failed = partners(node, t, direction, side.frontier.size(), listed)) return failed;
          for (const core::NodeId& partner : listed) {
            if (side.index.find(partner) != core::IdIndex::kMissing) continue;
            if (level.find(partner) != core::IdIndex::kMissing) continue;
            level.insert(partner, static_cast<uint32_t>(fresh_.size()));
            fresh_.push_back(partner);
            from_.push_back(Reached{u, t, out});
          }
          listed_ += listed.size();
          if (listed_ >= next_check_) {
            next_check_ = listed_ + kListedPerCheck;
            if (auto stop = deadline_error()) return stop;
          }
        }
      }
    }
    const uint64_t held = (side.ids.size() + other.ids.size() + 2 * fresh_.size()) * kNodeBytes;
    if (auto refused = memory_error(held, "shortest path")) return refused;
    // Only nodes storage holds are walked through.
    const std::vector<uint32_t> order =
        ascending_positions(fresh_.size(), [this](uint32_t k) -> const core::NodeId& { return fresh_[k]; });
    std::vector<core::NodeId> ascending;
    ascending.reserve(order.size());
    for (uint32_t k : order) ascending.push_back(fresh_[k]);
    auto present = storage::partners_present(w_.snapshot(), ascending, std::nullopt);
    if (!present.ok()) return from_storage(present.error());
    std::vector<bool> held_by_storage(fresh_.size(), false);
    for (size_t i = 0; i < order.size(); ++i) held_by_storage[order[i]] = present.value()[i];
    side.frontier.clear();
    for (size_t k = 0; k < fresh_.size(); ++k) {
      if (!held_by_storage[k]) continue;
      const uint32_t at = static_cast<uint32_t>(side.ids.size());
      side.index.insert(fresh_[k], at);
      side.ids.push_back(fresh_[k]);
      side.reached.push_back(from_[k]);
      side.frontier.push_back(at);
      if (!meet && other.index.find(fresh_[k]) != core::IdIndex::kMissing) meet = at;
    }
    ++side.depth;
    return std::nullopt;
  }

  // The path through the node `from` holds at `a` and `to` at `b`.
  static Found joined(const Search& from, uint32_t a, const Search& to, uint32_t b) {
    Found out;
    // The source's half, walked back from the middle, then turned round.
    for (uint32_t at = a; at != 0; at = from.reached[at].parent) {
      out.nodes.push_back(from.ids[at]);
      out.types.push_back(from.reached[at].type);
      out.along.push_back(from.reached[at].forward);
    }
    out.nodes.push_back(from.ids[0]);
    std::reverse(out.nodes.begin(), out.nodes.end());
    std::reverse(out.types.begin(), out.types.end());
    std::reverse(out.along.begin(), out.along.end());
    // The target's half: its search reached each node from the next one
    // along the path, so a relationship from parent to node runs against it.
    for (uint32_t at = b; at != 0; at = to.reached[at].parent) {
      out.nodes.push_back(to.ids[to.reached[at].parent]);
      out.types.push_back(to.reached[at].type);
      out.along.push_back(!to.reached[at].forward);
    }
    return out;
  }

  // `node`'s partners of one type and direction, ascending; valid until
  // the next call. A type's adjacency block is read whole once a level is
  // as large as the reads that would have it built.
  Status partners(const core::NodeId& node, uint32_t type, storage::EdgeDirection direction, size_t level,
                  std::span<const core::NodeId>& listed) {
    listed = {};
    const size_t slot = 2 * type + (direction == storage::EdgeDirection::kIn ? 1 : 0);
    if (blocks_.size() <= slot) blocks_.resize(slot + 1);
    std::optional<storage::SharedCsr>& block = blocks_[slot];
    if (!block) {
      auto decided = storage::adjacency_for_many(w_.snapshot(), types_[type], direction, level);
      if (!decided.ok()) return from_storage(decided.error());
      block = decided.value();
    }
    if (block && *block != nullptr) {
      if (auto range = storage::csr_neighbors(**block, node)) listed = range->partners;
      return std::nullopt;
    }
    auto read = w_.snapshot().sorted_partners(node, types_[type], direction);
    if (!read.ok()) return from_storage(read.error());
    read_ = std::move(read).value();
    listed = read_;
    return std::nullopt;
  }

  Walker& w_;
  const std::vector<std::string>& types_;
  std::vector<std::optional<storage::SharedCsr>> blocks_;  // by 2 * type + (incoming); none: undecided
  std::vector<core::NodeId> read_;
  std::vector<core::NodeId> fresh_;  // a level's new nodes, in the order met
  std::vector<Reached> from_;
  uint64_t listed_ = 0;
  uint64_t next_check_ = kListedPerCheck;
};

// The relationship `type` from `src` to `dst` as a value, with its properties.
core::Result<core::RelValue, ExecError> relationship(Walker& w, const std::string& type, const core::NodeId& src,
                                                     const core::NodeId& dst) {
  auto records = storage::expand_edges_lsn_omitted(w.snapshot(), src, type, 0);
  if (!records.ok()) return core::Err(from_storage(records.error()));
  for (storage::EdgeRecord& record : records.value()) {
    if (record.dst != dst) continue;
    core::RuntimeMap properties = runtime_properties(record.properties);
    return core::RelValue{std::move(record.edge_type), record.src, record.dst, std::move(properties)};
  }
  return core::Err(ExecError::runtime("shortest path: a relationship of its search is no longer stored"));
}

bool carries(const core::NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (!node.labels.contains(label)) return false;
  }
  return true;
}

}  // namespace

std::optional<RowsResult> shortest_paths(Walker& w, const plan::Expand& op, const Rows& input) {
  if (op.shortest != plan::ShortestMode::kShortest || !op.target_bound || !op.range || op.rel_variable ||
      !op.rel_properties.empty() || !op.target_properties.empty() || op.range->min_parameter ||
      op.range->max_parameter || op.range->min > 1 || op.range->max == kOpenUpperBound) {
    return std::nullopt;
  }
  core::profile::ProfileSpan span("walker::shortest_path");
  const std::vector<std::string>& types = op.types ? *op.types : w.all_edge_types();
  Searches searches(w, types);
  Rows out;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
    if (exceeds_row_cap(out.size())) return RowsResult(core::Err(ExecError::row_cap(*current_row_cap())));
    auto source_at = row.find(op.source);
    auto target_at = row.find(op.target);
    const core::NodeValue* source =
        source_at == row.end() ? nullptr : source_at->second.get_if<core::NodeValue>();
    const core::NodeValue* target =
        target_at == row.end() ? nullptr : target_at->second.get_if<core::NodeValue>();
    if (source == nullptr || target == nullptr || source->id == target->id) {
      // Nulls, values that are no nodes and paths that return to their
      // start are the expansion's.
      auto rows = expand(w, op, Rows{row}, std::nullopt);
      if (!rows.ok()) return rows;
      for (Row& made : rows.value()) out.push_back(std::move(made));
      continue;
    }
    std::optional<Found> found;
    if (carries(*target, op.target_labels)) {
      auto searched = searches.find(source->id, target->id, op.direction, op.range->max);
      if (!searched.ok()) return RowsResult(core::Err(std::move(searched).error()));
      found = std::move(searched).value();
    }
    if (!found) {
      if (!op.optional) continue;
      Row kept = row;
      if (op.path_variable) row_bind(kept, *op.path_variable, core::RuntimeValue());
      out.push_back(std::move(kept));
      continue;
    }
    core::profile::record("walker::shortest_path.found", 0);
    Row made = row;
    if (op.path_variable) {
      core::RuntimeList elements{*source};
      const size_t steps = found->types.size();
      for (size_t i = 0; i < steps; ++i) {
        const core::NodeId& before = found->nodes[i];
        const core::NodeId& after = found->nodes[i + 1];
        auto rel = found->along[i] ? relationship(w, types[found->types[i]], before, after)
                                   : relationship(w, types[found->types[i]], after, before);
        if (!rel.ok()) return RowsResult(core::Err(std::move(rel).error()));
        elements.push_back(std::move(rel).value());
        if (i + 1 == steps) {
          elements.push_back(target_at->second);
          continue;
        }
        auto node = lookup_node_by_id(w.snapshot(), after);
        if (!node.ok()) return RowsResult(core::Err(std::move(node).error()));
        if (!node.value()) return RowsResult(core::Err(ExecError::runtime("shortest path: a node of its search is no longer stored")));
        elements.push_back(std::move(*node.value()));
      }
      row_bind(made, *op.path_variable, core::Path{std::move(elements)});
    }
    out.push_back(std::move(made));
  }
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
