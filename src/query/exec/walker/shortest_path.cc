#include "query/exec/walker/shortest_path.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/expansion.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/partner_presence.h"

namespace velkor::query::walker {
namespace {

using expand_detail::resolve_range;
using expand_detail::Resolved;

// Relationships listed between two tests of the deadline.
constexpr uint64_t kListedPerCheck = 4096;
// What one node met holds: its id, how it was reached, its level, its
// partners' count, its slot in the searches' hash tables and the level's.
constexpr uint64_t kNodeBytes = 92;
// What one more node a node is reached from holds (allShortestPaths).
constexpr uint64_t kLinkBytes = 8;
// Paths made between two tests of the deadline.
constexpr uint64_t kPathsPerCheck = 1024;
// Partners of a path's node up to which its relationships are read for
// the path without counting the other end's.
constexpr uint32_t kFewPartners = 256;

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
    level_of.push_back(0);
    partner_count.push_back(0);
    before.emplace_back();
    frontier.push_back(0);
  }
  plan::Direction direction;
  core::IdIndex index;
  std::vector<core::NodeId> ids;
  std::vector<Reached> reached;
  std::vector<uint32_t> level_of;  // by node: the level that met it
  // By node: the partners listed when it was grown (0 until then).
  std::vector<uint32_t> partner_count;
  // By node, when every shortest path is asked for: each node of the level
  // before that it is reached from (the first is reached.parent).
  std::vector<std::vector<uint32_t>> before;
  std::vector<uint32_t> frontier;  // the nodes met by the last level
  uint32_t depth = 0;
};

plan::Direction reversed(plan::Direction direction) {
  if (direction == plan::Direction::kOutgoing) return plan::Direction::kIncoming;
  if (direction == plan::Direction::kIncoming) return plan::Direction::kOutgoing;
  return direction;
}

// The path found: its nodes from source to target, and per step the
// relationship's type (an index), whether it goes along the path, whether
// the search reached the step's second node from its first (else the
// first from the second), and how many partners that node it was reached
// from listed.
struct Found {
  std::vector<core::NodeId> nodes;
  std::vector<uint32_t> types;
  std::vector<bool> along;
  std::vector<bool> grown_forward;
  std::vector<uint32_t> grown_partners;
};

// Every node on a shortest path from source to target, with its distance
// from the source; the target's is `length`.
struct Layers {
  core::IdIndex slot;  // node -> index into ids and distance
  std::vector<core::NodeId> ids;
  std::vector<uint32_t> distance;
  uint32_t length = 0;

  void add(const core::NodeId& id, uint32_t at) {
    if (slot.find(id) != core::IdIndex::kMissing) return;
    slot.insert(id, static_cast<uint32_t>(ids.size()));
    ids.push_back(id);
    distance.push_back(at);
  }
};

class Searches {
 public:
  Searches(Walker& w, const std::vector<std::string>& types) : w_(w), types_(types) {}

  // A shortest path of at most `max` steps from `source` to `target`
  // (different nodes) walking `direction`, or none.
  core::Result<std::optional<Found>, ExecError> find(const core::NodeId& source, const core::NodeId& target,
                                                     plan::Direction direction, uint32_t max) {
    auto found = find_once(source, target, direction, max);
    if (!found.ok() || !found.value() || tests_presence_) return found;
    auto held = all_stored(found.value()->nodes);
    if (!held.ok()) return core::Err(std::move(held).error());
    if (held.value()) return found;
    tests_presence_ = true;
    return find_once(source, target, direction, max);
  }

  // Every node on a shortest path of at most `max` steps from `source` to
  // `target` (different nodes) walking `direction`, or none. The searches
  // run as find()'s do, each node remembering every node of the level
  // before that reaches it; the level where they meet is finished, and the
  // nodes from which the meeting nodes are reached, back to either end,
  // are those on a shortest path.
  core::Result<std::optional<Layers>, ExecError> find_all(const core::NodeId& source, const core::NodeId& target,
                                                         plan::Direction direction, uint32_t max) {
    auto found = find_all_once(source, target, direction, max);
    if (!found.ok() || !found.value() || tests_presence_) return found;
    auto held = all_stored(found.value()->ids);
    if (!held.ok()) return core::Err(std::move(held).error());
    if (held.value()) return found;
    tests_presence_ = true;
    return find_all_once(source, target, direction, max);
  }

 private:
  // Whether storage holds every node of `ids`.
  core::Result<bool, ExecError> all_stored(std::vector<core::NodeId> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto present = storage::partners_present(w_.snapshot(), ids, std::nullopt);
    if (!present.ok()) return core::Err(from_storage(present.error()));
    const std::vector<bool>& held = present.value();
    return std::all_of(held.begin(), held.end(), [](bool h) { return h; });
  }

  core::Result<std::optional<Found>, ExecError> find_once(const core::NodeId& source, const core::NodeId& target,
                                                          plan::Direction direction, uint32_t max) {
    Search from(source, direction);
    Search to(target, reversed(direction));
    const Search* side = nullptr;
    std::vector<uint32_t> meets;
    if (auto failed = meet(from, to, max, false, side, meets)) return core::Err(std::move(*failed));
    if (meets.empty()) return std::optional<Found>();
    const core::NodeId& middle = side->ids[meets.front()];
    return std::optional<Found>(joined(from, from.index.find(middle), to, to.index.find(middle)));
  }

  core::Result<std::optional<Layers>, ExecError> find_all_once(const core::NodeId& source,
                                                              const core::NodeId& target, plan::Direction direction,
                                                              uint32_t max) {
    Search from(source, direction);
    Search to(target, reversed(direction));
    const Search* side = nullptr;
    std::vector<uint32_t> meets;
    if (auto failed = meet(from, to, max, true, side, meets)) return core::Err(std::move(*failed));
    if (meets.empty()) return std::optional<Layers>();
    Layers layers;
    layers.length = from.depth + to.depth;
    std::vector<uint32_t> from_meets;
    std::vector<uint32_t> to_meets;
    for (uint32_t at : meets) {
      const core::NodeId& middle = side->ids[at];
      from_meets.push_back(from.index.find(middle));
      to_meets.push_back(to.index.find(middle));
    }
    collect(from, from_meets, [](uint32_t level) { return level; }, layers);
    const uint32_t length = layers.length;
    collect(to, to_meets, [length](uint32_t level) { return length - level; }, layers);
    return std::optional<Layers>(std::move(layers));
  }

  // Grows the smaller of the two searches a level at a time until they
  // meet or the steps run out; `meets` gets the meeting nodes (empty when
  // none) of `side`, the search that grew last. `every` as in grow().
  Status meet(Search& from, Search& to, uint32_t max, bool every, const Search*& side,
              std::vector<uint32_t>& meets) {
    links_ = 0;
    while (from.depth + to.depth < max && !from.frontier.empty() && !to.frontier.empty()) {
      const bool grow_from = from.frontier.size() <= to.frontier.size();
      Search& growing = grow_from ? from : to;
      if (auto failed = grow(growing, grow_from ? to : from, every, meets)) return failed;
      side = &growing;
      if (!meets.empty()) break;
    }
    // The searches end with the caller's call; what they found is small.
    held_.release_all();
    return std::nullopt;
  }

  // What the two searches and the level being grown hold.
  uint64_t held_bytes(const Search& side, const Search& other) const {
    return (side.ids.size() + other.ids.size() + 2 * fresh_.size()) * kNodeBytes + links_ * kLinkBytes;
  }

  // The nodes of `search` from which `meets` are reached, the meets too,
  // added to `layers` at the distance from the source that `distance`
  // gives for their level.
  template <typename Distance>
  static void collect(const Search& search, std::vector<uint32_t> pending, Distance distance, Layers& layers) {
    std::vector<bool> done(search.ids.size(), false);
    while (!pending.empty()) {
      const uint32_t at = pending.back();
      pending.pop_back();
      if (done[at]) continue;
      done[at] = true;
      layers.add(search.ids[at], distance(search.level_of[at]));
      for (uint32_t earlier : search.before[at]) pending.push_back(earlier);
    }
  }

  // One level of `side`; `meets` gets the nodes met that `other` holds
  // (any such node lies on a shortest path, as no earlier level met): the
  // first alone, or all of them when `every` also records per node each
  // node of the frontier it is reached from.
  Status grow(Search& side, const Search& other, bool every, std::vector<uint32_t>& meets) {
    fresh_.clear();
    from_.clear();
    fresh_before_.clear();
    core::IdIndex level;
    for (uint32_t u : side.frontier) {
      const core::NodeId node = side.ids[u];
      const uint64_t listed_before = listed_;
      for (uint32_t t = 0; t < types_.size(); ++t) {
        for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
          const bool out = direction == storage::EdgeDirection::kOut;
          if (out && side.direction == plan::Direction::kIncoming) continue;
          if (!out && side.direction == plan::Direction::kOutgoing) continue;
          std::span<const core::NodeId> listed;
          if (auto failed = partners(node, t, direction, side.frontier.size(), listed)) return failed;
          for (const core::NodeId& partner : listed) {
            if (side.index.find(partner) != core::IdIndex::kMissing) continue;
            const uint32_t met = level.find(partner);
            if (met != core::IdIndex::kMissing) {
              // Parallel relationships, other types and the other direction
              // list the same pair again: it is one link.
              if (every && fresh_before_[met].back() != u) {
                fresh_before_[met].push_back(u);
                ++links_;
              }
              continue;
            }
            level.insert(partner, static_cast<uint32_t>(fresh_.size()));
            fresh_.push_back(partner);
            from_.push_back(Reached{u, t, out});
            if (every) {
              fresh_before_.push_back({u});
              ++links_;
            }
          }
          listed_ += listed.size();
          if (listed_ >= next_check_) {
            next_check_ = listed_ + kListedPerCheck;
            if (auto stop = deadline_error()) return stop;
            if (auto refused = held_.set(held_bytes(side, other))) return refused;
          }
        }
      }
      side.partner_count[u] = static_cast<uint32_t>(std::min<uint64_t>(listed_ - listed_before, UINT32_MAX));
    }
    if (auto refused = held_.set(held_bytes(side, other))) return refused;
    // Only nodes storage holds are walked through, once a path found has
    // shown that some partner is not held.
    std::vector<bool> held_by_storage(fresh_.size(), true);
    if (tests_presence_) {
      const std::vector<uint32_t> order =
          ascending_positions(fresh_.size(), [this](uint32_t k) -> const core::NodeId& { return fresh_[k]; });
      std::vector<core::NodeId> ascending;
      ascending.reserve(order.size());
      for (uint32_t k : order) ascending.push_back(fresh_[k]);
      auto present = storage::partners_present(w_.snapshot(), ascending, std::nullopt);
      if (!present.ok()) return from_storage(present.error());
      for (size_t i = 0; i < order.size(); ++i) held_by_storage[order[i]] = present.value()[i];
    }
    side.frontier.clear();
    for (size_t k = 0; k < fresh_.size(); ++k) {
      if (!held_by_storage[k]) continue;
      const uint32_t at = static_cast<uint32_t>(side.ids.size());
      side.index.insert(fresh_[k], at);
      side.ids.push_back(fresh_[k]);
      side.reached.push_back(from_[k]);
      side.level_of.push_back(side.depth + 1);
      side.partner_count.push_back(0);
      side.before.push_back(every ? std::move(fresh_before_[k]) : std::vector<uint32_t>{});
      side.frontier.push_back(at);
      if ((every || meets.empty()) && other.index.find(fresh_[k]) != core::IdIndex::kMissing) meets.push_back(at);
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
      out.grown_forward.push_back(true);
      out.grown_partners.push_back(from.partner_count[from.reached[at].parent]);
    }
    out.nodes.push_back(from.ids[0]);
    std::reverse(out.nodes.begin(), out.nodes.end());
    std::reverse(out.types.begin(), out.types.end());
    std::reverse(out.along.begin(), out.along.end());
    std::reverse(out.grown_partners.begin(), out.grown_partners.end());
    // The target's half: its search reached each node from the next one
    // along the path, so a relationship from parent to node runs against it.
    for (uint32_t at = b; at != 0; at = to.reached[at].parent) {
      out.nodes.push_back(to.ids[to.reached[at].parent]);
      out.types.push_back(to.reached[at].type);
      out.along.push_back(!to.reached[at].forward);
      out.grown_forward.push_back(false);
      out.grown_partners.push_back(to.partner_count[to.reached[at].parent]);
    }
    return out;
  }

 public:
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

 private:
  Walker& w_;
  const std::vector<std::string>& types_;
  std::vector<std::optional<storage::SharedCsr>> blocks_;  // by 2 * type + (incoming); none: undecided
  std::vector<core::NodeId> read_;
  std::vector<core::NodeId> fresh_;  // a level's new nodes, in the order met
  std::vector<Reached> from_;
  std::vector<std::vector<uint32_t>> fresh_before_;  // by fresh_ node, when every path is asked for
  uint64_t links_ = 0;  // nodes listed in the searches' `before`
  // Whether each level's new nodes are tested for being held by storage.
  // Partners nearly always are, so a search first takes them all and then
  // tests only the nodes of what it found: when those are all held, the
  // answer is the same (the graph searched held more nodes, none of them
  // on it); otherwise the search runs again testing every level.
  bool tests_presence_ = false;
  uint64_t listed_ = 0;
  uint64_t next_check_ = kListedPerCheck;
  HeldMemory held_{"shortest path"};
};

// The relationship `type` from `src` to `dst` as a value, with its
// properties, read among `src`'s outgoing relationships or, `from_dst`,
// among `dst`'s incoming ones.
core::Result<core::RelValue, ExecError> relationship(Walker& w, const std::string& type, const core::NodeId& src,
                                                     const core::NodeId& dst, bool from_dst) {
  auto records = storage::expand_edges_lsn_omitted(w.snapshot(), from_dst ? dst : src, type, from_dst ? 1 : 0);
  if (!records.ok()) return core::Err(from_storage(records.error()));
  for (storage::EdgeRecord& record : records.value()) {
    if (record.dst != dst || record.src != src) continue;
    core::RuntimeMap properties = runtime_properties(record.properties);
    return core::RelValue{std::move(record.edge_type), record.src, record.dst, std::move(properties)};
  }
  return core::Err(ExecError::runtime("shortest path: a relationship of its search is no longer stored"));
}

uint8_t direction_code(plan::Direction direction) {
  if (direction == plan::Direction::kOutgoing) return 0;
  if (direction == plan::Direction::kIncoming) return 1;
  return 2;
}

const core::NodeId& partner_of(const storage::EdgeRecord& record, const core::NodeId& node, plan::Direction direction) {
  if (direction == plan::Direction::kOutgoing) return record.dst;
  if (direction == plan::Direction::kIncoming) return record.src;
  return record.src == node ? record.dst : record.src;
}

// Binds the path of `elements` (node, relationship, ..., node) to the
// path variable and its relationships to the relationship variable.
void bind_path(const plan::Expand& op, core::RuntimeList elements, Row& row) {
  if (op.rel_variable) {
    core::RuntimeList rels;
    for (size_t i = 1; i < elements.size(); i += 2) rels.push_back(elements[i]);
    row_bind(row, *op.rel_variable, core::RuntimeValue(std::move(rels)));
  }
  if (op.path_variable) row_bind(row, *op.path_variable, core::Path{std::move(elements)});
}

// An optional search's row when no path was found.
Row unmatched(const plan::Expand& op, const Row& row) {
  Row kept = row;
  if (op.path_variable) row_bind(kept, *op.path_variable, core::RuntimeValue());
  if (op.rel_variable) row_bind(kept, *op.rel_variable, core::RuntimeValue());
  return kept;
}

// The paths through `layers`, from the source (distance 0) to the target,
// made as the expansion makes its walks: each node's relationships in the
// order it lists them (type by type, outgoing before incoming), those
// leading one step on kept, depth first; so the paths come in the
// expansion's order, one per walk of the shortest length.
class PathMaker {
 public:
  PathMaker(Walker& w, const plan::Expand& op, const std::vector<std::string>& types, const Layers& layers)
      : w_(w), op_(op), types_(types), layers_(layers), onward_(layers.ids.size()), read_(layers.ids.size(), false),
        nodes_(layers.ids.size()) {}

  // Appends to `out` a copy of `row` binding each path; `source` and
  // `target` are the row's values of the ends. The rows are charged to
  // `charge`: they are what was asked for, but they may be many.
  Status make(const Row& row, const core::NodeValue& source, const core::RuntimeValue& target, HeldMemory& charge,
              Rows& out) {
    const uint32_t start = layers_.slot.find(source.id);
    core::RuntimeList elements{source};
    // Per step taken: the node walked from and the index of its next step to try.
    std::vector<std::pair<uint32_t, size_t>> trail{{start, 0}};
    uint64_t made = 0;
    while (!trail.empty()) {
      auto& [at, next] = trail.back();
      if (auto failed = read_onward(at)) return failed;
      if (next == onward_[at].size()) {
        trail.pop_back();
        if (!trail.empty()) elements.resize(elements.size() - 2);
        continue;
      }
      const Step& step = onward_[at][next++];
      elements.push_back(step.rel);
      if (layers_.distance[step.to] == layers_.length) {
        elements.push_back(target);
        Row path_row = row;
        bind_path(op_, elements, path_row);
        elements.pop_back();
        elements.pop_back();
        if (auto refused = charge.grow(estimate_row_bytes(path_row))) return refused;
        out.push_back(std::move(path_row));
        if (++made % kPathsPerCheck == 0) {
          if (auto stop = deadline_error()) return stop;
        }
        continue;
      }
      auto node = node_at(step.to);
      if (!node.ok()) return std::move(node).error();
      elements.push_back(*node.value());
      trail.emplace_back(step.to, 0);
    }
    return std::nullopt;
  }

 private:
  struct Step {
    core::RelValue rel;
    uint32_t to = 0;  // a slot of layers_
  };

  // The relationships from the node at `at` to nodes one step further.
  Status read_onward(uint32_t at) {
    if (read_[at]) return std::nullopt;
    read_[at] = true;
    const core::NodeId& node = layers_.ids[at];
    const uint32_t further = layers_.distance[at] + 1;
    for (const std::string& type : types_) {
      auto records = storage::expand_edges_lsn_omitted(w_.snapshot(), node, type, direction_code(op_.direction));
      if (!records.ok()) return from_storage(records.error());
      for (storage::EdgeRecord& record : records.value()) {
        const uint32_t to = layers_.slot.find(partner_of(record, node, op_.direction));
        if (to == core::IdIndex::kMissing || layers_.distance[to] != further) continue;
        core::RuntimeMap properties = runtime_properties(record.properties);
        onward_[at].push_back(
            Step{core::RelValue{std::move(record.edge_type), record.src, record.dst, std::move(properties)}, to});
      }
    }
    return std::nullopt;
  }

  core::Result<const core::NodeValue*, ExecError> node_at(uint32_t at) {
    if (!nodes_[at]) {
      auto node = lookup_node_by_id(w_.snapshot(), layers_.ids[at]);
      if (!node.ok()) return core::Err(std::move(node).error());
      if (!node.value()) return core::Err(ExecError::runtime("shortest path: a node of its search is no longer stored"));
      nodes_[at] = std::move(*node.value());
    }
    return &*nodes_[at];
  }

  Walker& w_;
  const plan::Expand& op_;
  const std::vector<std::string>& types_;
  const Layers& layers_;
  std::vector<std::vector<Step>> onward_;  // by slot, once read
  std::vector<bool> read_;
  std::vector<std::optional<core::NodeValue>> nodes_;  // by slot, once looked up
};

bool carries(const core::NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (!node.labels.contains(label)) return false;
  }
  return true;
}

}  // namespace

RowsResult shortest_paths(Walker& w, const plan::Expand& op, const Rows& input) {
  // Without a bound target there is no second end to search from, and a
  // relationship property test needs the relationships' values at every
  // step: those rows take the expansion's walks, which stop at the first
  // level that matches.
  if (!op.target_bound || !op.range || !op.rel_properties.empty() || !op.target_properties.empty()) {
    return expand_walks(w, op, input, std::nullopt);
  }
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  // The expansion's answer for one row, appended to `out`.
  auto expanded = [&](const Row& row, Rows& out) -> std::optional<ExecError> {
    auto rows = expand_walks(w, op, Rows{row}, std::nullopt);
    if (!rows.ok()) return std::move(rows).error();
    for (Row& made : rows.value()) out.push_back(std::move(made));
    return std::nullopt;
  };
  const uint32_t min_hops = limits.min;
  const uint32_t max_hops = limits.max;
  core::profile::ProfileSpan span("walker::shortest_path");
  const std::vector<std::string>& types = op.types ? *op.types : w.all_edge_types();
  Searches searches(w, types);
  const bool every = op.shortest == plan::ShortestMode::kAllShortest;
  HeldMemory charge("shortest path");  // the paths made, while they are this operator's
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
      if (auto failed = expanded(row, out)) return RowsResult(core::Err(std::move(*failed)));
      continue;
    }
    if (every) {
      std::optional<Layers> layers;
      if (carries(*target, op.target_labels)) {
        auto searched = searches.find_all(source->id, target->id, op.direction, max_hops);
        if (!searched.ok()) return RowsResult(core::Err(std::move(searched).error()));
        layers = std::move(searched).value();
      }
      if (layers && layers->length < min_hops) {
        // Shorter than the least allowed: the walks asked for may come
        // back through a node, which only the expansion lists.
        if (auto failed = expanded(row, out)) return RowsResult(core::Err(std::move(*failed)));
        continue;
      }
      if (layers) {
        core::profile::record("walker::shortest_path.found", 0);
        PathMaker maker(w, op, types, *layers);
        if (auto failed = maker.make(row, *source, target_at->second, charge, out)) {
          return RowsResult(core::Err(std::move(*failed)));
        }
      } else if (op.optional) {
        out.push_back(unmatched(op, row));
      }
      continue;
    }
    std::optional<Found> found;
    if (carries(*target, op.target_labels)) {
      auto searched = searches.find(source->id, target->id, op.direction, max_hops);
      if (!searched.ok()) return RowsResult(core::Err(std::move(searched).error()));
      found = std::move(searched).value();
    }
    if (found && found->types.size() < min_hops) {
      if (auto failed = expanded(row, out)) return RowsResult(core::Err(std::move(*failed)));
      continue;
    }
    if (!found) {
      if (!op.optional) continue;
      out.push_back(unmatched(op, row));
      continue;
    }
    core::profile::record("walker::shortest_path.found", 0);
    Row made = row;
    if (op.path_variable || op.rel_variable) {
      core::RuntimeList elements{*source};
      const size_t steps = found->types.size();
      for (size_t i = 0; i < steps; ++i) {
        const core::NodeId& before = found->nodes[i];
        const core::NodeId& after = found->nodes[i + 1];
        const core::NodeId& src = found->along[i] ? before : after;
        const core::NodeId& dst = found->along[i] ? after : before;
        // The relationship is read among the relationships of the end
        // that lists fewer: the search counted those of the end it grew
        // from; the other end's are counted only when that one is a hub.
        const core::NodeId& grown = found->grown_forward[i] ? before : after;
        bool from_dst = grown == dst;
        if (found->grown_partners[i] > kFewPartners) {
          const core::NodeId& other = grown == dst ? src : dst;
          std::span<const core::NodeId> listed;
          const auto direction = other == src ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
          if (auto failed = searches.partners(other, found->types[i], direction, 1, listed)) {
            return RowsResult(core::Err(std::move(*failed)));
          }
          if (listed.size() < found->grown_partners[i]) from_dst = other == dst;
        }
        auto rel = relationship(w, types[found->types[i]], src, dst, from_dst);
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
      bind_path(op, std::move(elements), made);
    }
    out.push_back(std::move(made));
  }
  return RowsResult(std::move(out));
}

std::optional<ExecError> shortest_paths_to(Walker& w, const plan::Expand& op, const Rows& input,
                                          const RowSink& sink) {
  RowsResult rows = shortest_paths(w, op, input);
  if (!rows.ok()) return std::move(rows).error();
  Rows& made = rows.value();
  if (made.empty()) return std::nullopt;
  return sink(made);
}

}  // namespace velkor::query::walker
