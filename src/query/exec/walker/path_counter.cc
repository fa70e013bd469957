// The walk of path_count: each source's paths one at a time, the last two
// steps counted (path_count_walk.h, path_count.h).
#include "query/exec/walker/path_count_walk.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "core/id_index.h"
#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/value_key.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/node_property_reads.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/path_count_degrees.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_presence.h"

namespace velkor::query::walker::path_walk {
namespace {

// Paths (or relationships listed) between two tests of the deadline and
// the cancellation flag.
constexpr uint64_t kPathsPerCheck = 4096;
// What one node met holds in the per-node tables, with the hash tables' share.
constexpr uint64_t kEntryBytes = 64;
// The groups' end bits (a bit per partner of a block) are kept only up to
// this many bytes in all; more groups keep sets of ids.
constexpr uint64_t kRankedBytes = uint64_t{64} << 20;

// The neighbours of nodes, from the adjacency block of each edge type and
// direction when it alone decides them, else node by node.
class Neighbours {
 public:
  Neighbours(Walker& w, const std::vector<std::string>& type_names) : w_(w), names_(type_names) {}

  // Partners are read node by node until a block is due (a walk from a
  // few sources), not by building whole blocks first.
  void read_by_node_until_due() { by_node_until_due_ = true; }

  // How many of `node`'s relationships of `level` lead to `partner`.
  std::optional<ExecError> count_between(const Level& level, const core::NodeId& node, const core::NodeId& partner,
                                         uint64_t& out) {
    out = 0;
    for (uint32_t type : level.types) {
      for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
        const bool incoming = direction == storage::EdgeDirection::kIn;
        if (incoming && level.direction == plan::Direction::kOutgoing) continue;
        if (!incoming && level.direction == plan::Direction::kIncoming) continue;
        // An undirected self-loop is listed once, outgoing.
        if (incoming && level.direction == plan::Direction::kBoth && partner == node) continue;
        std::span<const core::NodeId> listed;
        if (auto failed = partners(node, type, direction, listed)) return failed;
        auto [first, end] = std::equal_range(listed.begin(), listed.end(), partner);
        out += static_cast<uint64_t>(end - first);
      }
    }
    return std::nullopt;
  }

  // Appends `node`'s relationships of `level` to `out`; an undirected
  // self-loop once.
  std::optional<ExecError> list(const Level& level, const core::NodeId& node, std::vector<Hop>& out) {
    for (uint32_t type : level.types) {
      if (level.direction != plan::Direction::kIncoming) {
        if (auto failed = append(node, type, storage::EdgeDirection::kOut, false, out)) return failed;
      }
      if (level.direction != plan::Direction::kOutgoing) {
        if (auto failed = append(node, type, storage::EdgeDirection::kIn, level.direction == plan::Direction::kBoth,
                                 out)) {
          return failed;
        }
      }
    }
    return std::nullopt;
  }

  // The block that alone decides the partners of `type` and `direction`,
  // read whole: null when there is none (or, read node by node until due,
  // none yet).
  std::optional<ExecError> whole_block(uint32_t type, storage::EdgeDirection direction, storage::SharedCsr& out) {
    out = nullptr;
    const size_t slot = 2 * type + (direction == storage::EdgeDirection::kIn ? 1 : 0);
    if (auto failed = decide(slot, type, direction)) return failed;
    if (blocks_[slot]) out = *blocks_[slot];
    return std::nullopt;
  }

 private:
  std::optional<ExecError> append(const core::NodeId& node, uint32_t type, storage::EdgeDirection direction,
                                  bool skip_self, std::vector<Hop>& out) {
    std::span<const core::NodeId> listed;
    if (auto failed = partners(node, type, direction, listed)) return failed;
    const bool incoming = direction == storage::EdgeDirection::kIn;
    for (const core::NodeId& partner : listed) {
      if (skip_self && partner == node) continue;
      out.push_back(Hop{partner, type, incoming});
    }
    return std::nullopt;
  }

  // Decides, once, whether the block of `slot` is read whole.
  std::optional<ExecError> decide(size_t slot, uint32_t type, storage::EdgeDirection direction) {
    if (blocks_.size() <= slot) blocks_.resize(slot + 1);
    std::optional<storage::SharedCsr>& block = blocks_[slot];
    if (block) return std::nullopt;
    // A count from many sources walks far more nodes than a block has
    // keys, so the block is read whole whenever it alone decides the
    // partners; from a few, only once their reads add up to its cost.
    auto decided = by_node_until_due_
                       ? storage::adjacency_when_due(w_.snapshot(), names_[type], direction)
                       : storage::adjacency_for_many(w_.snapshot(), names_[type], direction,
                                                     std::numeric_limits<size_t>::max() / 2);
    if (!decided.ok()) return from_storage(decided.error());
    if (!by_node_until_due_) block = decided.value().value_or(nullptr);
    else if (decided.value()) block = *decided.value();
    return std::nullopt;
  }

  // `node`'s partners of one type and direction, ascending; valid until
  // the next call.
  std::optional<ExecError> partners(const core::NodeId& node, uint32_t type, storage::EdgeDirection direction,
                                    std::span<const core::NodeId>& listed) {
    listed = {};
    const size_t slot = 2 * type + (direction == storage::EdgeDirection::kIn ? 1 : 0);
    if (auto failed = decide(slot, type, direction)) return failed;
    const std::optional<storage::SharedCsr>& block = blocks_[slot];
    if (block && *block != nullptr) {
      if (auto range = storage::csr_neighbors(**block, node)) listed = range->partners;
    } else if (!block) {
      // Read before the block is due: kept, as a block's lists are, while
      // the count runs (the reads are few by then).
      if (read_by_node_.size() <= slot) read_by_node_.resize(slot + 1);
      auto [held, fresh] = read_by_node_[slot].try_emplace(node);
      if (fresh) {
        auto read = w_.snapshot().sorted_partners(node, names_[type], direction);
        if (!read.ok()) return from_storage(read.error());
        held->second = std::move(read).value();
      }
      listed = held->second;
    } else {
      auto read = w_.snapshot().sorted_partners(node, names_[type], direction);
      if (!read.ok()) return from_storage(read.error());
      read_ = std::move(read).value();
      listed = read_;
    }
    return std::nullopt;
  }

  Walker& w_;
  const std::vector<std::string>& names_;
  bool by_node_until_due_ = false;
  std::vector<std::optional<storage::SharedCsr>> blocks_;  // by 2 * type + (incoming)
  std::vector<core::NodeId> read_;
  // By slot: the partners of each node read before its block was due.
  std::vector<std::unordered_map<core::NodeId, std::vector<core::NodeId>>> read_by_node_;
};

}  // namespace

class PathCounter::Impl {
 public:
  Impl(Walker& w, std::vector<std::string> type_names, std::vector<Level> levels,
              std::vector<NodeTest> tests, bool distinct_ends)
      : w_(w),
        names_(std::move(type_names)),
        levels_(std::move(levels)),
        tests_(std::move(tests)),
        distinct_ends_(distinct_ends),
        neighbours_(w, names_),
        hops_(levels_.size()),
        path_(levels_.size()) {}

  // Tests nodes from scans (run_scanned_test) rather than by lookups.
  // `most_met`: the walk meets about as many nodes as are stored, and
  // then a test of labels alone is decided for every scanned node at once.
  void test_by_scans(bool most_met) {
    scans_ = true;
    most_met_ = most_met;
  }
  // Walks from a few sources: Neighbours::read_by_node_until_due.
  void read_by_node_until_due() { neighbours_.read_by_node_until_due(); }

  // The last level returns to the source (the paths are cycles); test
  // `closing_test` is the source's there.
  void close_at_source(uint32_t closing_test) { closing_ = closing_test; }

  // Numbers the last level's ends by the partner ranks of its block, when
  // one block alone decides that level (one type, one direction): each
  // group then holds a bit per partner of the block, and each partner is
  // tested once, in place of a set of ids and a lookup per end met.
  // Whether it does. REQUIRES: only distinct ends are counted, no cycle.
  core::Result<bool, ExecError> rank_last_ends(uint64_t most_groups) {
    const Level& step = levels_.back();
    if (!distinct_ends_ || closing_ || step.types.size() != 1 || step.direction == plan::Direction::kBoth) {
      return false;
    }
    const bool incoming = step.direction == plan::Direction::kIncoming;
    storage::SharedCsr block;
    if (auto failed = neighbours_.whole_block(
            step.types.front(), incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, block)) {
      return core::Err(std::move(*failed));
    }
    const std::shared_ptr<storage::AdjacencyCache>& cache = w_.snapshot().adjacency_cache();
    if (block == nullptr || cache == nullptr) return false;
    ranks_ = cache->partner_ranks(w_.snapshot(), block, [&block] { return rank_block_partners(*block); });
    if (ranked_group_bytes() * most_groups > kRankedBytes) {
      ranks_.reset();
      return false;
    }
    ranked_block_ = std::move(block);
    rank_state_.assign(ranks_->distinct.size(), kUntested);
    if (scans_ && tests_[*step.end_test].filters.empty()) {
      if (auto halt = prefill_rank_states(tests_[*step.end_test])) {
        if (halt->error) return core::Err(std::move(*halt->error));
        return false;
      }
    }
    return true;
  }

  // The bytes a group's end bits take (rank_last_ends).
  uint64_t ranked_group_bytes() const { return ranks_ ? (ranks_->distinct.size() + 63) / 64 * 8 : 0; }

  // The distinct ends of the walks of 1 to `max` hops from `source`, found
  // breadth-first over nodes, each node's relationships listed once,
  // rather than walk by walk. The walks that take no relationship twice
  // end where walks of the same range end: a walk that takes one twice
  // still ends where it does once the hops between the two are cut out,
  // which leaves at least one hop, passes only nodes it passed, and is
  // shorter. So each level is the partners of the nodes first reached one
  // level before, and ends where its node passes the end's test.
  // REQUIRES: a variable-length walk's levels, directed, counting only
  // distinct ends.
  Step reach_from(const core::NodeId& source, uint32_t max, Group& group) {
    group_ = &group;
    std::vector<core::NodeId> frontier{source};
    std::vector<core::NodeId> reached{source};  // ascending: every node listed or to be
    std::vector<core::NodeId> met;
    std::vector<core::NodeId> next;
    std::vector<bool> held;
    std::vector<bool> ends;
    for (uint32_t depth = 0; depth < max && !frontier.empty(); ++depth) {
      const Level& step = levels_[depth];
      met.clear();
      for (const core::NodeId& node : frontier) {
        std::vector<Hop>& hops = hops_[0];
        hops.clear();
        if (auto failed = neighbours_.list(step, node, hops)) return fail(std::move(*failed));
        if (auto halt = tick(hops.size())) return halt;
        for (const Hop& hop : hops) met.push_back(hop.partner);
      }
      std::sort(met.begin(), met.end());
      met.erase(std::unique(met.begin(), met.end()), met.end());
      if (auto refused = memory_error((met.size() + reached.size() + group.ends.size()) * kEntryBytes, "path count")) {
        return fail(std::move(*refused));
      }
      if (step.end_test) {
        if (auto halt = test_ascending(*step.end_test, met, ends)) return halt;
        for (size_t k = 0; k < met.size(); ++k) {
          if (ends[k]) emit(met[k], 1);
        }
      }
      if (depth + 1 == max) break;
      // Nodes reached before were listed, or will be, from an earlier level.
      next.clear();
      std::set_difference(met.begin(), met.end(), reached.begin(), reached.end(), std::back_inserter(next));
      if (auto halt = test_ascending(step.walk_test, next, held)) return halt;
      size_t kept = 0;
      for (size_t k = 0; k < next.size(); ++k) {
        if (held[k]) next[kept++] = next[k];
      }
      next.resize(kept);
      const size_t before = reached.size();
      reached.insert(reached.end(), next.begin(), next.end());
      std::inplace_merge(reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(before), reached.end());
      frontier.swap(next);
    }
    return std::nullopt;
  }

  // Counts the paths from `source` into `group`.
  Step count_from(const core::NodeId& source, Group& group) {
    group_ = &group;
    if (closing_) {
      bool closes = false;
      if (auto halt = passes(*closing_, source, closes)) return halt;
      if (!closes) return std::nullopt;
      source_ = source;
      returns_ready_ = false;
    }
    return walk(0, source);
  }

  // Whether `node` passes test `test`.
  Step passes(uint32_t test, const core::NodeId& node, bool& out) {
    uint32_t n = 0;
    if (auto halt = number_of(node, n)) return halt;
    return passes_numbered(test, node, n, out);
  }

  // passes() for a node whose number is `n`.
  Step passes_numbered(uint32_t test, const core::NodeId& node, uint32_t n, bool& out) {
    const uint32_t bit = uint32_t{1} << test;
    if ((known_[n].tested & bit) == 0) {
      bool passed = false;
      if (auto halt = run_test(test, node, passed)) return halt;
      known_[n].tested |= bit;
      if (passed) known_[n].passed |= bit;
      out = passed;
      return std::nullopt;
    }
    out = (known_[n].passed & bit) != 0;
    return std::nullopt;
  }

 private:
  struct Known {
    uint32_t tested = 0;
    uint32_t passed = 0;
  };

  // The number of `node` in the per-node tables, given when first met.
  Step number_of(const core::NodeId& node, uint32_t& out) {
    out = numbers_.find(node);
    if (out != core::IdIndex::kMissing) return std::nullopt;
    out = static_cast<uint32_t>(known_.size());
    numbers_.insert(node, out);
    known_.push_back(Known{});
    last_counts_.push_back(kUncounted);
    suffix_counts_.push_back(kUncounted);
    if ((out & 65535) == 65535) {
      if (auto refused = memory_error(memo_bytes(), "path count")) return fail(std::move(*refused));
    }
    return std::nullopt;
  }

  uint64_t memo_bytes() const {
    uint64_t bytes = known_.size() * kEntryBytes;
    if (group_ != nullptr) bytes += (group_->ends.size() + group_->spent.size()) * kEntryBytes;
    return bytes;
  }

  Step run_test(uint32_t test, const core::NodeId& node, bool& out) {
    out = false;
    if (scans_) return run_scanned_test(test, node, out);
    const NodeTest& test_of = tests_[test];
    if (test_of.filters.empty() && test_of.labels.size() <= 1) {
      // Side-cars tell a node's presence under a label without decoding
      // the page that holds it.
      std::optional<std::string_view> label;
      if (!test_of.labels.empty()) label = test_of.labels.front();
      auto present = storage::node_present(w_.snapshot(), node, label);
      if (!present.ok()) return fail(from_storage(present.error()));
      out = present.value();
      return std::nullopt;
    }
    auto found = w_.snapshot().lookup_node_any_label(node, storage::NodeLsn::kOmitted);
    if (!found.ok()) return fail(from_storage(found.error()));
    if (!found.value()) return std::nullopt;
    const storage::NodeRecord& record = *found.value();
    const NodeTest& wanted = tests_[test];
    for (const std::string& label : wanted.labels) {
      if (!record.has_label(label)) return std::nullopt;
    }
    if (!wanted.filters.empty()) {
      Row row;
      row_bind(row, wanted.variable, node_value(record));
      for (const Expr* filter : wanted.filters) {
        auto value = evaluate(*filter, row, w_.eval());
        if (!value.ok()) return step_back();
        if (!is_true(value.value())) return std::nullopt;
      }
    }
    out = true;
    return std::nullopt;
  }

  // The test from a scan of the nodes under the test's first label (of
  // every node without one), read once, with the properties its filters
  // read: a count over many sources meets most nodes, and one scan reads
  // them faster than a lookup each.
  Step run_scanned_test(uint32_t test, const core::NodeId& node, bool& out) {
    const NodeTest& wanted = tests_[test];
    if (scanned_.size() <= test) scanned_.resize(test + 1);
    if (!scanned_[test]) {
      std::optional<std::string_view> label;
      if (!wanted.labels.empty()) label = wanted.labels.front();
      std::vector<std::string> names;
      for (const Expr* filter : wanted.filters) reads_plain_properties(*filter, wanted.variable, names);
      auto nodes = storage::scan_label_projected(w_.snapshot(), label, names);
      if (!nodes.ok()) return fail(from_storage(nodes.error()));
      scanned_[test].emplace(Scanned{std::move(nodes).value(), std::move(names)});
      if (auto refused = memory_error(memo_bytes() + scanned_[test]->nodes.size() * kEntryBytes, "path count")) {
        return fail(std::move(*refused));
      }
      // A test of labels alone is decided for every scanned node at once
      // when most of them are met.
      if (wanted.filters.empty() && most_met_) {
        const storage::ProjectedNodes& all = scanned_[test]->nodes;
        const uint32_t bit = uint32_t{1} << test;
        for (size_t k = 0; k < all.size(); ++k) {
          uint32_t n = 0;
          if (auto halt = number_of(all.ids[k], n)) return halt;
          const std::vector<std::string>& labels = all.label_sets[all.label_set[k]];
          bool held = true;
          for (const std::string& label : wanted.labels) {
            held = held && std::binary_search(labels.begin(), labels.end(), label);
          }
          known_[n].tested |= bit;
          if (held) known_[n].passed |= bit;
        }
      }
    }
    const Scanned& scanned = *scanned_[test];
    const std::vector<core::NodeId>& ids = scanned.nodes.ids;
    auto at = std::lower_bound(ids.begin(), ids.end(), node);
    if (at == ids.end() || *at != node) return std::nullopt;
    const size_t k = static_cast<size_t>(at - ids.begin());
    const std::vector<std::string>& labels = scanned.nodes.label_sets[scanned.nodes.label_set[k]];
    for (const std::string& label : wanted.labels) {
      if (!std::binary_search(labels.begin(), labels.end(), label)) return std::nullopt;
    }
    if (!wanted.filters.empty()) {
      // The filters read these properties alone.
      core::NodeValue value;
      value.id = node;
      value.labels = core::LabelSet(labels.begin(), labels.end());
      for (size_t i = 0; i < scanned.names.size(); ++i) {
        if (const core::PropertyValue* property = scanned.nodes.value(i, k)) {
          value.properties.emplace(scanned.names[i], runtime_from_property(*property));
        }
      }
      Row row;
      row_bind(row, wanted.variable, std::move(value));
      for (const Expr* filter : wanted.filters) {
        auto result = evaluate(*filter, row, w_.eval());
        if (!result.ok()) return step_back();
        if (!is_true(result.value())) return std::nullopt;
      }
    }
    out = true;
    return std::nullopt;
  }

  // Whether each of `ascending` (distinct ids) passes test `test`: held
  // by storage under at most one label, for them all at once, without
  // numbering them; else one by one as passes() tells.
  Step test_ascending(uint32_t test, const std::vector<core::NodeId>& ascending, std::vector<bool>& out) {
    out.assign(ascending.size(), false);
    const NodeTest& wanted = tests_[test];
    if (!scans_ && wanted.filters.empty() && wanted.labels.size() <= 1) {
      std::optional<std::string_view> label;
      if (!wanted.labels.empty()) label = wanted.labels.front();
      auto present = storage::partners_present(w_.snapshot(), ascending, label);
      if (!present.ok()) return fail(from_storage(present.error()));
      for (size_t k = 0; k < ascending.size(); ++k) out[k] = present.value()[k];
      return std::nullopt;
    }
    for (size_t k = 0; k < ascending.size(); ++k) {
      bool passed = false;
      if (auto halt = passes(test, ascending[k], passed)) return halt;
      out[k] = passed;
    }
    return std::nullopt;
  }

  // The end test of every partner of the ranked block at once, from one
  // scan of the nodes under the test's first label: both lists ascend.
  Step prefill_rank_states(const NodeTest& wanted) {
    std::optional<std::string_view> label;
    if (!wanted.labels.empty()) label = wanted.labels.front();
    auto nodes = storage::scan_label_projected(w_.snapshot(), label, {});
    if (!nodes.ok()) return fail(from_storage(nodes.error()));
    const storage::ProjectedNodes& all = nodes.value();
    const std::vector<core::NodeId>& distinct = ranks_->distinct;
    size_t at = 0;
    for (size_t r = 0; r < distinct.size(); ++r) {
      while (at < all.ids.size() && all.ids[at] < distinct[r]) ++at;
      bool passed = at < all.ids.size() && all.ids[at] == distinct[r];
      if (passed) {
        const std::vector<std::string>& labels = all.label_sets[all.label_set[at]];
        for (const std::string& name : wanted.labels) {
          passed = passed && std::binary_search(labels.begin(), labels.end(), name);
        }
      }
      rank_state_[r] = passed ? kPasses : kFails;
    }
    return std::nullopt;
  }

  // The last level from `node` over the ranked block: each partner not yet
  // among the group's ends is tested (once per partner) and, passing,
  // becomes one; a relationship the path holds and keeps apart is skipped.
  Step ranked_last(const core::NodeId& node) {
    const storage::CsrAdjacency& block = *ranked_block_;
    const auto key = std::lower_bound(block.vertices.begin(), block.vertices.end(), node);
    if (key == block.vertices.end() || *key != node) return std::nullopt;
    const size_t v = static_cast<size_t>(key - block.vertices.begin());
    const uint32_t first = block.offsets[v];
    const uint32_t end = block.offsets[v + 1];
    if (auto halt = tick(end - first)) return halt;
    const Level& step = levels_.back();
    std::vector<uint64_t>& bits = group_->end_bits;
    if (bits.empty()) {
      ++ranked_groups_;
      const uint64_t held = ranked_groups_ * ranked_group_bytes() + rank_state_.size() + memo_bytes();
      if (auto refused = memory_error(held, "path count")) {
        return fail(std::move(*refused));
      }
      bits.assign(ranked_group_bytes() / 8, 0);
    }
    // The partners of `node` whose relationship the path holds apart: a
    // relationship of this level from `node` is one only if it is listed
    // from `node` (one type, one direction: its partner tells it).
    apart_partners_.clear();
    for (uint32_t a : step.apart) {
      if (is_step_of(step, path_[a], node)) apart_partners_.push_back(other_end(path_[a], node));
    }
    const std::vector<uint32_t>& ranks = ranks_->ranks;
    for (uint32_t e = first; e < end; ++e) {
      const uint32_t r = ranks[e];
      if ((bits[r >> 6] >> (r & 63)) & 1) continue;
      const core::NodeId& partner = block.partners[e];
      if (!apart_partners_.empty() &&
          std::find(apart_partners_.begin(), apart_partners_.end(), partner) != apart_partners_.end()) {
        continue;
      }
      uint8_t& state = rank_state_[r];
      if (state == kUntested) {
        bool passed = false;
        if (auto halt = run_test(*step.end_test, partner, passed)) return halt;
        state = passed ? kPasses : kFails;
      }
      if (state != kPasses) continue;
      bits[r >> 6] |= uint64_t{1} << (r & 63);
      ++group_->ranked_ends;
      ++group_->paths;
    }
    return std::nullopt;
  }

  Step tick(uint64_t work) {
    work_ += work;
    if (work_ < next_check_) return std::nullopt;
    next_check_ = work_ + kPathsPerCheck;
    if (auto stop = deadline_error()) return fail(std::move(*stop));
    return std::nullopt;
  }

  // Whether the relationship of `hop` from `node` at level `level` is one
  // an earlier level of the path holds and must not share.
  bool kept_apart(size_t level, const RelKey& key) const {
    for (uint32_t earlier : levels_[level].apart) {
      if (path_[earlier] == key) return true;
    }
    return false;
  }

  void emit(const core::NodeId& end, uint64_t paths) {
    group_->paths += paths;
    if (distinct_ends_) group_->ends.insert(end);
  }

  // The paths through level `level` and on, from `node` at its place.
  Step walk(size_t level, const core::NodeId& node) {
    if (closing_ && level + 2 == levels_.size()) return count_closing(node);
    if (ranks_ && level + 1 == levels_.size()) return ranked_last(node);
    const Level& step = levels_[level];
    const bool last = level + 1 == levels_.size();
    if (last && !(distinct_ends_ && !group_->spent.contains(node))) return count_last(node);
    if (!distinct_ends_ && level + 2 == levels_.size() && !step.end_test) return count_two_last(node);
    std::vector<Hop>& hops = hops_[level];
    hops.clear();
    if (auto failed = neighbours_.list(step, node, hops)) return fail(std::move(*failed));
    if (auto halt = tick(hops.size())) return halt;
    bool all_ends = true;
    // hops_[level] is not touched by the deeper levels.
    for (size_t h = 0; h < hops.size(); ++h) {
      const Hop hop = hops[h];
      const RelKey key = key_of(hop, node);
      if (kept_apart(level, key)) {
        all_ends = false;
        continue;
      }
      if (step.end_test) {
        bool ends = false;
        if (auto halt = passes(*step.end_test, hop.partner, ends)) return halt;
        if (ends) emit(hop.partner, 1);
      }
      if (last) continue;
      bool walks = false;
      if (auto halt = passes(step.walk_test, hop.partner, walks)) return halt;
      if (!walks) continue;
      path_[level] = key;
      if (auto halt = walk(level + 1, hop.partner)) return halt;
    }
    if (last && all_ends) group_->spent.insert(node);
    return std::nullopt;
  }

  // The last level's paths from `node`, counted: its relationships whose
  // partner ends a path, less those the path holds and keeps apart.
  Step count_last(const core::NodeId& node) {
    const Level& step = levels_.back();
    uint64_t paths = 0;
    if (auto halt = last_count(node, paths)) return halt;
    // Each relationship the path holds at most once, however many levels
    // hold it.
    for (size_t a = 0; a < step.apart.size(); ++a) {
      const RelKey& held = path_[step.apart[a]];
      bool repeated = false;
      for (size_t b = 0; b < a; ++b) repeated = repeated || path_[step.apart[b]] == held;
      if (repeated) continue;
      bool ends = false;
      if (auto halt = ends_last(held, node, ends)) return halt;
      if (ends) --paths;
    }
    group_->paths += paths;
    return tick(1);
  }

  // Whether relationship `key` is one the last level lists from `node`,
  // to a partner that ends a path.
  Step ends_last(const RelKey& key, const core::NodeId& node, bool& out) {
    out = false;
    const Level& step = levels_.back();
    if (!is_step_of(step, key, node)) return std::nullopt;
    return passes(*step.end_test, other_end(key, node), out);
  }

  static const core::NodeId& other_end(const RelKey& key, const core::NodeId& node) {
    return key.src == node ? key.dst : key.src;
  }

  // The last level's relationships from `node` whose partner ends a path,
  // counted once per node.
  Step last_count(const core::NodeId& node, uint64_t& out) {
    uint32_t n = 0;
    if (auto halt = number_of(node, n)) return halt;
    return last_count_numbered(node, n, out);
  }

  // last_count() for a node whose number is `n`.
  Step last_count_numbered(const core::NodeId& node, uint32_t n, uint64_t& out) {
    const Level& step = levels_.back();
    const size_t level = levels_.size() - 1;
    if (last_counts_[n] == kUncounted) {
      std::vector<Hop>& hops = hops_[level];
      hops.clear();
      if (auto failed = neighbours_.list(step, node, hops)) return fail(std::move(*failed));
      if (auto halt = tick(hops.size())) return halt;
      uint64_t ending = 0;
      for (const Hop& hop : hops) {
        bool ends = false;
        if (auto halt = passes(*step.end_test, hop.partner, ends)) return halt;
        if (ends) ++ending;
      }
      last_counts_[n] = ending;
    }
    out = last_counts_[n];
    return std::nullopt;
  }

  // The relationships the path holds that the middle level (held_middle_)
  // and the last level (held_last_, the middle one itself aside) keep
  // apart, each once.
  void gather_held(const Level& middle, const Level& last, size_t level) {
    held_middle_.clear();
    held_last_.clear();
    for (uint32_t j : middle.apart) {
      if (std::find(held_middle_.begin(), held_middle_.end(), path_[j]) == held_middle_.end()) {
        held_middle_.push_back(path_[j]);
      }
    }
    for (uint32_t j : last.apart) {
      if (j == level) continue;
      if (std::find(held_last_.begin(), held_last_.end(), path_[j]) == held_last_.end()) held_last_.push_back(path_[j]);
    }
  }

  // The paths of the last two levels from `node` (at the place before
  // them), counted without walking its relationships: the suffixes of two
  // relationships from each node are counted once (suffix_count), and
  // those that take a relationship the path already holds and keeps apart
  // are taken off. X2 and X3 are the relationships the path holds that
  // the two levels keep apart; a suffix is (r2 to c, r3 from c):
  //   paths = S(node) - sum over r2 in X2 listed from node of N(c, r2)
  //           - sum over x in X3, c with x ending a path from c, of the
  //             relationships from node to c not in X2
  //           + the r2 in X3 and not in X2 that end a path from c, when
  //             the two levels keep apart (both taken off above),
  // with N(c, r2) the last relationships from c, less r2 when kept apart.
  Step count_two_last(const core::NodeId& node) {
    const size_t level = levels_.size() - 2;
    const Level& middle = levels_[level];
    const Level& last = levels_.back();
    const bool apart_last = std::find(last.apart.begin(), last.apart.end(), level) != last.apart.end();
    uint64_t suffixes = 0;
    if (auto halt = suffix_count(node, apart_last, suffixes)) return halt;
    int64_t paths = static_cast<int64_t>(suffixes);
    gather_held(middle, last, level);
    for (const RelKey& x : held_middle_) {
      bool listed = false;
      if (auto halt = middle_hop(x, node, listed)) return halt;
      if (!listed) continue;
      const core::NodeId c = other_end(x, node);
      uint64_t after = 0;
      if (auto halt = last_count(c, after)) return halt;
      bool ends = false;
      if (apart_last) {
        if (auto halt = ends_last(x, c, ends)) return halt;
      }
      paths -= static_cast<int64_t>(after) - (ends ? 1 : 0);
    }
    for (const RelKey& x : held_last_) {
      for (const core::NodeId* c : {&x.src, &x.dst}) {
        if (c == &x.dst && x.dst == x.src) break;
        bool ends = false;
        if (auto halt = ends_last(x, *c, ends)) return halt;
        if (!ends) continue;
        bool walks = false;
        if (auto halt = passes(middle.walk_test, *c, walks)) return halt;
        if (!walks) continue;
        uint64_t between = 0;
        if (auto failed = neighbours_.count_between(middle, node, *c, between)) return fail(std::move(*failed));
        int64_t taken = static_cast<int64_t>(between);
        for (const RelKey& r2 : held_middle_) {
          if (is_step_of(middle, r2, node) && other_end(r2, node) == *c) --taken;
        }
        paths -= taken;
      }
      if (!apart_last) continue;
      if (std::find(held_middle_.begin(), held_middle_.end(), x) != held_middle_.end()) continue;
      bool listed = false;
      if (auto halt = middle_hop(x, node, listed)) return halt;
      if (!listed) continue;
      bool ends = false;
      if (auto halt = ends_last(x, other_end(x, node), ends)) return halt;
      if (ends) ++paths;
    }
    group_->paths += static_cast<uint64_t>(paths);
    return tick(1);
  }

  // Whether the middle level lists `key` from `node` to a partner it walks
  // through.
  Step middle_hop(const RelKey& key, const core::NodeId& node, bool& out) {
    out = false;
    const Level& middle = levels_[levels_.size() - 2];
    if (!is_step_of(middle, key, node)) return std::nullopt;
    return passes(middle.walk_test, other_end(key, node), out);
  }

  // The suffixes of the last two levels from `node`, whatever the path
  // before holds: per relationship r2 to a node c walked through, the last
  // relationships from c (less r2 itself when the levels keep apart).
  Step suffix_count(const core::NodeId& node, bool apart_last, uint64_t& out) {
    uint32_t n = 0;
    if (auto halt = number_of(node, n)) return halt;
    if (suffix_counts_[n] == kUncounted) {
      const size_t level = levels_.size() - 2;
      const Level& middle = levels_[level];
      std::vector<Hop>& hops = hops_[level];
      hops.clear();
      if (auto failed = neighbours_.list(middle, node, hops)) return fail(std::move(*failed));
      if (auto halt = tick(hops.size())) return halt;
      uint64_t total = 0;
      for (const Hop& hop : hops) {
        uint32_t partner = 0;
        if (auto halt = number_of(hop.partner, partner)) return halt;
        bool walks = false;
        if (auto halt = passes_numbered(middle.walk_test, hop.partner, partner, walks)) return halt;
        if (!walks) continue;
        uint64_t after = 0;
        if (auto halt = last_count_numbered(hop.partner, partner, after)) return halt;
        if (apart_last) {
          bool ends = false;
          if (auto halt = ends_last(key_of(hop, node), hop.partner, ends)) return halt;
          if (ends) --after;
        }
        total += after;
      }
      suffix_counts_[n] = total;
    }
    out = suffix_counts_[n];
    return std::nullopt;
  }

  // The last two levels of a cycle, from `node` back to the source,
  // counted from the source's returns (`returns_`: per node x, the pairs of
  // relationships x to d to the source the two levels list, d passing its
  // test) less those that take a relationship the path holds and keeps
  // apart. With H1 and H2 those the two levels keep apart, a return
  // (r1 to d, r2 from d) is taken off when r1 is in H1 or r2 in H2, and
  // one in both is given back once.
  Step count_closing(const core::NodeId& node) {
    const size_t level = levels_.size() - 2;
    const Level& middle = levels_[level];
    const Level& last = levels_.back();
    const bool apart_last = std::find(last.apart.begin(), last.apart.end(), level) != last.apart.end();
    if (!returns_ready_) {
      if (auto halt = count_returns(middle, last, apart_last)) return halt;
    }
    uint32_t n = 0;
    if (auto halt = number_of(node, n)) return halt;
    int64_t paths = n < returns_.size() ? static_cast<int64_t>(returns_[n]) : 0;
    gather_held(middle, last, level);
    // The node between of each held relationship, when it is one the
    // levels list and its node passes (none otherwise).
    first_between_.clear();
    for (const RelKey& x1 : held_middle_) {
      std::optional<core::NodeId> d;
      if (is_step_of(middle, x1, node)) {
        bool walks = false;
        if (auto halt = passes(middle.walk_test, other_end(x1, node), walks)) return halt;
        if (walks) d = other_end(x1, node);
      }
      first_between_.push_back(d);
      if (!d) continue;
      uint64_t back = 0;
      if (auto failed = neighbours_.count_between(last, *d, source_, back)) return fail(std::move(*failed));
      if (apart_last && is_step_of(last, x1, *d) && other_end(x1, *d) == source_) --back;
      paths -= static_cast<int64_t>(back);
    }
    for (const RelKey& x2 : held_last_) {
      for (const core::NodeId* d : {&x2.src, &x2.dst}) {
        if (d == &x2.dst && x2.dst == x2.src) break;
        if (!is_step_of(last, x2, *d) || other_end(x2, *d) != source_) continue;
        bool walks = false;
        if (auto halt = passes(middle.walk_test, *d, walks)) return halt;
        if (!walks) continue;
        uint64_t to = 0;
        if (auto failed = neighbours_.count_between(middle, node, *d, to)) return fail(std::move(*failed));
        if (apart_last && is_step_of(middle, x2, node) && other_end(x2, node) == *d) --to;
        paths -= static_cast<int64_t>(to);
        for (size_t a = 0; a < held_middle_.size(); ++a) {
          if (first_between_[a] == *d && !(apart_last && held_middle_[a] == x2)) ++paths;
        }
      }
    }
    group_->paths += static_cast<uint64_t>(paths);
    return tick(1);
  }

  // returns_ for the source: the last level read backwards from it, then
  // the level before it backwards from each node reached.
  Step count_returns(const Level& middle, const Level& last, bool apart_last) {
    for (uint32_t n : returned_) returns_[n] = 0;
    returned_.clear();
    returns_ready_ = true;
    const size_t level = levels_.size() - 1;
    std::vector<Hop>& into = hops_[level];
    into.clear();
    if (auto failed = neighbours_.list(reversed(last), source_, into)) return fail(std::move(*failed));
    if (auto halt = tick(into.size())) return halt;
    for (size_t h = 0; h < into.size(); ++h) {
      const Hop hop = into[h];
      bool walks = false;
      if (auto halt = passes(middle.walk_test, hop.partner, walks)) return halt;
      if (!walks) continue;
      const RelKey back = key_of(hop, source_);
      before_.clear();
      if (auto failed = neighbours_.list(reversed(middle), hop.partner, before_)) return fail(std::move(*failed));
      if (auto halt = tick(before_.size())) return halt;
      for (const Hop& first : before_) {
        if (apart_last && key_of(first, hop.partner) == back) continue;
        uint32_t n = 0;
        if (auto halt = number_of(first.partner, n)) return halt;
        if (returns_.size() <= n) returns_.resize(std::max<size_t>(n + 1, known_.size()), 0);
        if (returns_[n] == 0) returned_.push_back(n);
        ++returns_[n];
      }
    }
    return std::nullopt;
  }

  static Level reversed(const Level& level) {
    Level out = level;
    if (level.direction == plan::Direction::kOutgoing) out.direction = plan::Direction::kIncoming;
    else if (level.direction == plan::Direction::kIncoming) out.direction = plan::Direction::kOutgoing;
    return out;
  }

  // Whether relationship `key` is one that `step` lists from `node`.
  static bool is_step_of(const Level& step, const RelKey& key, const core::NodeId& node) {
    if (std::find(step.types.begin(), step.types.end(), key.type) == step.types.end()) return false;
    switch (step.direction) {
      case plan::Direction::kOutgoing: return key.src == node;
      case plan::Direction::kIncoming: return key.dst == node;
      case plan::Direction::kBoth: return key.src == node || key.dst == node;
    }
    return false;
  }

  Walker& w_;
  std::vector<std::string> names_;
  std::vector<Level> levels_;
  std::vector<NodeTest> tests_;
  bool distinct_ends_;
  Neighbours neighbours_;
  std::vector<std::vector<Hop>> hops_;  // per level, the relationships being walked
  std::vector<RelKey> path_;            // per level, the relationship the path holds there
  struct Scanned {
    storage::ProjectedNodes nodes;
    std::vector<std::string> names;  // the properties of nodes.values
  };
  bool scans_ = false;
  bool most_met_ = false;
  std::vector<std::optional<Scanned>> scanned_;  // per test, once read
  static constexpr uint64_t kUncounted = UINT64_MAX;
  // Per node met, by its number: the tests' results, the last level's
  // count and the last two levels' (kUncounted until asked).
  core::IdIndex numbers_;
  std::vector<Known> known_;
  std::vector<uint64_t> last_counts_;
  std::vector<uint64_t> suffix_counts_;
  std::vector<RelKey> held_middle_;  // count_two_last's X2
  std::vector<RelKey> held_last_;    // and X3
  Group* group_ = nullptr;
  // A cycle's: the source's test where the cycle closes, the source, and
  // its returns (count_returns) by node number with the numbers set.
  std::optional<uint32_t> closing_;
  core::NodeId source_;
  bool returns_ready_ = false;
  std::vector<uint64_t> returns_;
  std::vector<uint32_t> returned_;
  std::vector<Hop> before_;
  std::vector<std::optional<core::NodeId>> first_between_;
  uint64_t work_ = 0;
  uint64_t next_check_ = kPathsPerCheck;
  // rank_last_ends: the last level's block, its partner numbering, and per
  // partner whether it ends a path (kUntested until asked).
  static constexpr uint8_t kUntested = 0;
  static constexpr uint8_t kPasses = 1;
  static constexpr uint8_t kFails = 2;
  storage::SharedCsr ranked_block_;
  std::shared_ptr<const storage::CsrPartnerRanks> ranks_;
  std::vector<uint8_t> rank_state_;
  uint64_t ranked_groups_ = 0;  // those holding end bits
  std::vector<core::NodeId> apart_partners_;
};

PathCounter::PathCounter(Walker& w, std::vector<std::string> type_names, std::vector<Level> levels,
                         std::vector<NodeTest> tests, bool distinct_ends)
    : impl_(std::make_unique<Impl>(w, std::move(type_names), std::move(levels), std::move(tests), distinct_ends)) {}
PathCounter::~PathCounter() = default;
void PathCounter::test_by_scans(bool most_met) { impl_->test_by_scans(most_met); }
void PathCounter::read_by_node_until_due() { impl_->read_by_node_until_due(); }
void PathCounter::close_at_source(uint32_t closing_test) { impl_->close_at_source(closing_test); }
core::Result<bool, ExecError> PathCounter::rank_last_ends(uint64_t most_groups) {
  return impl_->rank_last_ends(most_groups);
}
Step PathCounter::reach_from(const core::NodeId& source, uint32_t max, Group& group) {
  return impl_->reach_from(source, max, group);
}
Step PathCounter::count_from(const core::NodeId& source, Group& group) { return impl_->count_from(source, group); }
Step PathCounter::passes(uint32_t test, const core::NodeId& node, bool& out) {
  return impl_->passes(test, node, out);
}

}  // namespace velkor::query::walker::path_walk
