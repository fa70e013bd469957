// The closing count. Per row of `below` with source s (of `lower`) and
// closing target a:
//   - the candidates d are the partners of s over `lower` that are also
//     nodes from which `closing` reaches a: the shorter list walked, each
//     id looked up in the longer (hubs cost their lookups, not their lists);
//   - a candidate adds |rels(s, d)| * |rels(d, a)|, which is 1 * 1 where
//     each step has one type and one direction (an edge is its type and
//     ends, so one per partner);
//   - only a few candidates can meet a relationship the uniqueness Filters
//     keep apart: a relationship equals a bound one only when its ends are
//     that one's ends, and `lower`'s equals `closing`'s only when s = a. So
//     the ends of the bound relationships, s and a themselves (where loops
//     and undirected steps meet), and every candidate when s = a, have
//     their pairs of relationships listed and tested one by one.
// Whether a candidate ends a row of `lower` (storage holds it, with the
// target's labels) is asked in batches for the ids not yet known.
#include "query/exec/factor/closing_count.h"

#include <algorithm>

#include "core/profile.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/limits.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/label_projected_scan.h"
#include "query/exec/factor/factor_ops.h"
#include "query/exec/walker/expand_into.h"

namespace velkor::query::walker {
namespace {

// The names of the relationships the Filters in `filters` keep `step`'s
// apart from; none when one of them is another Filter.
std::optional<std::vector<std::string>> apart_names(const std::vector<const plan::Filter*>& filters,
                                                    const plan::Expand& step) {
  // An empty list and nullopt mean different things: with no names the count may go on
  // unrestricted, while nullopt says a Filter tests something the count cannot honour, so callers
  // give up.
  std::vector<std::string> apart;
  for (const plan::Filter* f : filters) {
    std::optional<std::vector<std::string>> names = kept_apart_from(*f, step);
    if (!names) return std::nullopt;
    apart.insert(apart.end(), names->begin(), names->end());
  }
  return apart;
}

// Each feature excluded here would add, drop or test rows in ways the products of relationship
// counts do not follow. Target labels are left out on purpose, because ends_rows checks them.
bool plain_step(const plan::Expand& op) {
  return !op.optional && !op.range && op.shortest == plan::ShortestMode::kNone && !op.path_variable &&
         op.rel_properties.empty() && op.target_properties.empty();
}

// When this holds, a partner stands for exactly one relationship and no lookup is needed to count
// it. The types come as an argument because a step that names none is given all edge types by the
// constructor.
bool one_way(const plan::Expand& op, const std::vector<std::string>& types) {
  return types.size() == 1 && op.direction != plan::Direction::kBoth;
}

// Collects pointers, not copies, so the values must outlive `out`. Lists are searched at any
// depth; null and other kinds add nothing.
void add_rel_values(const core::RuntimeValue* value, std::vector<const core::RelValue*>& out) {
  if (value == nullptr) return;
  if (const auto* rel = value->get_if<core::RelValue>()) {
    out.push_back(rel);
  } else if (const auto* list = value->get_if<core::RuntimeList>()) {
    for (const core::RuntimeValue& item : *list) add_rel_values(&item, out);
  }
}

// Unbound names and values that are not nodes both give nullptr, which callers take as a row
// without matches.
const core::NodeId* node_id_of(const core::RuntimeValue* value) {
  if (value == nullptr) return nullptr;
  const auto* node = value->get_if<core::NodeValue>();
  return node == nullptr ? nullptr : &node->id;
}

}  // namespace

// Recognizes, from the top down, a count, Filters, the closing Expand, Filters and the lower
// Expand. Anything else gives nullopt. The result points into the plan under `op`, so that plan
// must outlive it.
std::optional<ClosingCount> closing_count_of(const plan::Aggregate& op) {
  // Without keys there is one group, and a count with neither argument nor DISTINCT needs only the
  // number of rows, so no row has to be built.
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.argument || entry.distinct) return std::nullopt;
  }
  ClosingCount out;
  std::vector<const plan::Filter*> filters;
  out.closing = under_filters(*op.input, filters).as<plan::Expand>();
  // The closing step must end at a node that is already bound, since its target is read from the
  // rows of `below`.
  if (out.closing == nullptr || !plain_step(*out.closing) || !plan::expands_into(*out.closing)) return std::nullopt;
  std::optional<std::vector<std::string>> closing_apart = apart_names(filters, *out.closing);
  if (!closing_apart) return std::nullopt;
  // Emptied so that the Filters above the closing step are not tested again as if they belonged to
  // `lower`.
  filters.clear();
  out.lower = under_filters(*out.closing->input, filters).as<plan::Expand>();
  if (out.lower == nullptr || !plain_step(*out.lower) || !closes_cycle(*out.lower, *out.closing)) return std::nullopt;
  std::optional<std::vector<std::string>> lower_apart = apart_names(filters, *out.lower);
  if (!lower_apart) return std::nullopt;
  out.closing_apart = std::move(*closing_apart);
  out.lower_apart = std::move(*lower_apart);
  out.below = out.lower->input.get();
  // The lower step's relationship is never bound in the rows of `below`, so looking up its name
  // there would find nothing. The name is taken out and becomes a flag that exact_pairs tests for
  // each pair.
  if (out.lower->rel_variable) {
    auto& names = out.closing_apart;
    const auto it = std::remove(names.begin(), names.end(), *out.lower->rel_variable);
    out.closing_apart_from_lower = it != names.end();
    names.erase(it, names.end());
  }
  return out;
}

// One row of `below`, reduced to what add_leaf needs. The lists borrow from the table's values or
// from add_expanded's step_rel and are valid only as long as those are.
struct ClosingCounter::Leaf {
  core::NodeId s;
  core::NodeId a;
  std::vector<const core::RelValue*> lower_bound;    // relationships `lower`'s must differ from
  std::vector<const core::RelValue*> closing_bound;  // and `closing`'s
};

ClosingCounter::ClosingCounter(Walker& w, const ClosingCount& plan)
    : w_(w),
      plan_(plan),
      lower_types_(plan.lower->types ? *plan.lower->types : w.all_edge_types()),
      closing_types_(plan.closing->types ? *plan.closing->types : w.all_edge_types()),
      lower_partners_(w.snapshot()) {
  // Decided on the resolved types, so a step that names none still counts as single when only one
  // edge type exists.
  lower_single_ = one_way(*plan.lower, lower_types_);
  closing_single_ = one_way(*plan.closing, closing_types_);
}

// Adds the matches of each row in the table to total_. After an error total_ holds a partial sum
// and must not be used.
std::optional<ExecError> ClosingCounter::add(const FactorizedTable& table) {
  core::profile::ProfileSpan span("walker::closing_count");
  Leaf leaf;
  for (size_t i = 0; i < table.leaves.size(); ++i) {
    // Looks at the deadline on the first leaf and then once every 1024.
    if ((i & 1023) == 0) {
      if (auto stop = deadline_error()) return stop;
    }
    const uint32_t at = table.leaves[i];
    const core::NodeId* s = node_id_of(FactorizedTable::find_binding(table.nodes, at, plan_.lower->source));
    const core::NodeId* a = node_id_of(FactorizedTable::find_binding(table.nodes, at, plan_.closing->target));
    if (s == nullptr || a == nullptr) continue;  // a null end makes no row
    leaf.s = *s;
    leaf.a = *a;
    leaf.lower_bound.clear();
    leaf.closing_bound.clear();
    for (const std::string& name : plan_.lower_apart) {
      add_rel_values(FactorizedTable::find_binding(table.nodes, at, name), leaf.lower_bound);
    }
    for (const std::string& name : plan_.closing_apart) {
      add_rel_values(FactorizedTable::find_binding(table.nodes, at, name), leaf.closing_bound);
    }
    auto added = add_leaf(leaf);
    if (!added.ok()) return std::move(added).error();
    total_ += added.value();
  }
  return std::nullopt;
}

// Returns how many rows the two steps would give for one row of `below`. If s has the partners {2,
// 3, 4} and the closing list is {1, 2, 3}, the candidates are 2 and 3; with both steps single,
// both candidates ending rows and neither special, the count is 2.
core::Result<uint64_t, ExecError> ClosingCounter::add_leaf(const Leaf& leaf) {
  BoundLinks& links = w_.bound_links();
  // The closing list is a copy, read once per closing target.
  if (!closing_of_ || *closing_of_ != leaf.a) {
    auto list = closing_list_of(links, leaf.a, closing_types_, plan_.closing->direction);
    if (!list.ok()) return core::Err(std::move(list).error());
    closing_list_ = std::move(list).value();
    // Set only after the read succeeded, so a failure cannot leave the previous target's list
    // filed under the new id. Just the last target is remembered, so rows sharing a target gain
    // most when they are adjacent.
    closing_of_ = leaf.a;
  }
  if (closing_list_.empty()) return uint64_t{0};
  // The buffer is a member reused from row to row and must not carry over candidates of the last
  // one.
  met_.clear();
  if (lower_single_) {
    auto list = lower_partners_.partners(leaf.s, lower_types_.front(),
                                         plan_.lower->direction == plan::Direction::kIncoming, lower_buffer_);
    if (!list.ok()) return core::Err(std::move(list).error());
    intersect_ids(list.value(), closing_list_, met_);
  } else {
    // The partners over every type and way of `lower`: from `s`, the
    // closing list's mirror.
    const plan::Direction mirrored = plan_.lower->direction == plan::Direction::kOutgoing ? plan::Direction::kIncoming
                                     : plan_.lower->direction == plan::Direction::kIncoming
                                         ? plan::Direction::kOutgoing
                                         : plan::Direction::kBoth;
    // closing_list_of finds the nodes from which a step reaches the given id, but here the nodes
    // reached from `s` are wanted. Reversing the direction turns one into the other: for an
    // outgoing `lower`, each d with s -> d is a node from which an incoming step reaches s.
    auto list = closing_list_of(links, leaf.s, lower_types_, mirrored);
    if (!list.ok()) return core::Err(std::move(list).error());
    intersect_ids(list.value(), closing_list_, met_);
  }
  if (met_.empty()) return uint64_t{0};
  // `ends` runs parallel to met_, one answer per candidate in the same order.
  VELKOR_ASSIGN_OR_RETURN(std::vector<bool> ends, ends_rows(*plan_.lower, met_));
  uint64_t count = 0;
  const bool all_exact = leaf.s == leaf.a;
  // Picks the candidates whose relationships could coincide with a bound one or with each other.
  // Multiplying counts for them could include pairs the Filters reject, so they go to exact_pairs.
  auto special = [&](const core::NodeId& d) {
    if (all_exact || d == leaf.s || d == leaf.a) return true;
    for (const auto* bound : {&leaf.lower_bound, &leaf.closing_bound}) {
      for (const core::RelValue* rel : *bound) {
        if (rel->src == d || rel->dst == d) return true;
      }
    }
    return false;
  };
  for (size_t k = 0; k < met_.size(); ++k) {
    if (!ends[k]) continue;
    const core::NodeId& d = met_[k];
    // A single step leaves the factor at 1, because being in met_ already proves its one
    // relationship. Otherwise the counts multiply: with 2 relationships from s to d and 3 from d
    // to a, `pairs` goes from 1 to 2 to 6.
    uint64_t pairs = 1;
    if (special(d)) {
      VELKOR_ASSIGN_OR_RETURN(pairs, exact_pairs(leaf, d));
    } else {
      if (!lower_single_) {
        VELKOR_ASSIGN_OR_RETURN(uint64_t n, step_count(*plan_.lower, lower_types_, leaf.s, d));
        pairs *= n;
      }
      if (!closing_single_) {
        VELKOR_ASSIGN_OR_RETURN(uint64_t n, step_count(*plan_.closing, closing_types_, d, leaf.a));
        pairs *= n;
      }
    }
    count += pairs;
  }
  return count;
}

// Tells whether the partners of `step` can stand in for s without building its rows. This is the
// precondition of add_expanded, which relies on the types and names checked here without testing
// them again.
bool ClosingCounter::expands_by_ids(const plan::Expand& step, const std::vector<const plan::Filter*>& filters) const {
  if (!plain_step(step) || step.target_bound || step.target != plan_.lower->source) return false;
  // Exactly one named type and one direction are required because add_expanded describes each
  // partner by a single relationship.
  if (!step.types || !one_way(step, *step.types)) return false;
  // The closing target is read from the rows under `step`, where neither the step's target nor its
  // relationship is bound yet.
  if (step.target == plan_.closing->target || (step.rel_variable && *step.rel_variable == plan_.closing->target)) {
    return false;
  }
  return apart_names(filters, step).has_value();
}

// Does the work of add for the rows `step` would give, taking `table` from beneath the step. Each
// partner of a source becomes s in turn, so the expanded rows are never held.
std::optional<ExecError> ClosingCounter::add_expanded(const FactorizedTable& table, const plan::Expand& step,
                                                      const std::vector<const plan::Filter*>& filters) {
  core::profile::ProfileSpan span("walker::closing_count");
  // Dereferenced without a check, as expands_by_ids has already found that these Filters yield
  // names.
  const std::vector<std::string> step_apart = *apart_names(filters, step);
  const bool outgoing = step.direction == plan::Direction::kOutgoing;
  // The relationship of the row a partner stands for, rewritten per partner.
  core::RelValue step_rel;
  step_rel.edge_type = step.types->front();
  auto is_step_rel = [&](const std::string& name) { return step.rel_variable && *step.rel_variable == name; };
  // Leaves a part at a time: their sources' partners are read together.
  constexpr size_t kPart = 16384;
  std::vector<core::NodeId> sources;
  std::vector<uint32_t> source_leaf;
  std::vector<const core::RelValue*> step_bound;
  Leaf leaf;
  // With 40,000 leaves the parts are 16,384, 16,384 and 7,232, which bounds how many sources are
  // read together.
  for (size_t first = 0; first < table.leaves.size(); first += kPart) {
    if (auto stop = deadline_error()) return stop;
    sources.clear();
    source_leaf.clear();
    const size_t end = std::min(table.leaves.size(), first + kPart);
    for (size_t i = first; i < end; ++i) {
      const core::NodeId* id = node_id_of(FactorizedTable::find_binding(table.nodes, table.leaves[i], step.source));
      if (id == nullptr) continue;
      sources.push_back(*id);
      // Kept parallel to `sources`, since leaves with a null source are skipped and positions in
      // the part no longer line up.
      source_leaf.push_back(table.leaves[i]);
    }
    if (sources.empty()) continue;
    auto read = expansion_partners(w_, step, sources);
    // Reported as an error because going on would leave this part's rows out of the total.
    if (!read) return ExecError::runtime("ClosingCount: the step below does not read its partners together");
    if (!read->ok()) return std::move(*read).error();
    const ExpansionPartners& partners = read->value();
    // Whether each partner met ends a row, asked for those met only.
    std::vector<uint8_t> met(partners.distinct.size(), 0);
    // `partner` holds indexes into `distinct`, so a node shared by many sources is asked about
    // once.
    for (uint32_t p : partners.partner) met[p] = 1;
    std::vector<core::NodeId> asked;
    for (size_t p = 0; p < met.size(); ++p) {
      if (met[p] != 0) asked.push_back(partners.distinct[p]);
    }
    auto ends = ends_rows(step, asked);
    if (!ends.ok()) return std::move(ends).error();
    // `k` advances only over the partners that were asked about. With met {1, 0, 1} and answers
    // {true, false}, met becomes {1, 0, 0}.
    for (size_t p = 0, k = 0; p < met.size(); ++p) {
      if (met[p] != 0) met[p] = ends.value()[k++] ? 1 : 0;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      // Skips the first sources of a part because the deadline was checked when the part began.
      if ((i & 255) == 255) {
        if (auto stop = deadline_error()) return stop;
      }
      const uint32_t at = source_leaf[i];
      const core::NodeId* a = node_id_of(FactorizedTable::find_binding(table.nodes, at, plan_.closing->target));
      if (a == nullptr) continue;
      leaf.a = *a;
      leaf.lower_bound.clear();
      leaf.closing_bound.clear();
      step_bound.clear();
      bool lower_meets_step = false;
      bool closing_meets_step = false;
      for (const std::string& name : plan_.lower_apart) {
        // The step's own relationship is not in the table, so a Filter naming it is noted here and
        // served by step_rel below.
        if (is_step_rel(name)) {
          lower_meets_step = true;
        } else {
          add_rel_values(FactorizedTable::find_binding(table.nodes, at, name), leaf.lower_bound);
        }
      }
      for (const std::string& name : plan_.closing_apart) {
        if (is_step_rel(name)) {
          closing_meets_step = true;
        } else {
          add_rel_values(FactorizedTable::find_binding(table.nodes, at, name), leaf.closing_bound);
        }
      }
      // These are the relationships the step's own must differ from; they decide whether a partner
      // gives a row at all.
      for (const std::string& name : step_apart) {
        add_rel_values(FactorizedTable::find_binding(table.nodes, at, name), step_bound);
      }
      // The address is added once per source, while the loop below rewrites the ends behind it.
      // Each partner is thus compared with its own relationship without rebuilding the lists.
      if (lower_meets_step) leaf.lower_bound.push_back(&step_rel);
      if (closing_meets_step) leaf.closing_bound.push_back(&step_rel);
      // The partners of source i lie between starts[i] and starts[i + 1]. With starts {0, 2, 5},
      // source 1 owns entries 2, 3 and 4.
      for (uint64_t k = partners.starts[i]; k < partners.starts[i + 1]; ++k) {
        const uint32_t p = partners.partner[k];
        if (met[p] == 0) continue;
        leaf.s = partners.distinct[p];
        // Stored relationships run from src to dst whichever way the step walks them, so an
        // incoming step puts the partner in src.
        step_rel.src = outgoing ? sources[i] : leaf.s;
        step_rel.dst = outgoing ? leaf.s : sources[i];
        bool reused = false;
        for (const core::RelValue* bound : step_bound) {
          reused = reused || (bound->src == step_rel.src && bound->dst == step_rel.dst &&
                              bound->edge_type == step_rel.edge_type);
        }
        // The Filters over the step would have dropped this row, so it must not reach the count.
        if (reused) continue;
        auto added = add_leaf(leaf);
        if (!added.ok()) return std::move(added).error();
        total_ += added.value();
      }
    }
  }
  return std::nullopt;
}

// Answers, in the order given, which ids can end a row of `step`. A scanned list is kept under the
// step's address, so each step is scanned at most once per counter.
core::Result<std::vector<bool>, ExecError> ClosingCounter::ends_rows(const plan::Expand& step,
                                                                     const std::vector<core::NodeId>& ascending) {
  auto known = ending_nodes_.find(&step);
  if (known == ending_nodes_.end()) {
    // Node by node while the nodes asked about are few beside the label's
    // (a count from a few seeded rows); one scan of the label once they
    // are not.
    uint64_t& asked = asked_[&step];
    // Adds up over all calls, so many small requests also reach the switch to a scan.
    asked += ascending.size();
    std::optional<std::string_view> label;
    if (!step.target_labels.empty()) label = step.target_labels.front();
    const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label);
    // With an estimate of 10,000 nodes, 1,249 ids asked so far give 9,992 and are looked up one by
    // one; at 1,250 the product is 10,000 and the scan takes over. Without an estimate it scans at
    // once.
    if (nodes && asked * 8 < *nodes) return partners_ending_rows(w_, step, ascending);
    VELKOR_ASSIGN_OR_RETURN(std::vector<core::NodeId> ids, ending_nodes(step));
    known = ending_nodes_.emplace(&step, std::move(ids)).first;
  }
  std::vector<bool> ends(ascending.size());
  for (size_t k = 0; k < ascending.size(); ++k) ends[k] = holds_id(known->second, ascending[k]);
  return ends;
}

// Lists the nodes that carry every target label by intersecting one scan per label.
core::Result<std::vector<core::NodeId>, ExecError> ClosingCounter::ending_nodes(const plan::Expand& step) {
  std::vector<core::NodeId> ids;
  const std::vector<std::string>& labels = step.target_labels;
  // Runs once even when there are no labels; the label then stays empty and the scan is not
  // narrowed by one. With labels A and B, `ids` is first the nodes of A and then those also found
  // under B.
  for (size_t k = 0; k == 0 || k < labels.size(); ++k) {
    std::optional<std::string_view> label;
    if (k < labels.size()) label = labels[k];
    auto scanned = storage::scan_label_projected(w_.snapshot(), label, {});
    if (!scanned.ok()) return core::Err(from_storage(std::move(scanned).error()));
    std::vector<core::NodeId>& found = scanned.value().ids;
    if (k == 0) {
      ids = std::move(found);
    } else {
      std::vector<core::NodeId> both;
      intersect_ids(ids, found, both);
      ids = std::move(both);
    }
  }
  // Measured on the final list, the one ends_rows keeps for later calls.
  if (auto refused = memory_error(ids.size() * sizeof(core::NodeId), "ClosingCount")) return core::Err(std::move(*refused));
  return ids;
}

// Lists the relationships by which `step` leads from `from` to `to`, at most one per type and
// direction. An undirected step over one type gives two if both from -> to and to -> from exist.
core::Result<std::vector<ClosingCounter::Rel>, ExecError> ClosingCounter::rels(const plan::Expand& step,
                                                                               const std::vector<std::string>& types,
                                                                               const core::NodeId& from,
                                                                               const core::NodeId& to) {
  BoundLinks& links = w_.bound_links();
  std::vector<Rel> out;
  for (size_t t = 0; t < types.size(); ++t) {
    if (step.direction != plan::Direction::kIncoming) {
      VELKOR_ASSIGN_OR_RETURN(bool linked, links.linked(from, types[t], to));
      if (linked) out.push_back(Rel{t, from, to});
    }
    // An undirected step takes a self-loop once.
    if (step.direction != plan::Direction::kOutgoing && !(step.direction == plan::Direction::kBoth && from == to)) {
      VELKOR_ASSIGN_OR_RETURN(bool linked, links.linked(to, types[t], from));
      // The ends are recorded as stored, not as walked, so that exact_pairs can recognize the same
      // relationship reached from its other side.
      if (linked) out.push_back(Rel{t, to, from});
    }
  }
  return out;
}

core::Result<uint64_t, ExecError> ClosingCounter::step_count(const plan::Expand& step,
                                                             const std::vector<std::string>& types,
                                                             const core::NodeId& from, const core::NodeId& to) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<Rel> found, rels(step, types, from, to));
  return static_cast<uint64_t>(found.size());
}

// Counts the pairs of relationships through `d` that the uniqueness Filters let through. Say s =
// a, both steps are undirected over the same type, and s -> d is the only relationship: both lists
// hold it, so the count is 0 if the steps must differ and 1 if they need not.
core::Result<uint64_t, ExecError> ClosingCounter::exact_pairs(const Leaf& leaf, const core::NodeId& d) {
  auto is_bound = [&](const Rel& rel, const std::vector<std::string>& types,
                      const std::vector<const core::RelValue*>& bound) {
    for (const core::RelValue* b : bound) {
      // Compared by type name, because rel.type is only an index into the list of its own step.
      if (b->src == rel.src && b->dst == rel.dst && b->edge_type == types[rel.type]) return true;
    }
    return false;
  };
  VELKOR_ASSIGN_OR_RETURN(std::vector<Rel> firsts, rels(*plan_.lower, lower_types_, leaf.s, d));
  VELKOR_ASSIGN_OR_RETURN(std::vector<Rel> seconds, rels(*plan_.closing, closing_types_, d, leaf.a));
  uint64_t pairs = 0;
  for (const Rel& first : firsts) {
    // A first relationship that is already bound rules out all its pairs, whatever the second one
    // is.
    if (is_bound(first, lower_types_, leaf.lower_bound)) continue;
    for (const Rel& second : seconds) {
      if (is_bound(second, closing_types_, leaf.closing_bound)) continue;
      // The two indexes refer to different type lists, so equal numbers would not prove equal
      // types; the names do.
      if (plan_.closing_apart_from_lower && first.src == second.src && first.dst == second.dst &&
          lower_types_[first.type] == closing_types_[second.type]) {
        continue;
      }
      ++pairs;
    }
  }
  return pairs;
}

// Gives nullptr when there is no physical plan or `op` has no entry in it. The pointer leads into
// the plan's own map.
const ClosingCount* Walker::closing_count_for(const void* op) const {
  if (physical_ == nullptr) return nullptr;
  auto it = physical_->closing_counts.find(op);
  return it == physical_->closing_counts.end() ? nullptr : &it->second;
}

// Returning nullopt leaves the Aggregate to the ordinary operators, and nothing has been run by
// then. Once the input is run, the result is final, whether rows or an error.
std::optional<RowsResult> closing_count_rows(Walker& w, const plan::Aggregate& op, const Row* outer) {
  const ClosingCount* count = w.closing_count_for(&op);
  if (count == nullptr) return std::nullopt;
  ClosingCounter counter(w, *count);
  std::vector<const plan::Filter*> filters;
  const auto* step = under_filters(*count->below, filters).as<plan::Expand>();
  // Rows of the step below would all be held at once here: without the
  // step read as ids, the count is left to the streaming operators.
  if (step == nullptr || !counter.expands_by_ids(*step, filters) || !expand_streams(w, *step)) return std::nullopt;
  // Runs only what lies beneath the step; the step itself is then read as ids by add_expanded.
  RowsResult input = w.run(*step->input, outer);
  if (!input.ok()) return input;
  if (auto failed = counter.add_expanded(FactorizedTable::from_rows(std::move(input).value()), *step, filters)) {
    return RowsResult(core::Err(std::move(*failed)));
  }
  core::profile::record("walker::closing_count.ran", 0);
  // An aggregate without keys gives one row, also when nothing matched and the total is 0.
  return RowsResult(count_row(op, counter.total()));
}

}  // namespace velkor::query::walker
