// Expand and OptionalExpand: from a bound source node along relationships,
// one hop or a range of hops, breadth-first by hop count. A variable-length
// walk uses each relationship at most once (nodes may repeat), as Cypher's
// pattern matching asks; an unbounded range on a graph with cycles would
// otherwise revisit every cycle up to the hop cap and grow exponentially.
//
// Every partner node is read from storage (or, for a target bound by its id
// alone, tested present), so a walk never yields, nor passes through, a node
// that storage does not hold. A level's partners are read together, in id
// order; without relationship properties only partner ids are followed. The deadline, the
// cancellation flag and the memory guard are tested inside the frontier
// loop, so one input row with a huge walk space cannot run unchecked.
//
// A one-hop expansion whose rows depend on nothing but their input row
// takes many input rows as one level: their partners are read together,
// and a level of many sources reads the edge tables' adjacency block whole
// rather than each node's edges. A count of such an expansion's rows makes
// none of them; from a seek's few sources over one type it sums their
// degrees, the memtable weighed in, where storage can tell that is exact.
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

namespace velkor::query::walker {
namespace {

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

core::Result<uint32_t, ExecError> resolve_bound(uint32_t literal, const std::optional<std::string>& parameter,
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

core::Result<Resolved, ExecError> resolve_range(const std::optional<plan::HopRange>& range, const Params& params) {
  if (!range) return Resolved{};
  VELKOR_ASSIGN_OR_RETURN(uint32_t min, resolve_bound(range->min, range->min_parameter, params));
  VELKOR_ASSIGN_OR_RETURN(uint32_t max, resolve_bound(range->max, range->max_parameter, params));
  if (max != kOpenUpperBound && max < min) {
    return core::Err(ExecError::runtime("variable-length range resolves to *" + std::to_string(min) + ".." +
                                        std::to_string(max) + " (max < min)"));
  }
  return Resolved{min, max == kOpenUpperBound ? kMaxOpenHops : max};
}

core::RelValue rel_value(storage::EdgeRecord record, core::RuntimeMap properties) {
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
uint64_t walk_bytes(const Entry& entry) {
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

core::Result<PropertyTests, ExecError> evaluate_tests(Walker& w, const std::vector<plan::PropertyEquality>& tests,
                                                      const Row& row) {
  PropertyTests out;
  for (const auto& test : tests) {
    auto value = evaluate(test.value, row, w.eval());
    if (!value.ok()) return core::Err(exec_error_from_eval(value.error()));
    out.emplace_back(test.key, std::move(value).value());
  }
  return out;
}

bool satisfies(const core::RuntimeMap& properties, const PropertyTests& tests) {
  for (const auto& [key, value] : tests) {
    auto it = properties.find(key);
    if (it == properties.end() || !cypher_equals(it->second, value)) return false;
  }
  return true;
}

bool has_all_labels(const core::NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (!node.labels.contains(label)) return false;
  }
  return true;
}

// The distinct ids of `ids`, ascending: sorted as 128-bit numbers, which
// compare in one step (the level's partners are millions on a whole scan).
std::vector<core::NodeId> distinct_ascending(std::span<const core::NodeId> ids) {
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
  bool takes_rows_together() const {
    return limits_.min == 1 && limits_.max == 1 && !op_.optional && op_.shortest == plan::ShortestMode::kNone &&
           !op_.target_bound && op_.rel_properties.empty() && op_.target_properties.empty();
  }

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
  void test_partners(const Expr& predicate) {
    if (!partner_names_ || counting_ || op_.target_bound || limits_.min != 1 || limits_.max != 1) return;
    std::vector<const Expr*> parts;
    conjuncts(predicate, parts);
    std::vector<storage::PropertyPredicate> predicates;
    for (const Expr* part : parts) {
      // The evaluator evaluates every conjunct of a row (a failure in one
      // fails the statement even where another is false): a row may be
      // left unmade only when each conjunct is such a test.
      std::optional<storage::PropertyPredicate> tested = predicate_of(w_, *part, op_.target);
      if (!tested) return;
      // The partner holds only the names the plan reads: a test of any
      // other would see none.
      if (std::find(partner_names_->begin(), partner_names_->end(), tested->property) == partner_names_->end()) {
        return;
      }
      predicates.push_back(std::move(*tested));
    }
    if (predicates.empty()) return;
    partner_tests_ = std::make_unique<PropertyTestSet>(std::move(predicates));
  }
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
  RowsResult run_rows(Rows input) {
    Rows out;
    auto made = [&] { return counting_ ? counted_ : streamed_ + out.size(); };
    std::vector<Entry> batch;
    const size_t per_batch = with_properties_ ? kRowsPerBatchWithProperties
                             : partner_tests_ ? kRowsPerBatchTested
                                              : kRowsPerBatch;
    batch.reserve(std::min(input.size(), per_batch));
    auto run_batch = [&]() -> std::optional<ExecError> {
      if (batch.empty()) return std::nullopt;
      std::vector<Entry> next;
      bool emitted = false;
      auto failed = run_level(batch, 0, 1, std::nullopt, nullptr, next, out, emitted);
      batch.clear();
      return failed;
    };
    for (Row& row : input) {
      if (auto stop = deadline_error()) return core::Err(std::move(*stop));
      auto source_it = row.find(op_.source);
      if (source_it != row.end() && source_it->second.is_null()) continue;
      const core::NodeValue* source =
          source_it == row.end() ? nullptr : source_it->second.get_if<core::NodeValue>();
      if (source == nullptr) {
        // The rows before it come first, as they would row by row.
        if (auto failed = run_batch()) return core::Err(std::move(*failed));
        if (exceeds_row_cap(made())) return core::Err(ExecError::row_cap(*current_row_cap()));
        return core::Err(ExecError::runtime("Expand source `" + op_.source + "` is not a Node"));
      }
      core::RuntimeList path = op_.path_variable ? core::RuntimeList{*source} : core::RuntimeList{};
      core::NodeId id = source->id;
      batch.push_back(Entry{std::move(path), id, std::move(row), {}});
      if (batch.size() < per_batch) continue;
      if (auto failed = run_batch()) return core::Err(std::move(*failed));
      if (exceeds_row_cap(made())) return core::Err(ExecError::row_cap(*current_row_cap()));
    }
    if (auto failed = run_batch()) return core::Err(std::move(*failed));
    held_.release_all();
    if (counting_ && exceeds_row_cap(counted_)) return core::Err(ExecError::row_cap(*current_row_cap()));
    if (auto failed = flush(out)) return core::Err(std::move(*failed));
    return out;
  }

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
  std::optional<ExecError> count_level(std::span<const core::NodeId> sources) {
    if (auto failed = prepare_blocks(sources.size())) return failed;
    std::vector<core::NodeId> ascending;
    std::vector<uint64_t> times;
    if (auto ranked = tally_by_block_ranks(sources, ascending, times)) {
      if (*ranked) return *ranked;
      return count_partners(ascending, times);
    }
    PartnerTally tally(sources.size());
    LevelLists lists;
    std::vector<core::NodeId> met;
    for (size_t i = 0; i < sources.size(); ++i) {
      if ((i & 4095) == 0) {
        if (auto stop = deadline_error()) return stop;
      }
      lists.hops.clear();
      lists.starts.resize(1);
      if (auto failed = append_neighbours(sources[i], lists)) return failed;
      for (const Hop& hop : lists.hops) met.push_back(hop.partner);
      if (met.size() < 4096) continue;
      tally.add(met);
      met.clear();
    }
    tally.add(met);
    if (auto refused = memory_error(tally.size() * 96, "Expand")) return refused;
    // The distinct partners ascending, as the storage tests take them.
    std::vector<std::pair<core::NodeId, uint64_t>> entries = tally.entries();
    tally = PartnerTally();
    std::vector<uint32_t> order = ascending_positions(entries.size(), [&](size_t k) { return entries[k].first; });
    times.reserve(order.size());
    ascending.reserve(order.size());
    for (uint32_t at : order) {
      times.push_back(entries[at].second);
      ascending.push_back(entries[at].first);
    }
    order = {};
    entries = {};
    return count_partners(ascending, times);
  }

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
  std::optional<ExecError> partners_of(std::span<const core::NodeId> sources, ExpansionPartners& out) {
    if (auto batched = partners_by_ranged_batch(sources, out)) return *batched;
    if (auto failed = prepare_blocks(sources.size())) return failed;
    if (auto ranked = partners_by_block_ranks(sources, out)) return *ranked;
    LevelLists lists;
    out.starts.assign(1, 0);
    out.starts.reserve(sources.size() + 1);
    PartnerNumbering numbering;
    // The partners of a few thousand sources are numbered together.
    std::vector<core::NodeId> met;
    for (size_t i = 0; i < sources.size(); ++i) {
      if ((i & 4095) == 0) {
        numbering.number(met, out.partner);
        met.clear();
        if (auto stop = deadline_error()) return stop;
        const uint64_t bytes = out.partner.size() * sizeof(uint32_t) + out.starts.size() * sizeof(uint64_t) +
                               numbering.distinct() * 3 * sizeof(core::NodeId);
        if (auto refused = memory_error(bytes, "Expand")) return refused;
      }
      lists.hops.clear();
      lists.starts.resize(1);
      if (auto failed = append_neighbours(sources[i], lists)) return failed;
      for (const Hop& hop : lists.hops) met.push_back(hop.partner);
      out.starts.push_back(out.starts.back() + lists.hops.size());
    }
    numbering.number(met, out.partner);
    out.distinct = numbering.finish_ascending(out.partner);
    return std::nullopt;
  }

  // partners_of from ranged reads of the one edge table, for sources few
  // beside its keys while no block is held (storage/read/partner_ranged_batch.h).
  // Nothing when that read does not serve.
  std::optional<std::optional<ExecError>> partners_by_ranged_batch(std::span<const core::NodeId> sources,
                                                                   ExpansionPartners& out) {
    if (with_properties_ || types().size() != 1 || op_.direction == plan::Direction::kBoth) return std::nullopt;
    const auto direction =
        op_.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
    if (decided_block(types().front(), direction) != nullptr) return std::nullopt;
    for (size_t i = 1; i < sources.size(); ++i) {
      if (!(sources[i - 1] < sources[i])) return std::nullopt;
    }
    auto read = storage::ranged_partners_of_batch(w_.snapshot(), types().front(), direction, sources);
    if (!read.ok()) return std::optional<ExecError>(from_storage(read.error()));
    if (!read.value()) return std::nullopt;
    const storage::BatchPartners& batch = *read.value();
    const uint64_t bytes = batch.partners.size() * (sizeof(core::NodeId) + 3 * sizeof(uint32_t)) +
                           batch.starts.size() * 2 * sizeof(uint64_t);
    if (auto refused = memory_error(bytes, "Expand")) return std::optional<ExecError>(std::move(*refused));
    out.starts = batch.starts;
    PartnerNumbering numbering;
    out.partner.reserve(batch.partners.size());
    numbering.number(batch.partners, out.partner);
    out.distinct = numbering.finish_ascending(out.partner);
    return std::optional<ExecError>();
  }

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
                                                                  ExpansionPartners& out) {
    RankedBlock ranked = ranked_block(sources.size());
    if (ranked.block == nullptr) return std::nullopt;
    const std::vector<uint32_t>& ranks = ranked.ranks->ranks;
    out.starts.assign(1, 0);
    out.starts.reserve(sources.size() + 1);
    auto failed = for_each_block_range(sources, *ranked.block, [&](size_t i, uint32_t first, uint32_t end) {
      out.partner.insert(out.partner.end(), ranks.begin() + first, ranks.begin() + end);
      out.starts.push_back(out.partner.size());
      if ((i & 65535) != 0) return std::optional<ExecError>();
      const uint64_t bytes = out.partner.size() * sizeof(uint32_t) + out.starts.size() * sizeof(uint64_t) +
                             ranked.ranks->distinct.size() * sizeof(core::NodeId);
      return memory_error(bytes, "Expand");
    });
    if (failed) return failed;
    out.distinct = ranked.ranks->distinct;
    return std::optional<ExecError>();
  }

  // count_level's tally from the block's numbering: the partners met
  // ascending, with how often. Nothing when no numbered block serves.
  std::optional<std::optional<ExecError>> tally_by_block_ranks(std::span<const core::NodeId> sources,
                                                               std::vector<core::NodeId>& ascending,
                                                               std::vector<uint64_t>& times) {
    RankedBlock ranked = ranked_block(sources.size());
    if (ranked.block == nullptr) return std::nullopt;
    const std::vector<core::NodeId>& distinct = ranked.ranks->distinct;
    if (auto refused = memory_error(distinct.size() * 3 * sizeof(uint64_t), "Expand")) return refused;
    const std::vector<uint32_t>& ranks = ranked.ranks->ranks;
    std::vector<uint64_t> met(distinct.size(), 0);
    auto failed = for_each_block_range(sources, *ranked.block, [&](size_t, uint32_t first, uint32_t end) {
      for (uint32_t e = first; e < end; ++e) ++met[ranks[e]];
      return std::optional<ExecError>();
    });
    if (failed) return failed;
    for (size_t r = 0; r < distinct.size(); ++r) {
      if (met[r] == 0) continue;
      ascending.push_back(distinct[r]);
      times.push_back(met[r]);
    }
    return std::optional<ExecError>();
  }

  // Whether each of `ascending` (distinct partner ids) ends a row: held by
  // storage, with the target's labels. REQUIRES: count_only().
  core::Result<std::vector<bool>, ExecError> partners_ending_rows(const std::vector<core::NodeId>& ascending) {
    std::vector<bool> ends(ascending.size());
    if (bound_by_id_) {
      std::optional<std::string_view> label;
      if (!op_.target_labels.empty()) label = op_.target_labels.front();
      // Partners that are a good part of the label's nodes are found
      // faster among the ids a scan of it gives than one by one.
      const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label);
      if (nodes && ascending.size() * 4 >= *nodes) {
        auto scanned = storage::scan_label_projected(w_.snapshot(), label, {});
        if (!scanned.ok()) return core::Err(from_storage(scanned.error()));
        const std::vector<core::NodeId>& held = scanned.value().ids;  // ascending, as `ascending`
        size_t at = 0;
        for (size_t k = 0; k < ascending.size(); ++k) {
          while (at < held.size() && held[at] < ascending[k]) ++at;
          ends[k] = at < held.size() && held[at] == ascending[k];
        }
        return ends;
      }
      auto held = storage::partners_present(w_.snapshot(), ascending, label);
      if (!held.ok()) return core::Err(from_storage(held.error()));
      for (size_t k = 0; k < ascending.size(); ++k) ends[k] = held.value()[k];
      return ends;
    }
    if (auto failed = fetch_level(ascending)) return core::Err(std::move(*failed));
    for (size_t k = 0; k < ascending.size(); ++k) ends[k] = partner_ends_walk(ascending[k]);
    return ends;
  }

  // The nodes a scan of `label` (any node when absent) gives that have
  // any relationship to expand, when about `scanned` nodes are scanned and
  // the adjacency blocks alone decide every node's relationships: the
  // blocks' keys that storage holds under the label, ascending. Nothing
  // otherwise (the caller scans).
  core::Result<std::optional<std::vector<core::NodeId>>, ExecError> keys_with_relationships(
      std::optional<std::string_view> label, uint64_t scanned) {
    using Keys = std::optional<std::vector<core::NodeId>>;
    if (with_properties_) return Keys();
    if (auto failed = prepare_blocks(scanned)) return core::Err(std::move(*failed));
    std::vector<core::NodeId> keys;
    for (const std::string& type : types()) {
      for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
        if (direction == storage::EdgeDirection::kOut && op_.direction == plan::Direction::kIncoming) continue;
        if (direction == storage::EdgeDirection::kIn && op_.direction == plan::Direction::kOutgoing) continue;
        const storage::CsrAdjacency* block = whole_block(type, direction);
        if (block == nullptr) return Keys();
        keys.insert(keys.end(), block->vertices.begin(), block->vertices.end());
      }
    }
    keys = distinct_ascending(keys);
    auto held = storage::partners_present(w_.snapshot(), keys, label);
    if (!held.ok()) return core::Err(from_storage(held.error()));
    size_t kept = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (held.value()[i]) keys[kept++] = keys[i];
    }
    keys.resize(kept);
    return Keys(std::move(keys));
  }

  // The rows of one input row, appended to `out`.
  std::optional<ExecError> run_row(const Row& input, Rows& out) {
    auto source_it = input.find(op_.source);
    // A null source (from an OPTIONAL MATCH that found nothing) matches
    // nothing: the row drops, or passes once with nulls when optional.
    if (source_it != input.end() && source_it->second.is_null()) {
      if (op_.optional) out.push_back(null_row(input));
      return std::nullopt;
    }
    const core::NodeValue* source = source_it == input.end() ? nullptr : source_it->second.get_if<core::NodeValue>();
    if (source == nullptr) return ExecError::runtime("Expand source `" + op_.source + "` is not a Node");
    std::optional<core::NodeId> constraint;
    const core::RuntimeValue* bound_target = nullptr;
    if (op_.target_bound) {
      auto it = input.find(op_.target);
      if (it != input.end()) bound_target = &it->second;
      if (bound_target != nullptr && bound_target->get_if<core::NodeValue>() != nullptr) {
        constraint = bound_target->get_if<core::NodeValue>()->id;
      } else if (bound_target == nullptr || !bound_target->is_null()) {
        std::string got = bound_target == nullptr ? "None" : "Some(" + core::runtime_value_debug(*bound_target) + ")";
        return ExecError::runtime("Expand back-reference target `" + op_.target + "` is not a Node (got " + got +
                                  ")");
      }
      // A target bound to null (an OPTIONAL MATCH that found nothing) is
      // reached by no relationship, as a null source reaches none.
      if (!constraint) {
        if (op_.optional) out.push_back(null_row(input));
        return std::nullopt;
      }
    }
    EXPAND_ASSIGN_OR_RETURN(rel_tests_, evaluate_tests(w_, op_.rel_properties, input));
    EXPAND_ASSIGN_OR_RETURN(target_tests_, evaluate_tests(w_, op_.target_properties, input));
    if (into_) return run_into(input, source->id, *constraint, out);
    if (ends_only_) return run_ends(input, source->id, out);

    const size_t first_out = out.size();
    bool emitted = false;
    const bool shortest = op_.shortest != plan::ShortestMode::kNone;
    if (limits_.min == 0) {
      bool ends_here = !constraint || *constraint == source->id;
      if (ends_here && has_all_labels(*source, op_.target_labels) && satisfies(source->properties, target_tests_)) {
        Row row = input;
        if (!op_.target_bound) row_bind(row, op_.target, *source);
        if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RuntimeValue());
        if (op_.path_variable) row_bind(row, *op_.path_variable, core::Path{{*source}});
        out.push_back(std::move(row));
        emitted = true;
      }
    }
    if (!(emitted && shortest)) {
      first_reached_.clear();
      closed_undirected_ = constraint && *constraint == source->id && op_.direction == plan::Direction::kBoth;
      std::vector<Entry> frontier;
      walked_row_ = &input;
      frontier.push_back(Entry{op_.path_variable ? core::RuntimeList{*source} : core::RuntimeList{}, source->id, Row(), {}});
      if (op_.path_variable) frontier.back().path_bytes = estimate_value_bytes(frontier.back().path.front());
      uint64_t frontier_bytes = walk_bytes(frontier.back());
      for (uint32_t depth = 1; depth <= limits_.max && !frontier.empty(); ++depth) {
        std::vector<Entry> next;
        bool level_emitted = false;
        if (auto failed =
                run_level(frontier, frontier_bytes, depth, constraint, bound_target, next, out, level_emitted)) {
          walked_row_ = nullptr;
          return failed;
        }
        emitted = emitted || level_emitted;
        if (shortest && level_emitted) break;
        frontier = std::move(next);
        frontier_bytes = next_bytes_;
      }
      walked_row_ = nullptr;
      // The rows made stay in `out`, which the caller holds.
      held_.release_all();
    }
    if (op_.shortest == plan::ShortestMode::kShortest && out.size() > first_out + 1) out.resize(first_out + 1);
    if (!emitted && op_.optional) out.push_back(null_row(input));
    return std::nullopt;
  }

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
                                    Rows& out) {
    BoundLinks& links = w_.bound_links();
    if (!into_recorded_) core::profile::record("walker::expand_into", 0);
    into_recorded_ = true;
    const std::vector<RelKey> apart = apart_names_.empty() ? std::vector<RelKey>() : apart_keys(input);
    bool emitted = false;
    for (const std::string& type : types()) {
      for (const bool back : {false, true}) {
        if (!back && op_.direction == plan::Direction::kIncoming) continue;
        if (back && (op_.direction == plan::Direction::kOutgoing || (op_.direction == plan::Direction::kBoth &&
                                                                      source == target))) {
          continue;  // a self-loop matches an undirected step once
        }
        const core::NodeId& src = back ? target : source;
        const core::NodeId& dst = back ? source : target;
        if (std::find(apart.begin(), apart.end(), RelKey{type, src, dst}) != apart.end()) continue;
        EXPAND_ASSIGN_OR_RETURN(const bool linked, links.linked(src, type, dst));
        if (!linked) continue;
        Row row = input;
        if (op_.rel_variable || !rel_tests_.empty()) {
          core::RuntimeMap properties;
          if (with_properties_) {
            auto record = w_.snapshot().edge_between(type, src, dst);
            if (!record.ok()) return from_storage(record.error());
            if (!record.value()) continue;
            properties = runtime_properties(record.value()->properties);
          }
          if (!satisfies(properties, rel_tests_)) continue;
          if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RelValue{type, src, dst, std::move(properties)});
        }
        out.push_back(std::move(row));
        emitted = true;
      }
    }
    if (!emitted && op_.optional) out.push_back(null_row(input));
    return std::nullopt;
  }

  // One row per distinct end of the walks from `source` (keep_distinct_ends),
  // found breadth-first over nodes, each node's relationships listed once.
  // A walk that takes a relationship twice ends where a shorter one does
  // that cuts out the hops between the two (at least one hop is left, one
  // way round), so the ends are the nodes first reached at depths 1 to
  // max, and the source when a walk comes back to it. A node storage does
  // not hold is neither an end nor walked through, as in run_level.
  std::optional<ExecError> run_ends(const Row& input, const core::NodeId& source, Rows& out) {
    core::IdIndex reached;  // listed, or to be listed
    reached.insert(source, 0);
    bool source_ended = false;
    std::vector<core::NodeId> frontier{source};
    for (uint32_t depth = 1; depth <= limits_.max && !frontier.empty(); ++depth) {
      if (auto stop = deadline_error()) return std::move(*stop);
      if (auto failed = prepare_blocks(frontier.size())) return failed;
      LevelLists lists;
      for (const core::NodeId& node : frontier) {
        if (auto failed = append_neighbours(node, lists)) return failed;
      }
      std::vector<core::NodeId> partners;
      for (size_t i = 0; i < frontier.size(); ++i) {
        for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
          const core::NodeId partner = partner_at(lists, k, frontier[i]);
          if (partner == source ? !source_ended : reached.find(partner) == core::IdIndex::kMissing) {
            partners.push_back(partner);
          }
        }
      }
      lists = LevelLists();
      std::vector<core::NodeId> fresh = distinct_ascending(partners);
      partners = {};
      const uint64_t held_bytes = (reached.size() * 2 + fresh.size() * 3) * sizeof(core::NodeId);
      if (auto refused = held_.set(held_bytes + estimate_rows_bytes(out))) return refused;
      if (auto failed = fetch_level(fresh)) return failed;
      std::vector<core::NodeId> next;
      for (const core::NodeId& partner : fresh) {
        if (partner == source) {
          source_ended = true;
        } else {
          reached.insert(partner, 0);
        }
        const core::NodeValue* node = partner_node(partner);
        if (node == nullptr) continue;
        if (partner != source && depth < limits_.max) next.push_back(partner);
        if (!has_all_labels(*node, op_.target_labels) || !satisfies(node->properties, target_tests_)) continue;
        Row row = input;
        row_bind(row, op_.target, *node);
        out.push_back(std::move(row));
      }
      frontier = std::move(next);
    }
    held_.release_all();
    return std::nullopt;
  }

  // The row an optional expansion keeps when nothing matched.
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
                                             const std::vector<core::NodeId>* keep = nullptr) {
    const std::vector<std::string>& all = types();
    uint8_t direction = op_.direction == plan::Direction::kOutgoing ? 0 : op_.direction == plan::Direction::kIncoming ? 1 : 2;
    if (!with_properties_) {
      // Partner ids alone: the relationship (never read) is bound without
      // properties.
      for (uint32_t t = 0; t < all.size(); ++t) {
        if (direction != 1) {
          if (auto failed = append_partners(node, t, storage::EdgeDirection::kOut, false, lists.hops, keep)) {
            return failed;
          }
        }
        if (direction != 0) {
          if (auto failed = append_partners(node, t, storage::EdgeDirection::kIn, direction == 2, lists.hops, keep)) {
            return failed;
          }
        }
      }
      lists.starts.push_back(lists.hops.size());
      return std::nullopt;
    }
    for (const std::string& type : all) {
      // Relationship values show no LSN, which spares reading large edge
      // tables whole.
      auto records = storage::expand_edges_lsn_omitted(w_.snapshot(), node, type, direction);
      if (!records.ok()) return from_storage(records.error());
      for (auto& record : records.value()) {
        if (keep != nullptr && !holds_id(*keep, partner_of(record, node))) continue;
        lists.records.push_back(std::move(record));
      }
    }
    lists.starts.push_back(lists.records.size());
    return std::nullopt;
  }

  // `node`'s partners of type types()[type] and one direction;
  // `skip_self` drops a self-loop (already listed outgoing).
  std::optional<ExecError> append_partners(const core::NodeId& node, uint32_t type, storage::EdgeDirection direction,
                                           bool skip_self, std::vector<Hop>& out,
                                           const std::vector<core::NodeId>* keep) {
    const std::string& name = types()[type];
    std::span<const core::NodeId> listed;
    std::vector<core::NodeId> read;
    if (const storage::CsrAdjacency* block = whole_block(name, direction)) {
      if (auto range = storage::csr_neighbors(*block, node)) listed = range->partners;
    } else {
      auto partners = w_.snapshot().sorted_partners(node, name, direction);
      if (!partners.ok()) return from_storage(partners.error());
      read = std::move(partners).value();
      listed = read;
    }
    if (keep != nullptr) {
      kept_.clear();
      intersect_ids(listed, *keep, kept_);
      listed = kept_;
    }
    const bool incoming = direction == storage::EdgeDirection::kIn;
    for (const core::NodeId& partner : listed) {
      if (skip_self && partner == node) continue;
      out.push_back(Hop{partner, type, incoming});
    }
    return std::nullopt;
  }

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
  std::vector<RelKey> apart_keys(const Row& row) const {
    std::vector<RelKey> keys;
    auto add = [&keys](const core::RuntimeValue& value) {
      if (const auto* rel = value.get_if<core::RelValue>()) keys.push_back(RelKey{rel->edge_type, rel->src, rel->dst});
    };
    for (const std::string& name : apart_names_) {
      auto it = row.find(name);
      if (it == row.end()) continue;
      const core::RuntimeList* elements = nullptr;
      if (const auto* path = it->second.get_if<core::Path>()) elements = &path->elements;
      if (const auto* list = it->second.get_if<core::RuntimeList>()) elements = list;
      if (elements == nullptr) {
        add(it->second);
        continue;
      }
      for (const core::RuntimeValue& element : *elements) add(element);
    }
    return keys;
  }

  // Whether relationship k is one of `apart`.
  bool is_apart(const LevelLists& lists, size_t k, const core::NodeId& current, const std::vector<RelKey>& apart) {
    for (const RelKey& key : apart) {
      if (with_properties_) {
        const storage::EdgeRecord& record = lists.records[k];
        if (key.src == record.src && key.dst == record.dst && key.type == record.edge_type) return true;
        continue;
      }
      const Hop& hop = lists.hops[k];
      const core::NodeId& src = hop.incoming ? hop.partner : current;
      const core::NodeId& dst = hop.incoming ? current : hop.partner;
      if (key.src == src && key.dst == dst && key.type == types()[hop.type]) return true;
    }
    return false;
  }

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
  std::optional<ExecError> prepare_blocks(size_t sources) {
    if (with_properties_) return std::nullopt;
    for (const std::string& type : types()) {
      for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
        if (direction == storage::EdgeDirection::kOut && op_.direction == plan::Direction::kIncoming) continue;
        if (direction == storage::EdgeDirection::kIn && op_.direction == plan::Direction::kOutgoing) continue;
        if (decided_block(type, direction) != nullptr) continue;
        auto block = storage::adjacency_for_many(w_.snapshot(), type, direction, sources + sources_before_);
        if (!block.ok()) return from_storage(block.error());
        if (block.value()) blocks_.emplace_back(std::pair(type, direction), std::move(*block.value()));
      }
    }
    return std::nullopt;
  }

  // Reads the level's partner nodes together, in id order: whole nodes, or
  // only whether storage holds them when the target is bound by id.
  std::optional<ExecError> fetch_level(const std::vector<core::NodeId>& partners) {
    std::optional<std::string_view> label;
    if (!op_.target_labels.empty() && limits_.max == 1) label = op_.target_labels.front();
    if (bound_by_id_) {
      std::vector<core::NodeId> ids = storage::sorted_unique_ids(partners);
      auto found = storage::partners_present(w_.snapshot(), ids, label);
      if (!found.ok()) return from_storage(found.error());
      present_ = core::IdIndex();
      present_.reserve(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        if (found.value()[i]) present_.insert(ids[i], 0);
      }
      return std::nullopt;
    }
    if (partner_names_) {
      return partner_values_.read(w_.snapshot(), label, partners, *partner_names_, partner_tests_.get(),
                                  &w_.typed_columns());
    }
    // Query results never show a node's LSN.
    auto fetched = storage::fetch_partner_nodes(w_.snapshot(), label, partners, nodes_, storage::NodeLsn::kOmitted);
    if (!fetched.ok()) return from_storage(fetched.error());
    values_.clear();
    values_.resize(nodes_.size());
    return std::nullopt;
  }

  // The partner node of the level just fetched (valid until the next
  // call), or null when storage does not hold it: a walk that only passes
  // through copies no node.
  const core::NodeValue* partner_node(const core::NodeId& id) const {
    if (bound_by_id_) {
      if (present_.find(id) == core::IdIndex::kMissing) return nullptr;
      bound_node_ = core::NodeValue();
      bound_node_.id = id;
      for (const std::string& label : op_.target_labels) bound_node_.labels.insert(label);
      return &bound_node_;
    }
    if (partner_names_) return partner_values_.find(id);
    std::optional<size_t> at = nodes_.position(id);
    if (!at || !nodes_.at(*at)) return nullptr;
    // A partner met by many relationships is converted once.
    std::optional<core::NodeValue>& value = values_[*at];
    if (!value) value = node_value(*nodes_.at(*at));
    return &*value;
  }

  // Whether `expr` reads no variable but `name`, and calls no function
  // (nor holds a pattern or subquery).
  static bool reads_only(const Expr& expr, const std::string& name) {
    switch (expr.kind()) {
      case ExprKind::kVariable:
        return expr.as<VariableExpr>()->name.text == name;
      case ExprKind::kFunctionCall:
      case ExprKind::kExistsPattern:
      case ExprKind::kExistsSubquery:
      case ExprKind::kPatternComprehension:
      case ExprKind::kStar:
        return false;
      default: {
        bool only = true;
        for_each_child(expr, [&](const Expr& child) { only = only && reads_only(child, name); });
        return only;
      }
    }
  }

  // ends_passing_: the partners of the level just fetched (`distinct`)
  // on which ends_test_ is not false or null. An evaluation that fails
  // passes: the Filter then reports it on the row.
  void test_level_ends(const std::vector<core::NodeId>& distinct) {
    ends_passing_ = core::IdIndex();
    ends_passing_.reserve(distinct.size());
    Row row;
    for (const core::NodeId& id : distinct) {
      const core::NodeValue* node = partner_node(id);
      if (node == nullptr) continue;
      row.insert_or_assign(op_.target, core::RuntimeValue(*node));
      auto value = evaluate(*ends_test_, row, w_.eval());
      const bool* passes = value.ok() ? value.value().get_if<bool>() : nullptr;
      if (!value.ok() || (passes != nullptr && *passes)) ends_passing_.insert(id, 0);
    }
  }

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
                                     bool& level_emitted) {
    // Fetch every neighbour list of the level first, then warm the node
    // caches with one batch lookup of the level's distinct partners.
    LevelLists lists;
    lists.starts.reserve(frontier.size() + 1);
    if (auto failed = prepare_blocks(frontier.size())) return failed;
    // The lists of a large frontier grow past the guard before the level
    // is measured below: charged as they grow, with the partner arrays
    // they are about to need.
    auto lists_bytes = [&] {
      return frontier_bytes + lists.hops.capacity() * sizeof(Hop) + lists.records.size() * 128 +
             lists.starts.capacity() * sizeof(size_t) + 2 * (lists.hops.size() + lists.records.size()) * sizeof(core::NodeId);
    };
    for (size_t i = 0; i < frontier.size(); ++i) {
      if (auto stop = deadline_error()) return std::move(*stop);
      const std::vector<core::NodeId>* keep = nullptr;
      if (closing_ != nullptr && !counting_) {
        const Row& entry_row = walked_row_ != nullptr ? *walked_row_ : frontier[i].row;
        EXPAND_ASSIGN_OR_RETURN(keep, closing_partners(entry_row));
      }
      if (auto failed = append_neighbours(frontier[i].current, lists, keep)) return failed;
      if ((i & 1023) == 1023) {
        if (auto refused = held_.set(lists_bytes() + estimate_rows_bytes(out))) return refused;
      }
    }
    // Every partner, repeats included: the fetch reads each once.
    std::vector<core::NodeId> partners;
    partners.reserve(lists.starts.back());
    for (size_t i = 0; i < frontier.size(); ++i) {
      for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
        partners.push_back(partner_at(lists, k, frontier[i].current));
      }
    }
    // What the level holds besides its output: the frontier it started
    // from, the neighbour lists, then the next frontier.
    if (frontier_bytes == 0) {
      const Entry& first = frontier.front();
      frontier_bytes = frontier.size() * (estimate_row_bytes(first.row) + 200 * first.path.size() +
                                          48 * first.walked.size());
    }
    const uint64_t list_bytes = frontier_bytes + lists.hops.capacity() * sizeof(Hop) +
                                lists.records.size() * 128 + lists.starts.capacity() * sizeof(size_t) +
                                2 * partners.size() * sizeof(core::NodeId);
    if (auto refused = held_.set(list_bytes + estimate_rows_bytes(out))) return refused;
    std::vector<core::NodeId> distinct = distinct_ascending(partners);
    partners = {};
    if (auto failed = fetch_level(distinct)) return failed;
    const bool tests_ends = ends_test_ != nullptr && depth >= std::max<uint32_t>(limits_.min, 1);
    if (tests_ends) test_level_ends(distinct);
    const bool keep_frontier = depth < limits_.max;
    // The next frontier's walks, and its array by capacity (half as much
    // again while it grows: the old array is freed only once moved).
    uint64_t next_bytes = 0;
    auto level_bytes = [&] {
      return list_bytes + next_bytes + (next.capacity() - next.size() + next.size() / 2) * sizeof(Entry) +
             estimate_rows_bytes(out);
    };
    for (size_t i = 0; i < frontier.size(); ++i) {
      const Entry& entry = frontier[i];
      if (auto stop = deadline_error()) return std::move(*stop);
      const Row& entry_row = walked_row_ != nullptr ? *walked_row_ : entry.row;
      const std::vector<RelKey> apart = apart_names_.empty() ? std::vector<RelKey>() : apart_keys(entry_row);
      for (size_t k = lists.starts[i]; k < lists.starts[i + 1]; ++k) {
        if (!apart.empty() && is_apart(lists, k, entry.current, apart)) continue;
        core::NodeId partner = partner_at(lists, k, entry.current);
        WalkKey key;
        if (tracks_walks_) {
          key = rel_key_at(lists, k, entry.current);
          if (std::find(entry.walked.begin(), entry.walked.end(), key) != entry.walked.end()) continue;
        }
        if (counting_) {
          // Counted rows need only whether the partner ends the walk.
          if (partner_ends_walk(partner)) ++counted_;
          continue;
        }
        const core::NodeValue* node = partner_node(partner);
        if (node == nullptr) continue;  // storage does not hold it: neither yielded nor walked through
        // The relationship's value is made only where it is bound or
        // tested: a walk that only counts or passes through needs its key.
        const bool rel_value_needed = op_.rel_variable || op_.path_variable || !rel_tests_.empty();
        std::optional<core::RelValue> rel;
        if (rel_value_needed) {
          storage::EdgeRecord record = take_record(lists, k, entry.current);
          core::RuntimeMap rel_properties = runtime_properties(record.properties);
          if (!satisfies(rel_properties, rel_tests_)) continue;
          rel = rel_value(std::move(record), std::move(rel_properties));
        }
        if (prunes_by_node() && !reaches_first(partner, depth)) continue;
        bool ends_walk = (!constraint || partner == *constraint) && has_all_labels(*node, op_.target_labels) &&
                         satisfies(node->properties, target_tests_) &&
                         (!tests_ends || ends_passing_.find(partner) != core::IdIndex::kMissing);
        bool emit = depth >= std::max<uint32_t>(limits_.min, 1) && ends_walk;
        if (!emit && !keep_frontier) continue;
        core::RuntimeList path;
        if (op_.path_variable) {
          path.reserve(entry.path.size() + 2);
          path.assign(entry.path.begin(), entry.path.end());
          path.push_back(*rel);
          path.push_back(constraint && partner == *constraint && bound_target != nullptr ? *bound_target
                                                                                        : core::RuntimeValue(*node));
        }
        // The row as this walk leaves it: made for a walk that ends here,
        // and carried by one that goes on only where no input row stands
        // for it (walked_row_).
        auto made_row = [&] {
          Row row = entry_row;
          if (op_.rel_variable) row_bind(row, *op_.rel_variable, *rel);
          if (!op_.target_bound) row_bind(row, op_.target, *node);
          return row;
        };
        if (emit) {
          Row emitted = made_row();
          if (op_.path_variable) row_bind(emitted, *op_.path_variable, core::Path{path});
          out.push_back(std::move(emitted));
          if (sink_ != nullptr && stream_rows_ == 0) {
            stream_rows_ = stream_batch_rows(out.back(), walked_row_ != nullptr ? kWalkStreamRows : kStreamRows);
          }
          if (sink_ != nullptr && out.size() >= stream_rows_) {
            if (auto failed = flush(out)) return failed;
            // The rows handed on are the sink's to hold.
            if (auto refused = held_.set(level_bytes())) return refused;
          } else if ((out.size() & 1023) == 0) {
            if (auto refused = held_.set(level_bytes())) return refused;
          }
          level_emitted = true;
          if (op_.shortest == plan::ShortestMode::kShortest) return std::nullopt;
        }
        if (keep_frontier) {
          std::vector<WalkKey> walked;
          if (tracks_walks_) {
            // Sized to the walk: a copy grown by one would double.
            walked.reserve(entry.walked.size() + 1);
            walked.assign(entry.walked.begin(), entry.walked.end());
            walked.push_back(std::move(key));
          }
          // The path's bytes grow by its last two values.
          const uint64_t path_bytes =
              path.empty() ? 0
                           : entry.path_bytes + estimate_value_bytes(path[path.size() - 2]) +
                                 estimate_value_bytes(path.back());
          next.push_back(Entry{std::move(path), partner, walked_row_ != nullptr ? Row() : made_row(),
                               std::move(walked), path_bytes});
          next_bytes += walk_bytes(next.back());
          if ((next.size() & 1023) == 0) {
            if (auto refused = held_.set(level_bytes())) return refused;
          }
        }
      }
    }
    if (auto failed = flush(out)) return failed;
    if (auto refused = held_.set(level_bytes())) return refused;
    next_bytes_ = next_bytes;
    return std::nullopt;
  }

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
  core::Result<const std::vector<core::NodeId>*, ExecError> closing_partners(const Row& row) {
    auto it = row.find(closing_->target);
    if (it == row.end()) return static_cast<const std::vector<core::NodeId>*>(nullptr);
    if (it->second.is_null()) {
      closing_node_.reset();
      closing_list_.clear();
      return &closing_list_;
    }
    const auto* node = it->second.get_if<core::NodeValue>();
    if (node == nullptr) return static_cast<const std::vector<core::NodeId>*>(nullptr);
    if (closing_node_ != node->id) {
      const std::vector<std::string>& all = closing_->types ? *closing_->types : w_.all_edge_types();
      auto listed = closing_list_of(w_.bound_links(), node->id, all, closing_->direction);
      if (!listed.ok()) return core::Err(std::move(listed).error());
      closing_list_ = std::move(listed).value();
      closing_node_ = node->id;
    }
    return &closing_list_;
  }
};

}  // namespace

RowsResult expand(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  // Under a budget rows are expanded one at a time, so as to stop early.
  if (!budget && expansion.takes_rows_together()) return expansion.run_rows(std::move(input));
  Rows out;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    if (exceeds_row_cap(out.size())) return core::Err(ExecError::row_cap(*current_row_cap()));
    if (budget && out.size() >= *budget) break;
    if (auto failed = expansion.run_row(row, out)) return core::Err(std::move(*failed));
  }
  return out;
}

RowsResult expand_closing(Walker& w, const plan::Expand& op, Rows input, const plan::Expand& above) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  if (!closing_cycles_on() || !expansion.takes_rows_together()) return expand(w, op, std::move(input), std::nullopt);
  expansion.close_at(above);
  return expansion.run_rows(std::move(input));
}

std::optional<core::Result<ExpansionPartners, ExecError>> expansion_partners(Walker& w, const plan::Expand& op,
                                                                             std::span<const core::NodeId> sources) {
  auto limits = resolve_range(op.range, w.params());
  if (!limits.ok()) return std::nullopt;  // expand reports it
  Expansion expansion(w, op, limits.value());
  if (!expansion.takes_rows_together()) return std::nullopt;
  expansion.count_only();
  ExpansionPartners out;
  if (auto failed = expansion.partners_of(sources, out)) return core::Result<ExpansionPartners, ExecError>(core::Err(std::move(*failed)));
  return core::Result<ExpansionPartners, ExecError>(std::move(out));
}

core::Result<std::vector<bool>, ExecError> partners_ending_rows(Walker& w, const plan::Expand& op,
                                                               const std::vector<core::NodeId>& ascending) {
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  expansion.count_only();
  return expansion.partners_ending_rows(ascending);
}

bool expand_streams(Walker& w, const plan::Expand& op) {
  auto limits = resolve_range(op.range, w.params());
  return limits.ok() && Expansion(w, op, limits.value()).takes_rows_together();
}

std::optional<ExecError> expand_streamed(Walker& w, const plan::Expand& op, Rows input, const RowSink& sink,
                                         const std::vector<std::string>* apart) {
  core::profile::ProfileSpan span("walker::execute_expand");
  auto limits = resolve_range(op.range, w.params());
  if (!limits.ok()) return std::move(limits).error();
  Expansion expansion(w, op, limits.value());
  if (apart != nullptr) expansion.keep_apart(*apart);
  expansion.stream_to(&sink);
  auto rows = expansion.run_rows(std::move(input));
  if (!rows.ok()) return std::move(rows).error();
  return std::nullopt;
}

struct ExpandStream::State {
  Expansion expansion;
  bool together;
  bool shortest;
  Walker* w = nullptr;
  const plan::Expand* op = nullptr;
};

core::Result<std::unique_ptr<ExpandStream>, ExecError> ExpandStream::open(Walker& w, const plan::Expand& op,
                                                                          const std::vector<std::string>* apart,
                                                                          const Expr* filter_above,
                                                                          const plan::Expand* expand_above) {
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  std::unique_ptr<ExpandStream> stream(new ExpandStream());
  stream->state_ = std::make_unique<State>(State{Expansion(w, op, limits), false, false, &w, &op});
  State& state = *stream->state_;
  state.together = state.expansion.takes_rows_together();
  state.shortest = op.shortest != plan::ShortestMode::kNone;
  if (apart != nullptr) state.expansion.keep_apart(*apart);
  if (filter_above != nullptr && state.together) state.expansion.test_partners(*filter_above);
  if (filter_above != nullptr && !state.together) state.expansion.test_ends(*filter_above);
  if (expand_above != nullptr && closing_cycles_on()) state.expansion.close_at(*expand_above);
  return stream;
}

ExpandStream::ExpandStream() = default;
void ExpandStream::keep_distinct_ends() { state_->expansion.keep_distinct_ends(); }
bool ExpandStream::tests_partners() const { return state_->together && state_->expansion.tests_partners(); }
ExpandStream::~ExpandStream() = default;

std::optional<ExecError> ExpandStream::push(Rows input, const RowSink& sink) {
  if (auto searched = shortest_paths_to(*state_->w, *state_->op, input, sink)) return std::move(*searched);
  core::profile::ProfileSpan span("walker::execute_expand");
  Expansion& expansion = state_->expansion;
  const size_t sources = input.size();
  if (state_->together) {
    expansion.stream_to(&sink);
    auto rows = expansion.run_rows(std::move(input));
    expansion.sources_before_ += sources;
    expansion.stream_to(nullptr);
    if (!rows.ok()) return std::move(rows).error();
    return std::nullopt;
  }
  // Row by row, as expand() goes; a shortest search trims what one row
  // made, so its rows are handed on only once the row is done.
  if (!state_->shortest) expansion.stream_to(&sink);
  Rows out;
  std::optional<ExecError> failed;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) {
      failed = std::move(*stop);
      break;
    }
    if ((failed = expansion.run_row(row, out))) break;
    if (!out.empty() && out.size() >= stream_batch_rows(out.front(), kStreamRows)) {
      if ((failed = state_->shortest ? sink(out) : expansion.flush(out))) break;
      out.clear();
    }
  }
  if (!failed && !out.empty()) failed = state_->shortest ? sink(out) : expansion.flush(out);
  expansion.stream_to(nullptr);
  expansion.sources_before_ += sources;
  return failed;
}

namespace {

// Counts the rows `expansion` gives over the nodes of a bare scan without
// making them: no row or property of a scanned node is made, its id is all
// the count reads. When the adjacency blocks decide every node's
// relationships, nodes without any count nothing, and the blocks' keys
// stand for the scan (unless a row cap must see the scanned nodes).
std::optional<ExecError> count_over_scan(Walker& w, const plan::NodeScan& scan, Expansion& expansion) {
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  std::optional<uint64_t> scanned_nodes = storage::label_node_estimate(w.snapshot(), label);
  if (scanned_nodes && !current_row_cap()) {
    auto keys = expansion.keys_with_relationships(label, *scanned_nodes);
    if (!keys.ok()) return std::move(keys).error();
    if (keys.value()) return expansion.count_from(*keys.value());
  }
  auto scanned = w.snapshot().scan_label_rows(label);
  if (!scanned.ok()) return from_storage(scanned.error());
  const storage::NodeScanRows& rows = scanned.value();
  if (exceeds_row_cap(rows.nodes.size())) return ExecError::row_cap(*current_row_cap());
  std::vector<core::NodeId> sources;
  sources.reserve(rows.nodes.size());
  for (const storage::NodeScanRows::Ref& ref : rows.nodes) {
    sources.push_back(ref.record != nullptr ? ref.record->id : ref.columns->ids[ref.row]);
  }
  return expansion.count_from(sources);
}

// Counts a single-type step over a labelled scan under Filters (or with
// predicates of its own) that test only its nodes' plain properties: the
// tests run on the scan's columns, no row is made, and the passing
// sources' degrees are summed when the edge table decides them
// (step_degrees.h): by the selection of rows where the one node table's
// rows decide, else by the passing ids, the scan and the check of the
// step's partners then running at once. Else `expansion` counts the
// passing ids' rows. None for another shape, or when a row cap must see
// the scanned rows.
std::optional<core::Result<uint64_t, ExecError>> count_over_tested_scan(Walker& w, const plan::Expand& op,
                                                                        Expansion& expansion) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (current_row_cap()) return std::nullopt;
  std::vector<const plan::Filter*> filters;
  const auto* scan = under_filters(*op.input, filters).as<plan::NodeScan>();
  if (scan == nullptr || !scan->label || scan->variable != op.source) return std::nullopt;
  if (filters.empty() && scan->predicates.empty()) return std::nullopt;
  std::optional<std::vector<storage::ColumnTest>> tests = column_tests(w, *scan, filters);
  if (!tests) return std::nullopt;
  if (auto stop = deadline_error()) return Counted(core::Err(std::move(*stop)));
  const bool one_type = op.types && op.types->size() == 1 && op.direction != plan::Direction::kBoth &&
                        special_path_on("step_degrees");
  if (one_type) {
    auto counted = tested_rows_step_count(w.snapshot(), *scan->label, *tests, op.types->front(), op.direction,
                                          op.target_labels);
    if (counted) {
      if (counted->ok()) {
        core::profile::record("walker::expand_count.column_tests", 0);
        core::profile::record("walker::expand_count.degrees", 0);
      }
      return counted;
    }
  }
  std::optional<storage::StorageResult<storage::ProjectedNodes>> scanned;
  std::optional<core::Result<std::optional<storage::PackedNodeDegrees>, ExecError>> degrees;
  storage::spread_reads(w.snapshot(), one_type ? 2 : 1, [&](size_t task) {
    if (task == 0) {
      scanned = storage::scan_label_projected(w.snapshot(), *scan->label, {}, nullptr, *tests);
    } else {
      degrees = step_degrees(w.snapshot(), op.types->front(), op.direction, op.target_labels);
    }
  });
  if (!scanned->ok()) return Counted(core::Err(from_storage(scanned->error())));
  const std::vector<core::NodeId>& sources = scanned->value().ids;
  core::profile::record("walker::expand_count.column_tests", 0);
  if (degrees) {
    if (!degrees->ok()) return Counted(core::Err(std::move(*degrees).error()));
    if (degrees->value()) {
      core::profile::record("walker::expand_count.degrees", 0);
      return Counted(degree_sum(w.snapshot(), *degrees->value(), sources));
    }
  }
  if (auto failed = expansion.count_from(sources)) return Counted(core::Err(std::move(*failed)));
  return Counted(expansion.counted());
}

// Counts a single-type step from the sources of given rows (a seek's few)
// by their degrees with the memtable weighed in
// (storage/read/seeded_step_count.h), so that a hub's thousands of
// partners are neither listed nor tested. None for another shape, a
// source that is no node (the expansion reports it), or when a row cap
// must see the rows.
std::optional<core::Result<uint64_t, ExecError>> count_from_seeded_degrees(Walker& w, const plan::Expand& op,
                                                                           const Rows& input) {
  using Counted = core::Result<uint64_t, ExecError>;
  if (current_row_cap() || !special_path_on("step_degrees")) return std::nullopt;
  if (!op.types || op.types->size() != 1 || op.direction == plan::Direction::kBoth || op.target_labels.size() > 1) {
    return std::nullopt;
  }
  std::vector<core::NodeId> sources;
  sources.reserve(input.size());
  for (const Row& row : input) {
    auto it = row.find(op.source);
    if (it == row.end()) return std::nullopt;
    if (it->second.is_null()) continue;  // matches nothing
    const auto* node = it->second.get_if<core::NodeValue>();
    if (node == nullptr) return std::nullopt;
    sources.push_back(node->id);
  }
  std::optional<std::string_view> label;
  if (!op.target_labels.empty()) label = op.target_labels.front();
  auto counted = storage::seeded_step_count(
      w.snapshot(), sources, op.types->front(),
      op.direction == plan::Direction::kOutgoing ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn, label);
  if (!counted.ok()) return Counted(core::Err(from_storage(counted.error())));
  if (!counted.value()) return std::nullopt;
  core::profile::record("walker::expand_count.seeded_degrees", 0);
  return Counted(*counted.value());
}

}  // namespace

std::optional<std::vector<std::string>> kept_apart_from(const plan::Filter& filter, const plan::Expand& op) {
  const auto* call = filter.predicate.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->name.front().text != "__distinct_relationships" ||
      call->args.size() < 2 || !op.rel_variable || op.range) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Expr& arg : call->args) {
    const auto* variable = arg.as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    names.push_back(variable->name.text);
  }
  if (names.front() != *op.rel_variable) return std::nullopt;
  names.erase(names.begin());
  for (const std::string& name : names) {
    if (name == op.source || name == op.target || name == *op.rel_variable) return std::nullopt;
  }
  return names;
}

std::optional<RowsResult> expand_count(Walker& w, const plan::Aggregate& op, const Row* outer) {
  if (!special_path_on("expand_count")) return std::nullopt;
  if (!op.keys.empty() || op.aggregates.size() != 1) return std::nullopt;
  const plan::AggregateEntry& entry = op.aggregates.front();
  if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
  // The uniqueness Filter of the expansion's step is the expansion's own
  // test here.
  const plan::LogicalPlan* below = op.input.get();
  std::optional<std::vector<std::string>> apart;
  if (const auto* filter_op = below->as<plan::Filter>()) {
    const auto* under = filter_op->input->as<plan::Expand>();
    if (under == nullptr) return std::nullopt;
    apart = kept_apart_from(*filter_op, *under);
    if (!apart) return std::nullopt;
    below = filter_op->input.get();
  }
  const auto* expand_op = below->as<plan::Expand>();
  if (expand_op == nullptr) return std::nullopt;
  // Every row binds the source, the relationship and the target, never to
  // null.
  if (entry.argument) {
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    const std::string& name = variable->name.text;
    if (name != expand_op->source && name != expand_op->target && name != expand_op->rel_variable) {
      return std::nullopt;
    }
  }
  auto limits = resolve_range(expand_op->range, w.params());
  if (!limits.ok()) return std::nullopt;  // expand reports it
  Expansion expansion(w, *expand_op, limits.value());
  if (!expansion.takes_rows_together()) return std::nullopt;
  core::profile::ProfileSpan span("walker::expand_count");
  expansion.count_only();
  if (apart) expansion.keep_apart(std::move(*apart));
  std::optional<uint64_t> counted;  // when found without the expansion
  const auto* scan = expand_op->input->as<plan::NodeScan>();
  if (!apart && scan != nullptr && scan->predicates.empty() && scan->variable == expand_op->source) {
    if (auto failed = count_over_scan(w, *scan, expansion)) return RowsResult(core::Err(std::move(*failed)));
  } else if (auto tested = apart ? std::nullopt : count_over_tested_scan(w, *expand_op, expansion)) {
    if (!tested->ok()) return RowsResult(core::Err(std::move(*tested).error()));
    counted = tested->value();
  } else {
    auto input = w.run(*expand_op->input, outer);
    if (!input.ok()) return RowsResult(core::Err(std::move(input).error()));
    if (auto seeded = apart ? std::nullopt : count_from_seeded_degrees(w, *expand_op, input.value())) {
      if (!seeded->ok()) return RowsResult(core::Err(std::move(*seeded).error()));
      counted = seeded->value();
    } else {
      auto rows = expansion.run_rows(std::move(input).value());
      if (!rows.ok()) return rows;
    }
  }
  Rows out(1);
  row_bind(out[0], entry.alias,
           core::RuntimeValue(static_cast<int64_t>(counted ? *counted : expansion.counted())));
  return RowsResult(std::move(out));
}

}  // namespace velkor::query::walker
