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
#include <algorithm>
#include <unordered_set>

#include "core/profile.h"
#include "core/value_debug.h"
#include "query/exec/limits.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"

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

struct Entry {
  core::RuntimeList path;  // kept only with a path variable
  core::NodeId current;
  Row row;
  std::vector<RelKey> walked;  // the walk's relationships (ranges only)
};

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

class Expansion {
 public:
  Expansion(Walker& w, const plan::Expand& op, Resolved limits)
      : w_(w), op_(op), limits_(limits), tracks_walks_(op.range.has_value()) {
    with_properties_ = !op.rel_properties.empty() ||
                       (op.rel_variable && w.used_variables().contains(*op.rel_variable)) ||
                       (op.path_variable && w.used_variables().contains(*op.path_variable));
    // A single-hop target that the plan reads at most as present (count(v),
    // or nothing) is bound by its id once storage is known to hold it.
    const plan::NameSet* value_used = w.value_used_variables();
    bound_by_id_ = value_used != nullptr && !value_used->contains(op.target) && !op.target_bound &&
                   !op.path_variable && op.target_properties.empty() && op.target_labels.size() <= 1 &&
                   limits.min == 1 && limits.max == 1;
  }

  bool bound_by_id() const { return bound_by_id_; }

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
    }
    EXPAND_ASSIGN_OR_RETURN(rel_tests_, evaluate_tests(w_, op_.rel_properties, input));
    EXPAND_ASSIGN_OR_RETURN(target_tests_, evaluate_tests(w_, op_.target_properties, input));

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
      std::vector<Entry> frontier;
      frontier.push_back(
          Entry{op_.path_variable ? core::RuntimeList{*source} : core::RuntimeList{}, source->id, input, {}});
      for (uint32_t depth = 1; depth <= limits_.max && !frontier.empty(); ++depth) {
        std::vector<Entry> next;
        bool level_emitted = false;
        if (auto failed = run_level(frontier, depth, constraint, bound_target, next, out, level_emitted)) return failed;
        emitted = emitted || level_emitted;
        if (shortest && level_emitted) break;
        frontier = std::move(next);
      }
    }
    if (op_.shortest == plan::ShortestMode::kShortest && out.size() > first_out + 1) out.resize(first_out + 1);
    if (!emitted && op_.optional) out.push_back(null_row(input));
    return std::nullopt;
  }

 private:
  // The row an optional expansion keeps when nothing matched.
  Row null_row(const Row& input) const {
    Row row = input;
    if (op_.rel_variable) row_bind(row, *op_.rel_variable, core::RuntimeValue());
    if (!op_.target_bound) row_bind(row, op_.target, core::RuntimeValue());
    if (op_.path_variable) row_bind(row, *op_.path_variable, core::RuntimeValue());
    return row;
  }

  core::Result<std::vector<storage::EdgeRecord>, ExecError> neighbours(const core::NodeId& node) {
    const std::vector<std::string>& types = op_.types ? *op_.types : w_.all_edge_types();
    uint8_t direction = op_.direction == plan::Direction::kOutgoing ? 0 : op_.direction == plan::Direction::kIncoming ? 1 : 2;
    std::vector<storage::EdgeRecord> all;
    if (!with_properties_) {
      // Partner ids alone: no edge record is materialised from storage, and
      // the relationship (never read) is bound without properties.
      for (const std::string& type : types) {
        if (direction != 1) {
          if (auto failed = append_partners(node, type, storage::EdgeDirection::kOut, false, all)) {
            return core::Err(std::move(*failed));
          }
        }
        if (direction != 0) {
          if (auto failed = append_partners(node, type, storage::EdgeDirection::kIn, direction == 2, all)) {
            return core::Err(std::move(*failed));
          }
        }
      }
      return all;
    }
    for (const std::string& type : types) {
      auto records = w_.snapshot().expand_neighbors(node, type, direction, with_properties_);
      if (!records.ok()) return core::Err(from_storage(records.error()));
      for (auto& record : records.value()) all.push_back(std::move(record));
    }
    return all;
  }

  // `node`'s partners of one type and direction as records without
  // properties; `skip_self` drops a self-loop (already listed outgoing).
  std::optional<ExecError> append_partners(const core::NodeId& node, const std::string& type,
                                                storage::EdgeDirection direction, bool skip_self,
                                                std::vector<storage::EdgeRecord>& out) {
    auto partners = w_.snapshot().sorted_partners(node, type, direction);
    if (!partners.ok()) return from_storage(partners.error());
    for (const core::NodeId& partner : partners.value()) {
      if (skip_self && partner == node) continue;
      if (direction == storage::EdgeDirection::kOut) out.push_back(storage::EdgeRecord{type, node, partner, 0, {}});
      else out.push_back(storage::EdgeRecord{type, partner, node, 0, {}});
    }
    return std::nullopt;
  }

  // Reads the level's partner nodes together, in id order: whole nodes, or
  // only whether storage holds them when the target is bound by id.
  std::optional<ExecError> fetch_level(const std::vector<core::NodeId>& partners) {
    std::optional<std::string_view> label;
    if (!op_.target_labels.empty() && limits_.max == 1) label = op_.target_labels.front();
    if (bound_by_id_) {
      present_ = storage::sorted_unique_ids(partners);
      auto found = storage::partners_present(w_.snapshot(), present_, label);
      if (!found.ok()) return from_storage(found.error());
      size_t kept = 0;
      for (size_t i = 0; i < present_.size(); ++i) {
        if (found.value()[i]) present_[kept++] = present_[i];
      }
      present_.resize(kept);
      return std::nullopt;
    }
    // Query results never show a node's LSN.
    auto fetched = storage::fetch_partner_nodes(w_.snapshot(), label, partners, nodes_, storage::NodeLsn::kOmitted);
    if (!fetched.ok()) return from_storage(fetched.error());
    return std::nullopt;
  }

  // The partner node of the level just fetched, or nothing when storage
  // does not hold it.
  std::optional<core::NodeValue> partner_node(const core::NodeId& id) const {
    if (bound_by_id_) {
      if (!std::binary_search(present_.begin(), present_.end(), id)) return std::nullopt;
      core::NodeValue node;
      node.id = id;
      for (const std::string& label : op_.target_labels) node.labels.insert(label);
      return node;
    }
    const std::optional<storage::NodeRecord>* found = nodes_.find(id);
    if (found == nullptr || !found->has_value()) return std::nullopt;
    return node_value(**found);
  }

  std::optional<ExecError> run_level(const std::vector<Entry>& frontier, uint32_t depth,
                                          const std::optional<core::NodeId>& constraint,
                                          const core::RuntimeValue* bound_target, std::vector<Entry>& next,
                                          Rows& out, bool& level_emitted) {
    // Fetch every neighbour list of the level first, then warm the node
    // caches with one batch lookup of the level's distinct partners.
    std::vector<std::vector<storage::EdgeRecord>> lists;
    lists.reserve(frontier.size());
    std::vector<core::NodeId> partners;
    std::unordered_set<core::NodeId> seen;
    for (const Entry& entry : frontier) {
      if (auto stop = deadline_error()) return std::move(*stop);
      EXPAND_ASSIGN_OR_RETURN(std::vector<storage::EdgeRecord> records, neighbours(entry.current));
      for (const auto& record : records) {
        const core::NodeId& partner = partner_of(record, entry.current);
        if (seen.insert(partner).second) partners.push_back(partner);
      }
      lists.push_back(std::move(records));
    }
    // What the level holds besides its output: the frontier it started
    // from, the neighbour lists, then the next frontier.
    const Entry& first = frontier.front();
    const uint64_t held = frontier.size() * (estimate_row_bytes(first.row) + 200 * first.path.size() +
                                             48 * first.walked.size());
    uint64_t list_bytes = held;
    for (const auto& records : lists) list_bytes += records.size() * 128;
    if (auto refused = memory_error(list_bytes + estimate_rows_bytes(out), "Expand")) return refused;
    if (auto failed = fetch_level(partners)) return failed;
    const bool keep_frontier = depth < limits_.max;
    uint64_t frontier_bytes = held;
    for (size_t i = 0; i < frontier.size(); ++i) {
      const Entry& entry = frontier[i];
      if (auto stop = deadline_error()) return std::move(*stop);
      for (storage::EdgeRecord& record : lists[i]) {
        core::NodeId partner = partner_of(record, entry.current);
        RelKey key;
        if (tracks_walks_) {
          key = RelKey{record.edge_type, record.src, record.dst};
          if (std::find(entry.walked.begin(), entry.walked.end(), key) != entry.walked.end()) continue;
        }
        std::optional<core::NodeValue> node = partner_node(partner);
        if (!node) continue;  // storage does not hold it: neither yielded nor walked through
        core::RuntimeMap rel_properties = runtime_properties(record.properties);
        if (!satisfies(rel_properties, rel_tests_)) continue;
        core::RelValue rel = rel_value(std::move(record), std::move(rel_properties));
        bool ends_walk = (!constraint || partner == *constraint) && has_all_labels(*node, op_.target_labels) &&
                         satisfies(node->properties, target_tests_);
        bool emit = depth >= std::max<uint32_t>(limits_.min, 1) && ends_walk;
        if (!emit && !keep_frontier) continue;
        Row row = entry.row;
        if (op_.rel_variable) row_bind(row, *op_.rel_variable, rel);
        core::RuntimeList path;
        if (op_.path_variable) {
          path = entry.path;
          path.push_back(rel);
          path.push_back(constraint && partner == *constraint && bound_target != nullptr ? *bound_target
                                                                                        : core::RuntimeValue(*node));
        }
        if (!op_.target_bound) row_bind(row, op_.target, std::move(*node));
        if (emit) {
          Row emitted = keep_frontier ? row : std::move(row);
          if (op_.path_variable) row_bind(emitted, *op_.path_variable, core::Path{path});
          out.push_back(std::move(emitted));
          level_emitted = true;
          if (op_.shortest == plan::ShortestMode::kShortest) return std::nullopt;
        }
        if (keep_frontier) {
          std::vector<RelKey> walked;
          if (tracks_walks_) {
            walked = entry.walked;
            walked.push_back(std::move(key));
          }
          next.push_back(Entry{std::move(path), partner, std::move(row), std::move(walked)});
          frontier_bytes += estimate_row_bytes(next.back().row) + 200 * next.back().path.size() +
                            48 * next.back().walked.size();
          if ((next.size() & 1023) == 0) {
            if (auto refused = memory_error(frontier_bytes + estimate_rows_bytes(out), "Expand")) {
              return std::move(*refused);
            }
          }
        }
      }
    }
    if (auto refused = memory_error(frontier_bytes + estimate_rows_bytes(out), "Expand")) {
      return std::move(*refused);
    }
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
  storage::PartnerNodes nodes_;          // the level's partner nodes
  std::vector<core::NodeId> present_;    // the level's held partners, ascending (bound by id)
  PropertyTests rel_tests_;
  PropertyTests target_tests_;
};

}  // namespace

RowsResult expand(Walker& w, const plan::Expand& op, Rows input, std::optional<uint64_t> budget) {
  core::profile::ProfileSpan span("walker::execute_expand");
  VELKOR_ASSIGN_OR_RETURN(Resolved limits, resolve_range(op.range, w.params()));
  Expansion expansion(w, op, limits);
  Rows out;
  for (const Row& row : input) {
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
    if (exceeds_row_cap(out.size())) return core::Err(ExecError::row_cap(*current_row_cap()));
    if (budget && out.size() >= *budget) break;
    if (auto failed = expansion.run_row(row, out)) return core::Err(std::move(*failed));
  }
  return out;
}

}  // namespace velkor::query::walker
