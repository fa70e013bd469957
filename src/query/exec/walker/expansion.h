// File: query/exec/walker/expansion.h
//
// Expansion: the state and steps of one Expand operator's run, shared by
// the files that carry them out:
//   - expansion_rows.cc: one hop for many input rows together, and the
//     rows a level makes (run_rows, flush);
//   - expansion_walks.cc: row by row, the walks of a range level by level,
//     the distinct ends of a walk, and steps between bound nodes;
//   - expansion_partners.cc: the partners of a level read together
//     (adjacency blocks, ranged batches, counts without rows);
//   - expand.cc and expand_count.cc: the operator's entry points.
// See expand.cc for how an expansion walks.
//
// Internal to the executor. One Expansion per run of an operator, on the
// calling thread; it borrows the Walker and the plan node for its life.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "core/profile.h"
#include "core/value_debug.h"
#include "core/id_index.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/walker/partner_tally.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/run.h"
#include "query/exec/walker/shortest_path.h"
#include "query/exec/walker/special_paths.h"
#include "query/exec/walker/step_degrees.h"
#include "query/parser/expr_children.h"
#include "storage/read/seeded_step_count.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/partner_ranged_batch.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/spread_reads.h"

namespace velkor::query::walker::expand_detail {

// VELKOR_ASSIGN_OR_RETURN for the functions below that return the error
// alone (an empty optional on success).
#define EXPAND_ASSIGN_OR_RETURN(lhs, expr)                    \
  auto VELKOR_CONCAT_(expand_result_, __LINE__) = (expr);      \
  if (!VELKOR_CONCAT_(expand_result_, __LINE__).ok())          \
    return std::move(VELKOR_CONCAT_(expand_result_, __LINE__)).error(); \
  lhs = std::move(VELKOR_CONCAT_(expand_result_, __LINE__)).value()

constexpr uint32_t kMaxOpenHops = 64;
// Input rows a single-hop expansion takes together: their partners are
// read with one batch lookup, and a large batch reads the edge tables'
// adjacency whole instead of node by node. Relationships read with their
// properties take far more memory each than partner ids alone.
constexpr size_t kRowsPerBatch = size_t{1} << 20;
constexpr size_t kRowsPerBatchWithProperties = size_t{1} << 16;
// A level whose partners are tested holds their tested values (and their
// hops) whole until its rows are made: a smaller one bounds that, and its
// rows are few.
constexpr size_t kRowsPerBatchTested = size_t{1} << 16;
// Rows a streamed expansion hands on at a time, at most (fewer when they
// are wide: stream_batch_rows).
constexpr size_t kStreamRows = size_t{1} << 20;
// Rows the walks of one input row hand on at a time, at most: the
// operators above then pass over rows still in the processor's caches,
// and nothing is gained by more (the walks' reads do not depend on it).
constexpr size_t kWalkStreamRows = size_t{1} << 12;

struct Resolved {
  uint32_t min = 1;
  uint32_t max = 1;
};

inline core::Result<uint32_t, ExecError> resolve_bound(uint32_t literal, const std::optional<std::string>& parameter,
                                               const Params& params) {
  if (!parameter) return literal;
  auto it = params.find(*parameter);
  if (it == params.end()) {
    return core::Err(ExecError::runtime("variable-length bound parameter `$" + *parameter + "` not provided"));
  }
  const int64_t* value = it->second.get_if<int64_t>();
  if (value == nullptr) {
    return core::Err(ExecError::runtime("variable-length bound `$" + *parameter + "` must be an integer, got " +
                                        type_name(it->second)));
  }
  if (*value < 0) {
    return core::Err(ExecError::runtime("variable-length bound `$" + *parameter + "` must be non-negative"));
  }
  // Larger bounds are refused rather than cut to their low 32 bits.
  if (*value > static_cast<int64_t>(kOpenUpperBound) - 1) {
    return core::Err(ExecError::runtime("variable-length bound `$" + *parameter + "` is " + std::to_string(*value) +
                                        ", above the largest hop count " +
                                        std::to_string(kOpenUpperBound - 1)));
  }
  return static_cast<uint32_t>(*value);
}

inline core::Result<Resolved, ExecError> resolve_range(const std::optional<plan::HopRange>& range, const Params& params) {
  if (!range) return Resolved{};
  VELKOR_ASSIGN_OR_RETURN(uint32_t min, resolve_bound(range->min, range->min_parameter, params));
  VELKOR_ASSIGN_OR_RETURN(uint32_t max, resolve_bound(range->max, range->max_parameter, params));
  if (max != kOpenUpperBound && max < min) {
    return core::Err(ExecError::runtime("variable-length range resolves to *" + std::to_string(min) + ".." +
                                        std::to_string(max) + " (max < min)"));
  }
  return Resolved{min, max == kOpenUpperBound ? kMaxOpenHops : max};
}

inline core::RelValue rel_value(storage::EdgeRecord record, core::RuntimeMap properties) {
  return core::RelValue{std::move(record.edge_type), record.src, record.dst, std::move(properties)};
}

// A relationship's identity within one walk.
struct RelKey {
  std::string type;
  core::NodeId src;
  core::NodeId dst;
  friend bool operator==(const RelKey&, const RelKey&) = default;
};

// A relationship's identity within the walks of one expansion: its type
// as an index among the expansion's types, which a walk holds one per hop.
struct WalkKey {
  core::NodeId src;
  core::NodeId dst;
  uint32_t type = 0;
  friend bool operator==(const WalkKey&, const WalkKey&) = default;
};

struct Entry {
  core::RuntimeList path;  // kept only with a path variable
  core::NodeId current;
  Row row;
  std::vector<WalkKey> walked;  // the walk's relationships (ranges only)
  uint64_t path_bytes = 0;     // estimate_value_bytes() of the path's values
};

// What one walk of a frontier holds: its place in the frontier, its row,
// its path's values and the relationships it took, with the allocator's
// share. Walks of a long range on a dense graph are many and each holds
// its whole history, so this errs high rather than low.
inline uint64_t walk_bytes(const Entry& entry) {
  constexpr uint64_t kBlock = 16;  // the allocator's header of a block
  uint64_t bytes = sizeof(Entry) + estimate_row_bytes(entry.row);
  if (entry.path.capacity() != 0) {
    bytes += kBlock + (entry.path.capacity() - entry.path.size()) * sizeof(core::RuntimeValue) + entry.path_bytes;
  }
  if (entry.walked.capacity() != 0) {
    bytes += kBlock + entry.walked.capacity() * sizeof(WalkKey);
  }
  return bytes;
}

// One evaluated `key = value` test.
using PropertyTests = std::vector<std::pair<std::string, core::RuntimeValue>>;

inline core::Result<PropertyTests, ExecError> evaluate_tests(Walker& w, const std::vector<plan::PropertyEquality>& tests,
                                                      const Row& row) {
  PropertyTests out;
  for (const auto& test : tests) {
    auto value = evaluate(test.value, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    out.emplace_back(test.key, std::move(value).value());
  }
  return out;
}

inline bool satisfies(const core::RuntimeMap& properties, const PropertyTests& tests) {
  for (const auto& [key, value] : tests) {
    auto it = properties.find(key);
    if (it == properties.end() || !cypher_equals(it->second, value)) return false;
  }
  return true;
}

inline bool has_all_labels(const core::NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (!node.labels.contains(label)) return false;
  }
  return true;
}

// The distinct ids of `ids`, ascending: sorted as 128-bit numbers, which
// compare in one step (the level's partners are millions on a whole scan).
inline std::vector<core::NodeId> distinct_ascending(std::span<const core::NodeId> ids) {
  using Key = unsigned __int128;
  std::vector<Key> keys;
  keys.reserve(ids.size());
  for (const core::NodeId& id : ids) keys.push_back((Key{id.high()} << 64) | id.low());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<core::NodeId> out;
  out.reserve(keys.size());
  for (Key key : keys) {
    std::array<uint8_t, core::NodeId::kSize> bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * (bytes.size() - 1 - i)));
    out.emplace_back(bytes);
  }
  return out;
}

class Expansion {
 public:
  Expansion(Walker& w, const plan::Expand& op, Resolved limits)
      : w_(w), op_(op), limits_(limits), tracks_walks_(op.range.has_value()) {
    into_ = plan::expands_into(op);
    with_properties_ = !op.rel_properties.empty() ||
                       (op.rel_variable && w.used_variables().contains(*op.rel_variable)) ||
                       (op.path_variable && w.used_variables().contains(*op.path_variable));
    // A single-hop target that the plan reads at most as present (count(v),
    // or nothing) is bound by its id once storage is known to hold it.
    const plan::NameSet* value_used = w.value_used_variables();
    bound_by_id_ = value_used != nullptr && !value_used->contains(op.target) && !op.target_bound &&
                   !op.path_variable && op.target_properties.empty() && op.target_labels.size() <= 1 &&
                   limits.min == 1 && limits.max == 1;
    if (!bound_by_id_) partner_names_ = partner_property_names(w, op);
  }

  bool bound_by_id() const { return bound_by_id_; }
  bool tests_partners() const { return partner_tests_ != nullptr; }

  // Whether input rows may be expanded many at a time: one hop, each row's
  // rows independent of the others' and in the same order as alone.
  bool takes_rows_together() const { return !op_.optional && one_plain_hop(); }

  // Whether run_rows may take the input rows many at a time: as above, or
  // an optional hop, whose source without a partner gives its row once
  // with nulls where it stands among the others.
  bool runs_rows_together() const { return one_plain_hop(); }

  // Rows whose relationship the input row binds under one of `names` are
  // neither made nor counted.
  void keep_apart(std::vector<std::string> names) { apart_names_ = std::move(names); }

  // The step directly above, `above`, closes a cycle at a node the input
  // rows bind (closes_cycle): a partner that has no relationship to that
  // node makes no row, as `above` would drop it. Each source's partners
  // are intersected with the closing node's, so the open paths are never
  // listed.
  void close_at(const plan::Expand& above) {
    if (!takes_rows_together() || !closes_cycle(op_, above)) return;
    closing_ = &above;
    core::profile::record("walker::expand.closing_cycle", 0);
  }

  // Only the distinct ends of the walks matter to the operators above
  // (they give the same answer whatever each row's repeats, and read no
  // walk's relationships): a variable-length walk from 1 hop on, one way,
  // is then followed node by node instead of walk by walk (run_ends).
  void keep_distinct_ends() {
    if (!op_.range || limits_.min != 1 || op_.direction == plan::Direction::kBoth || op_.target_bound ||
        op_.optional || op_.path_variable || !op_.rel_properties.empty() || !apart_names_.empty() ||
        op_.shortest != plan::ShortestMode::kNone ||
        (op_.rel_variable && w_.used_variables().contains(*op_.rel_variable))) {
      return;
    }
    ends_only_ = true;
    core::profile::record("walker::expand.distinct_ends", 0);
  }

  // Rows are only counted (counted()), never made. REQUIRES: takes_rows_together().
  void count_only() {
    counting_ = true;
    // A counted row reads no relationship.
    with_properties_ = false;
    partner_names_.reset();
    partner_tests_.reset();
  }

  // The Filter directly above the expansion has `predicate`: when it is a
  // conjunction of tests of the target's plain properties against
  // parameters or literals, they are made on each distinct partner of a
  // level before any row is made, so that a partner that fails binds no
  // row (the Filter still tests the rows that are made). Only where one hop's partners are
  // read with just the properties the plan reads.
  void test_partners(const Expr& predicate);
  uint64_t counted() const { return counted_; }

  // The Filter directly above a variable-length expansion has `predicate`:
  // when it reads the target alone, through no function (so that it gives
  // the same value whenever the target is the same node), it is evaluated
  // once per distinct partner of a level, and a walk ending on a partner
  // that fails it makes no row (it still walks on). The Filter tests the
  // rows that are made.
  void test_ends(const Expr& predicate) {
    if (!op_.range || op_.target_bound || counting_ || op_.shortest != plan::ShortestMode::kNone) return;
    if (!reads_only(predicate, op_.target)) return;
    ends_test_ = &predicate;
  }

  // Rows go to `sink` whenever a batch of them is waiting (stream_batch_rows), and what is left
  // when run_rows ends, so that they never pile up; run_rows then returns
  // none. REQUIRES: takes_rows_together().
  void stream_to(const RowSink* sink) { sink_ = sink; }

  // The rows of `input`, expanded a batch at a time; what run_row gives
  // row after row.
  RowsResult run_rows(Rows input);

  // Counts the rows of sources given by id alone (rows binding nothing
  // else). REQUIRES: count_only().
  std::optional<ExecError> count_from(std::span<const core::NodeId> sources) {
    for (size_t from = 0; from < sources.size(); from += kRowsPerBatch) {
      if (auto failed = count_level(sources.subspan(from, std::min(kRowsPerBatch, sources.size() - from)))) {
        return failed;
      }
      if (exceeds_row_cap(counted_)) return ExecError::row_cap(*current_row_cap());
    }
    return std::nullopt;
  }

  // Counts the rows of one level of sources: each distinct partner is
  // tested once and counts as often as the level meets it.
  std::optional<ExecError> count_level(std::span<const core::NodeId> sources);

  // Counts `times[k]` rows for each of `ascending` that ends a walk.
  std::optional<ExecError> count_partners(const std::vector<core::NodeId>& ascending,
                                          const std::vector<uint64_t>& times) {
    auto ends = partners_ending_rows(ascending);
    if (!ends.ok()) return std::move(ends).error();
    for (size_t k = 0; k < ascending.size(); ++k) {
      if (ends.value()[k]) counted_ += times[k];
    }
    return std::nullopt;
  }

  // The partners of each of `sources`, one per relationship, as the rows
  // would meet them, numbered (PartnerNumbering) as they are met; or, when
  // one adjacency block decides them all and the sources are most of its
  // keys, numbered by the block's own numbering, kept with it.
  // REQUIRES: count_only().
  std::optional<ExecError> partners_of(std::span<const core::NodeId> sources, ExpansionPartners& out);

  // partners_of from ranged reads of the one edge table, for sources few
  // beside its keys while no block is held (storage/read/partner_ranged_batch.h).
  // Nothing when that read does not serve.
  std::optional<std::optional<ExecError>> partners_by_ranged_batch(std::span<const core::NodeId> sources,
                                                                   ExpansionPartners& out);

  // The one adjacency block that decides every partner of a level of
  // `sources` nodes, with its partner numbering, when the sources are most
  // of its keys; null otherwise (the level is read node by node, or over
  // several blocks).
  struct RankedBlock {
    const storage::CsrAdjacency* block = nullptr;
    std::shared_ptr<const storage::CsrPartnerRanks> ranks;
  };
  RankedBlock ranked_block(size_t sources) {
    const std::shared_ptr<storage::AdjacencyCache>& cache = w_.snapshot().adjacency_cache();
    if (cache == nullptr || types().size() != 1 || op_.direction == plan::Direction::kBoth) return {};
    const auto direction =
        op_.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
    const storage::SharedCsr* shared = decided_block(types().front(), direction);
    if (shared == nullptr || *shared == nullptr) return {};
    const storage::CsrAdjacency& block = **shared;
    if (sources * 2 < block.vertices.size()) return {};
    return RankedBlock{&block, cache->partner_ranks(w_.snapshot(), *shared, [&block] { return rank_block_partners(block); })};
  }

  // Calls visit(i, first, end) with the range of the block's edges of each
  // source (empty for a source that is no key), walking the keys along the
  // sources (both ascending; a source out of order starts the walk again).
  // Stops at the first failure visit returns or a stop of the deadline.
  template <class Visit>
  std::optional<ExecError> for_each_block_range(std::span<const core::NodeId> sources,
                                                const storage::CsrAdjacency& block, const Visit& visit) {
    size_t v = 0;  // the first key not below the last source
    for (size_t i = 0; i < sources.size(); ++i) {
      if ((i & 65535) == 0) {
        if (auto stop = deadline_error()) return stop;
      }
      const core::NodeId& source = sources[i];
      if (i > 0 && source < sources[i - 1]) v = 0;
      // A few steps, then a search: sources of a scan are most keys.
      for (size_t step = 0; step < 8 && v < block.vertices.size() && block.vertices[v] < source; ++step) ++v;
      if (v < block.vertices.size() && block.vertices[v] < source) {
        v = static_cast<size_t>(std::lower_bound(block.vertices.begin() + static_cast<std::ptrdiff_t>(v),
                                                 block.vertices.end(), source) -
                                block.vertices.begin());
      }
      const bool key = v < block.vertices.size() && block.vertices[v] == source;
      const uint32_t first = key ? block.offsets[v] : 0;
      if (auto failed = visit(i, first, key ? block.offsets[v + 1] : first)) return failed;
    }
    return std::nullopt;
  }

  // partners_of from the block's numbering; `distinct` is then every
  // partner of the block. Nothing when no numbered block serves.
  std::optional<std::optional<ExecError>> partners_by_block_ranks(std::span<const core::NodeId> sources,
                                                                  ExpansionPartners& out);

  // count_level's tally from the block's numbering: the partners met
  // ascending, with how often. Nothing when no numbered block serves.
  std::optional<std::optional<ExecError>> tally_by_block_ranks(std::span<const core::NodeId> sources,
                                                               std::vector<core::NodeId>& ascending,
                                                               std::vector<uint64_t>& times);

  // Whether each of `ascending` (distinct partner ids) ends a row: held by
  // storage, with the target's labels. REQUIRES: count_only().
  core::Result<std::vector<bool>, ExecError> partners_ending_rows(const std::vector<core::NodeId>& ascending);

  // The nodes a scan of `label` (any node when absent) gives that have
  // any relationship to expand, when about `scanned` nodes are scanned and
  // the adjacency blocks alone decide every node's relationships: the
  // blocks' keys that storage holds under the label, ascending. Nothing
  // otherwise (the caller scans).
  core::Result<std::optional<std::vector<core::NodeId>>, ExecError> keys_with_relationships(
      std::optional<std::string_view> label, uint64_t scanned);

  // The rows of one input row, appended to `out`.
  std::optional<ExecError> run_row(const Row& input, Rows& out);

  // Hands `out` to the sink, when there is one.
  std::optional<ExecError> flush(Rows& out) {
    if (sink_ == nullptr || out.empty()) return std::nullopt;
    streamed_ += out.size();
    auto failed = (*sink_)(out);
    out.clear();
    return failed;
  }

 private:
  // ExpandInto's rows of one input row: per type, the relationship from the
  // source to the bound target and the one back, each looked up (at most
  // one of a type runs from one node to another).
  std::optional<ExecError> run_into(const Row& input, const core::NodeId& source, const core::NodeId& target,
                                    Rows& out);

  // One row per distinct end of the walks from `source` (keep_distinct_ends),
  // found breadth-first over nodes, each node's relationships listed once.
  // A walk that takes a relationship twice ends where a shorter one does
  // that cuts out the hops between the two (at least one hop is left, one
  // way round), so the ends are the nodes first reached at depths 1 to
  // max, and the source when a walk comes back to it. A node storage does
  // not hold is neither an end nor walked through, as in run_level.
  std::optional<ExecError> run_ends(const Row& input, const core::NodeId& source, Rows& out);

  // The row an optional expansion keeps when nothing matched.
  bool one_plain_hop() const {
    return limits_.min == 1 && limits_.max == 1 && op_.shortest == plan::ShortestMode::kNone && !op_.target_bound &&
           op_.rel_properties.empty() && op_.target_properties.empty();
  }

  Row null_row(const Row& input) const {
    Row row = input;
    if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RuntimeValue());
    if (!op_.target_bound) row_bind(row, op_.target, core::RuntimeValue());
    if (op_.path_variable) row_bind(row, *op_.path_variable, core::RuntimeValue());
    return row;
  }

  // One relationship of a level read without properties: the partner, the
  // index of its type among types(), and whether it comes in to the node
  // walked from.
  struct Hop {
    core::NodeId partner;
    uint32_t type = 0;
    bool incoming = false;
  };

  // The relationships of a level, entry i's at [starts[i], starts[i + 1]):
  // hops when no property is read (no edge record is made until a row
  // needs one), records otherwise.
  struct LevelLists {
    std::vector<size_t> starts{0};
    std::vector<Hop> hops;
    std::vector<storage::EdgeRecord> records;
  };

  const std::vector<std::string>& types() { return op_.types ? *op_.types : w_.all_edge_types(); }

  // Appends `node`'s relationships to `lists` and closes its range; with
  // `keep` (ascending), only those whose partner it holds.
  std::optional<ExecError> append_neighbours(const core::NodeId& node, LevelLists& lists,
                                             const std::vector<core::NodeId>* keep = nullptr);

  // `node`'s partners of type types()[type] and one direction;
  // `skip_self` drops a self-loop (already listed outgoing).
  std::optional<ExecError> append_partners(const core::NodeId& node, uint32_t type, storage::EdgeDirection direction,
                                           bool skip_self, std::vector<Hop>& out,
                                           const std::vector<core::NodeId>* keep);

  core::NodeId partner_at(const LevelLists& lists, size_t k, const core::NodeId& current) const {
    return with_properties_ ? partner_of(lists.records[k], current) : lists.hops[k].partner;
  }

  WalkKey rel_key_at(const LevelLists& lists, size_t k, const core::NodeId& current) {
    if (with_properties_) {
      // A record's type is one of types(), which it was read for.
      const storage::EdgeRecord& record = lists.records[k];
      const std::vector<std::string>& all = types();
      const auto type = static_cast<uint32_t>(std::find(all.begin(), all.end(), record.edge_type) - all.begin());
      return WalkKey{record.src, record.dst, type};
    }
    const Hop& hop = lists.hops[k];
    return hop.incoming ? WalkKey{hop.partner, current, hop.type} : WalkKey{current, hop.partner, hop.type};
  }

  // The relationships `row` binds under the kept-apart names: single ones,
  // and those of walks and lists.
  std::vector<RelKey> apart_keys(const Row& row) const;

  // Whether relationship k is one of `apart`.
  bool is_apart(const LevelLists& lists, size_t k, const core::NodeId& current, const std::vector<RelKey>& apart);

  // The record of relationship k (a record is moved out).
  storage::EdgeRecord take_record(LevelLists& lists, size_t k, const core::NodeId& current) {
    if (with_properties_) return std::move(lists.records[k]);
    const Hop& hop = lists.hops[k];
    if (hop.incoming) return storage::EdgeRecord{types()[hop.type], hop.partner, current, 0, {}};
    return storage::EdgeRecord{types()[hop.type], current, hop.partner, 0, {}};
  }

  // The adjacency block that alone decides every node's partners of `type`
  // and `direction`, when the level is large enough to read it whole.
  const storage::CsrAdjacency* whole_block(const std::string& type, storage::EdgeDirection direction) const {
    const storage::SharedCsr* block = decided_block(type, direction);
    return block == nullptr ? nullptr : block->get();
  }

  // The decided block of `type` and `direction` (null: read node by
  // node), or null when not decided yet.
  const storage::SharedCsr* decided_block(const std::string& type, storage::EdgeDirection direction) const {
    for (const auto& [key, block] : blocks_) {
      if (key.second == direction && key.first == type) return &block;
    }
    return nullptr;
  }

  // Asks for the blocks of a level of `sources` nodes (kept once decided).
  std::optional<ExecError> prepare_blocks(size_t sources);

  // Reads the level's partner nodes together, in id order: whole nodes, or
  // only whether storage holds them when the target is bound by id.
  std::optional<ExecError> fetch_level(const std::vector<core::NodeId>& partners);

  // The partner node of the level just fetched (valid until the next
  // call), or null when storage does not hold it: a walk that only passes
  // through copies no node.
  const core::NodeValue* partner_node(const core::NodeId& id) const;

  // Whether `expr` reads no variable but `name`, and calls no function
  // (nor holds a pattern or subquery).
  static bool reads_only(const Expr& expr, const std::string& name);

  // ends_passing_: the partners of the level just fetched (`distinct`)
  // on which ends_test_ is not false or null. An evaluation that fails
  // passes: the Filter then reports it on the row.
  void test_level_ends(const std::vector<core::NodeId>& distinct);

  // Whether the partner of the level just fetched ends a counted walk:
  // held by storage, with the target's labels. REQUIRES: counting_.
  bool partner_ends_walk(const core::NodeId& id) const {
    if (bound_by_id_) return present_.find(id) != core::IdIndex::kMissing;
    const std::optional<storage::NodeRecord>* found = nodes_.find(id);
    if (found == nullptr || !found->has_value()) return false;
    for (const std::string& label : op_.target_labels) {
      if (!(*found)->has_label(label)) return false;
    }
    return true;
  }

  // One level of the walks from `frontier` (holding `frontier_bytes` in
  // all as walk_bytes() tells, or 0 for a batch of input rows that has not
  // been measured): the rows that end there go to `out`, the walks that go
  // on to `next`, whose bytes are left in next_bytes_. What the level holds
  // is charged to the statement's account as it grows.
  std::optional<ExecError> run_level(const std::vector<Entry>& frontier, uint64_t frontier_bytes, uint32_t depth,
                                     const std::optional<core::NodeId>& constraint,
                                     const core::RuntimeValue* bound_target, std::vector<Entry>& next, Rows& out,
                                     bool& level_emitted);

  const core::NodeId& partner_of(const storage::EdgeRecord& record, const core::NodeId& current) const {
    switch (op_.direction) {
      case plan::Direction::kOutgoing: return record.dst;
      case plan::Direction::kIncoming: return record.src;
      case plan::Direction::kBoth: return record.src == current ? record.dst : record.src;
    }
    return record.dst;
  }

  Walker& w_;
  const plan::Expand& op_;
  Resolved limits_;
  bool tracks_walks_;
  bool with_properties_ = false;
  bool bound_by_id_ = false;
  bool counting_ = false;
  uint64_t counted_ = 0;
  const RowSink* sink_ = nullptr;
  // What the walks being expanded hold (run_level), while they are held.
  HeldMemory held_{"Expand"};
  uint64_t next_bytes_ = 0;  // the bytes of the frontier run_level made last
  uint64_t streamed_ = 0;  // rows handed to the sink
  size_t stream_rows_ = 0;  // rows handed on at a time, from the first made
 public:
  // Sources expanded by earlier calls (a stream's earlier batches), which
  // count towards reading an adjacency block whole.
  uint64_t sources_before_ = 0;

 private:
  storage::PartnerNodes nodes_;          // the level's partner nodes
  mutable core::NodeValue bound_node_;   // partner_node()'s node bound by its id
  // The input row whose walks run_row follows: its walks hold no row of
  // their own, each row is made from it when a walk ends.
  const Row* walked_row_ = nullptr;
  mutable std::vector<std::optional<core::NodeValue>> values_;  // nodes_ as values, made when first asked
  core::IdIndex present_;                // the level's held partners (bound by id)
  // The partners' properties the plan reads, when it reads no more of
  // them; the level's partners then hold just those (partner_values_).
  std::optional<std::vector<std::string>> partner_names_;
  PartnerValues partner_values_;
  // Tests of the partners' properties from the Filter above (test_partners).
  std::unique_ptr<PropertyTestSet> partner_tests_;
  // The Filter above a variable-length expansion, tested on each level's
  // partners (test_ends), and the partners that pass it.
  const Expr* ends_test_ = nullptr;
  core::IdIndex ends_passing_;
  // Adjacency blocks read whole (null: read node by node), by edge type
  // and direction, once decided.
  std::vector<std::pair<std::pair<std::string, storage::EdgeDirection>, storage::SharedCsr>> blocks_;
  PropertyTests rel_tests_;
  PropertyTests target_tests_;
  // A shortest search's nodes by the depth that first reached them (per
  // input row): a walk that reaches a node later than another did cannot
  // be part of a shortest path, so the search stays breadth-first over
  // nodes instead of over every walk.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> first_reached_;

  // Not for an undirected walk back to its start: a node of the shortest
  // such walk may be reached sooner over a relationship that the walk
  // takes on its way back, which it may not take twice.
  bool closed_undirected_ = false;

  bool prunes_by_node() const {
    return op_.shortest != plan::ShortestMode::kNone && limits_.min <= 1 && !closed_undirected_;
  }

  // Whether a walk that reaches `node` at `depth` may go on: the first to
  // reach it does, and for allShortestPaths also the others of that depth.
  bool reaches_first(const core::NodeId& node, uint32_t depth) {
    auto [it, inserted] = first_reached_.emplace(std::make_pair(node.high(), node.low()), depth);
    if (inserted) return true;
    return op_.shortest == plan::ShortestMode::kAllShortest && it->second == depth;
  }
  std::vector<std::string> apart_names_;  // keep_apart
  bool into_ = false;  // plan::expands_into
  bool ends_only_ = false;  // keep_distinct_ends
  bool into_recorded_ = false;
  // The step above that closes a cycle (close_at), and the closing node's
  // partners over it, for closing_node_.
  const plan::Expand* closing_ = nullptr;
  std::optional<core::NodeId> closing_node_;
  std::vector<core::NodeId> closing_list_;
  std::vector<core::NodeId> kept_;  // a list's partners that a closing step keeps

  // The partners a row's source may keep under closing_: those with a
  // relationship of the closing step to the node the row binds there;
  // null when the row binds no node there (nothing is dropped: the step
  // above reports it).
  core::Result<const std::vector<core::NodeId>*, ExecError> closing_partners(const Row& row);
};

}  // namespace velkor::query::walker::expand_detail
