// The multiway join, one level per variable of `ordering`: level 0 scans the
// first variable's label (every node without one); every later level takes as candidates the
// leapfrog intersection of the partner lists of the bound variables it is
// related to. Relations are counted only at the leaf, where a tuple is kept
// once with its leaf index repeated once per combination of edges.
//
// Where the time goes, and what keeps it small:
//   - partner lists are spans into the snapshot's CSR blocks where those
//     decide the partners alone (MultiwayPartners), so a hub's list is never
//     copied however many prefixes reach it;
//   - each level's scratch (lists, candidates) is kept per level and reused
//     by every prefix that reaches it, with the list of a partner bound
//     levels above kept as long as that partner is, and a level whose lists
//     include the level above's starting from that level's candidates;
//   - a node is fetched once per label for the whole join (the memo), so a
//     hub met by a million prefixes is read and converted once;
//   - at the leaf a relation of one type that a level already intersected
//     on is known to hold exactly one edge; only self-relations and
//     relations of several types are probed, by binary search.
// The deadline is tested every few hundred candidates, and the row cap and
// the memory guard each time a tuple is kept (the memo and the kept tuples
// are charged to the statement's memory account), so a join that explodes
// stops inside its loops.
#include "query/exec/factor/multiway_join.h"

#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/profile.h"
#include "query/exec/factor/multiway_join_node_memo.h"
#include "query/exec/factor/multiway_join_partners.h"
#include "query/exec/leapfrog/leapfrog_iter.h"
#include "query/exec/leapfrog/leapfrog_join.h"
#include "query/exec/leapfrog/union_sorted_ids.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/run.h"
#include "storage/read/node_versions.h"

namespace velkor::query::walker {
namespace {

using core::NodeId;
using core::NodeValue;
using plan::Direction;
using plan::MultiwayRelation;
using plan::MultiwayVar;

constexpr uint32_t kDeadlineEvery = 256;

// The outcome of a level: nothing, or the error that ends the join.
using Status = std::optional<ExecError>;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// One relation between the variable a level binds and a bound variable.
struct PartnerSpec {
  bool incoming;         // the candidates are the sources of the bound node's incoming edges
  uint32_t partner_var;  // the bound variable
  uint32_t relation;     // position in `relations`
};

// A level's working lists, kept between the prefixes that reach the level.
// The bound variables at a level are always those of the levels above it,
// so its specs are the same each time and are built once. A spec's list is
// kept with the partner it was read for: a partner bound several levels up
// (the first variable, in a triangle) is the same for many prefixes in a
// row, and its list is then neither looked up nor merged again.
struct LevelScratch {
  bool specs_built = false;
  std::vector<PartnerSpec> specs;
  std::vector<std::optional<NodeId>> list_partner;  // per spec: whose list `lists_by_spec` holds
  std::vector<std::span<const NodeId>> lists_by_spec;
  std::vector<std::vector<NodeId>> buffers;  // per spec: a list read into owned memory
  std::vector<std::vector<NodeId>> type_buffers;
  std::vector<std::span<const NodeId>> type_lists;
  std::vector<leapfrog::LeapfrogIter> iters;
  std::vector<NodeId> candidates;
  std::span<const NodeId> candidate_view;  // this level's candidates while it runs
  // When every list of the level above is also a list here (a clique: the
  // third variable's lists are the second's plus one), the level above's
  // candidates, their intersection, stand in for them: one short list
  // instead of several long ones. `covered` marks the specs it replaces.
  bool reuse_above = false;
  std::vector<bool> covered;
};

class MultiwayRun {
 public:
  MultiwayRun(const std::vector<MultiwayVar>& vars, const std::vector<MultiwayRelation>& relations,
              const std::vector<uint32_t>& ordering, const std::vector<std::vector<uint32_t>>& distinct,
              const storage::Snapshot& snapshot)
      : vars_(vars),
        relations_(relations),
        ordering_(ordering),
        snapshot_(snapshot),
        partners_(snapshot),
        bound_ids_(vars.size()),
        bound_nodes_(vars.size(), nullptr),
        levels_(vars.size()),
        memo_of_var_(vars.size()),
        settled_(relations.size(), false) {
    table_.nodes.emplace_back();  // the root; no tuple yet, so no leaf
    for (const std::vector<uint32_t>& group : distinct) {
      for (size_t i = 0; i < group.size(); ++i) {
        for (size_t j = i + 1; j < group.size(); ++j) {
          if (group[i] == group[j] || group[i] >= relations.size() || group[j] >= relations.size()) continue;
          apart_.emplace_back(std::min(group[i], group[j]), std::max(group[i], group[j]));
        }
      }
    }
    kept_apart_.assign(relations.size(), false);
    for (const auto& [a, b] : apart_) kept_apart_[a] = kept_apart_[b] = true;
    names_.reserve(vars.size());
    for (size_t v = 0; v < vars.size(); ++v) {
      names_.push_back(make_binding_name(vars[v].name));
      size_t slot = 0;
      while (slot < memos_.size() && memos_[slot].label() != vars[v].label) ++slot;
      if (slot == memos_.size()) {
        memos_.emplace_back(vars[v].label);
        node_bytes_.push_back(0);
      }
      memo_of_var_[v] = slot;
    }
  }

  // One level of the recursion: binds ordering[level] to each of its
  // candidates in turn and runs the next level; the leaf past the last.
  Status multiway_join_v0(size_t level);
  FactorizedTable take_table() { return std::move(table_); }
  // The tuples are counted (counted()), never kept: what is held is the
  // nodes met and one prefix, however many tuples there are.
  void count_only() { counting_ = true; }
  uint64_t counted() const { return counted_; }

 private:
  Status scan_first(size_t level, uint32_t var);
  Status bind_candidates(size_t level, uint32_t var);
  Status leaf();
  Status build_specs(size_t level, uint32_t var);
  // Fetches the node of the level above when that level deferred it; sets
  // `skip` when there is none (the candidate fails its label or predicates).
  Status materialise_above(size_t level, bool& skip);
  core::Result<std::span<const NodeId>, ExecError> spec_list(LevelScratch& scratch, size_t k);
  core::Result<std::span<const NodeId>, ExecError> read_spec_list(LevelScratch& scratch, size_t k,
                                                                  const MultiwayRelation& rel,
                                                                  const PartnerSpec& spec, const NodeId& partner);
  void note_node_bytes(size_t slot, const NodeValue& node);
  // Whether two specs read the same partner list (same bound variable,
  // direction and types), whichever relations they come from.
  bool same_list(const PartnerSpec& a, const PartnerSpec& b) const {
    return a.partner_var == b.partner_var && a.incoming == b.incoming &&
           relations_[a.relation].types == relations_[b.relation].types;
  }
  core::Result<const NodeValue*, ExecError> fetch(uint32_t var, const NodeId& id);
  core::Result<uint64_t, ExecError> edge_count(uint32_t r);
  // The combinations of edges of the relations kept apart in which no two
  // of them that must differ are one relationship.
  core::Result<uint64_t, ExecError> apart_count();
  std::optional<ExecError> tick();
  std::optional<ExecError> keep_tuple(uint64_t multiplicity);

  const std::vector<MultiwayVar>& vars_;
  const std::vector<MultiwayRelation>& relations_;
  const std::vector<uint32_t>& ordering_;
  const storage::Snapshot& snapshot_;
  MultiwayPartners partners_;
  FactorizedTable table_;
  std::vector<BindingName> names_;
  std::vector<std::optional<NodeId>> bound_ids_;
  std::vector<const NodeValue*> bound_nodes_;
  std::vector<LevelScratch> levels_;
  std::deque<NodeMemo> memos_;
  std::vector<uint64_t> node_bytes_;  // per memo: estimate for one node, from the first read
  std::vector<size_t> memo_of_var_;
  // Relations that a binding level intersected on with a single type: each
  // holds exactly one edge once the tuple is complete.
  std::vector<bool> settled_;
  // Pairs of relations (lower position first) that must bind different
  // relationships, and the relations in any such pair.
  std::vector<std::pair<uint32_t, uint32_t>> apart_;
  std::vector<bool> kept_apart_;
  uint32_t since_deadline_check_ = 0;
  bool counting_ = false;
  uint64_t counted_ = 0;
  uint64_t table_bytes_ = 0;
  uint64_t memo_bytes_ = 0;
  // The memo and the kept tuples, charged to the statement's account as
  // they grow.
  HeldMemory held_{"MultiwayJoin"};
};

std::optional<ExecError> MultiwayRun::tick() {
  if (++since_deadline_check_ < kDeadlineEvery) return std::nullopt;
  since_deadline_check_ = 0;
  return deadline_error();
}

Status MultiwayRun::multiway_join_v0(size_t level) {
  if (level == ordering_.size()) return leaf();
  const uint32_t var = ordering_[level];
  if (Status error = build_specs(level, var)) return error;
  if (levels_[level].specs.empty()) {
    bool skip = false;
    if (Status error = materialise_above(level, skip)) return error;
    if (skip) return std::nullopt;
    if (level != 0) {
      return ExecError::runtime("MultiwayJoin: variable `" + vars_[var].name + "` at level " +
                                          std::to_string(level) +
                                          " has no edge to a prior variable; planner emitted an unconnected ordering");
    }
    if (Status error = scan_first(level, var)) return error;
  } else {
    if (Status error = bind_candidates(level, var)) return error;
  }
  bound_ids_[var].reset();
  bound_nodes_[var] = nullptr;
  return std::nullopt;
}

Status MultiwayRun::build_specs(size_t level, uint32_t var) {
  LevelScratch& scratch = levels_[level];
  if (scratch.specs_built) return std::nullopt;
  std::vector<PartnerSpec>& specs = scratch.specs;
  specs.clear();
  for (uint32_t r = 0; r < relations_.size(); ++r) {
    const MultiwayRelation& rel = relations_[r];
    std::optional<PartnerSpec> spec;
    if (rel.from == var && rel.to != var && bound_ids_[rel.to]) {
      // A Right edge runs from `var` to the bound node: var is among its sources.
      spec = PartnerSpec{rel.direction == Direction::kOutgoing, rel.to, r};
    } else if (rel.to == var && rel.from != var && bound_ids_[rel.from]) {
      spec = PartnerSpec{rel.direction == Direction::kIncoming, rel.from, r};
    }
    if (!spec) continue;
    if (rel.direction == Direction::kBoth) {
      return ExecError::runtime(
          "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise "
          "to Right or Left");
    }
    specs.push_back(*spec);
    settled_[r] = rel.types && rel.types->size() == 1;
  }
  scratch.covered.assign(specs.size(), false);
  if (level >= 2 && !levels_[level - 1].specs.empty()) {
    const LevelScratch& above = levels_[level - 1];
    bool all = true;
    for (const PartnerSpec& a : above.specs) {
      bool found = false;
      for (size_t k = 0; k < specs.size() && !found; ++k) {
        if (!scratch.covered[k] && same_list(a, specs[k])) found = scratch.covered[k] = true;
      }
      all = all && found;
    }
    scratch.reuse_above = all;
    if (!all) scratch.covered.assign(specs.size(), false);
  }
  scratch.list_partner.assign(specs.size(), std::nullopt);
  scratch.lists_by_spec.assign(specs.size(), {});
  scratch.buffers.resize(specs.size());
  scratch.specs_built = true;
  return std::nullopt;
}

Status MultiwayRun::scan_first(size_t level, uint32_t var) {
  const MultiwayVar& v = vars_[var];
  // A count reads no property: the scan keeps only those its predicates test.
  storage::Projection projection;
  if (counting_) {
    projection.emplace();
    for (const storage::PropertyPredicate& predicate : v.predicates) projection->push_back(predicate.property);
  }
  auto scanned = v.label ? snapshot_.scan_label_nodes(*v.label, projection, v.predicates)
                         : snapshot_.scan_all_nodes(projection, v.predicates);
  if (!scanned.ok()) return from_storage(std::move(scanned).error());
  std::vector<storage::NodeRecord> records = std::move(scanned).value();
  // The scanned nodes are the label's nodes: later levels of the same label
  // find them in the memo instead of reading them again.
  const size_t slot = memo_of_var_[var];
  NodeMemo& memo = memos_[slot];
  std::vector<std::pair<NodeId, const NodeValue*>> order;
  order.reserve(records.size());
  for (storage::NodeRecord& record : records) {
    NodeId id = record.id;
    NodeMemo::Entry known = memo.find(id);
    const NodeValue* node = known.known ? known.node : memo.insert(id, node_value(std::move(record)));
    if (node == nullptr) continue;
    note_node_bytes(slot, *node);
    order.emplace_back(id, node);
  }
  records.clear();
  records.shrink_to_fit();
  memo_bytes_ += node_bytes_[slot] * order.size();
  if (auto error = held_.hold(memo_bytes_ + table_bytes_)) return error;
  for (const auto& [id, node] : order) {
    if (auto stop = tick()) return stop;
    bound_ids_[var] = id;
    bound_nodes_[var] = node;
    if (Status error = multiway_join_v0(level + 1)) return error;
  }
  return std::nullopt;
}

core::Result<std::span<const NodeId>, ExecError> MultiwayRun::spec_list(LevelScratch& scratch, size_t k) {
  const PartnerSpec& spec = scratch.specs[k];
  const MultiwayRelation& rel = relations_[spec.relation];
  const NodeId& partner = *bound_ids_[spec.partner_var];
  if (scratch.list_partner[k] == partner) return scratch.lists_by_spec[k];
  VELKOR_ASSIGN_OR_RETURN(std::span<const NodeId> list, read_spec_list(scratch, k, rel, spec, partner));
  scratch.list_partner[k] = partner;
  scratch.lists_by_spec[k] = list;
  return list;
}

core::Result<std::span<const NodeId>, ExecError> MultiwayRun::read_spec_list(LevelScratch& scratch, size_t k,
                                                                            const MultiwayRelation& rel,
                                                                            const PartnerSpec& spec,
                                                                            const NodeId& partner) {
  const std::vector<std::string>& types = rel.types ? *rel.types : partners_.all_edge_types();
  if (types.size() == 1) return partners_.partners(partner, types[0], spec.incoming, scratch.buffers[k]);
  // Several types: one list per type, merged. Buffers beyond the level's
  // first use are kept for the next prefix.
  if (scratch.type_buffers.size() < types.size()) scratch.type_buffers.resize(types.size());
  scratch.type_lists.clear();
  for (size_t t = 0; t < types.size(); ++t) {
    VELKOR_ASSIGN_OR_RETURN(std::span<const NodeId> list,
                            partners_.partners(partner, types[t], spec.incoming, scratch.type_buffers[t]));
    scratch.type_lists.push_back(list);
  }
  scratch.buffers[k] = leapfrog::union_sorted_ids(scratch.type_lists);
  return std::span<const NodeId>(scratch.buffers[k]);
}

Status MultiwayRun::bind_candidates(size_t level, uint32_t var) {
  LevelScratch& scratch = levels_[level];
  const size_t k = scratch.specs.size();
  scratch.iters.clear();
  if (scratch.reuse_above) {
    // Non-empty: the level above reached this one with one of them bound.
    scratch.iters.emplace_back(levels_[level - 1].candidate_view);
  }
  for (size_t i = 0; i < k; ++i) {
    if (scratch.covered[i]) continue;
    auto read = spec_list(scratch, i);
    if (!read.ok()) return std::move(read).error();
    if (read.value().empty()) return std::nullopt;  // the intersection is empty
    scratch.iters.emplace_back(read.value());
  }
  // One list is its own candidate list; it stays put while deeper levels
  // run (they have their own scratch, and this level's is rewritten only
  // when this level runs again, after the loop below).
  std::span<const NodeId> candidates = scratch.iters[0].ids();
  if (scratch.iters.size() > 1) {
    scratch.candidates.clear();
    leapfrog::LeapfrogJoin join(std::move(scratch.iters));
    while (auto id = join.next()) scratch.candidates.push_back(*id);
    scratch.iters = std::move(join).release();
    candidates = scratch.candidates;
  }
  scratch.candidate_view = candidates;
  if (candidates.empty()) return std::nullopt;
  bool skip = false;
  if (Status error = materialise_above(level, skip)) return error;
  if (skip) return std::nullopt;
  // Above the last level a candidate is fetched only once the next level
  // has found candidates of its own: most prefixes of a sparse pattern end
  // in an empty intersection, and their node is then never read.
  const bool defer = level + 1 < ordering_.size();
  for (const NodeId& id : candidates) {
    if (auto stop = tick()) return stop;
    const NodeValue* node = nullptr;
    if (!defer) {
      auto fetched = fetch(var, id);
      if (!fetched.ok()) return std::move(fetched).error();
      node = fetched.value();
      if (node == nullptr) continue;
    }
    bound_ids_[var] = id;
    bound_nodes_[var] = node;
    if (Status error = multiway_join_v0(level + 1)) return error;
  }
  return std::nullopt;
}

Status MultiwayRun::materialise_above(size_t level, bool& skip) {
  skip = false;
  if (level == 0) return std::nullopt;
  const uint32_t above = ordering_[level - 1];
  if (bound_nodes_[above] != nullptr) return std::nullopt;
  auto fetched = fetch(above, *bound_ids_[above]);
  if (!fetched.ok()) return std::move(fetched).error();
  bound_nodes_[above] = fetched.value();
  skip = bound_nodes_[above] == nullptr;
  return std::nullopt;
}

void MultiwayRun::note_node_bytes(size_t slot, const NodeValue& node) {
  if (node_bytes_[slot] != 0) return;
  Row sample;
  sample.emplace(std::string(), core::RuntimeValue(node));
  node_bytes_[slot] = estimate_row_bytes(sample) + sizeof(NodeId) + 32;
}

core::Result<const NodeValue*, ExecError> MultiwayRun::fetch(uint32_t var, const NodeId& id) {
  const MultiwayVar& v = vars_[var];
  const size_t slot = memo_of_var_[var];
  NodeMemo& memo = memos_[slot];
  NodeMemo::Entry known = memo.find(id);
  if (!known.known) {
    std::optional<NodeValue> node;
    if (v.label) {
      auto found = snapshot_.lookup_node(*v.label, id);
      if (!found.ok()) return core::Err(from_storage(std::move(found).error()));
      if (found.value()) node = node_value(std::move(*found.value()));
    } else {
      VELKOR_ASSIGN_OR_RETURN(node, lookup_node_by_id(snapshot_, id));
    }
    // A count needs only that the node is there (its predicates are
    // tested below on a record of its own): its properties are not kept.
    if (node && counting_) node->properties.clear();
    if (node) note_node_bytes(slot, *node);
    memo_bytes_ += node ? node_bytes_[slot] : 64;
    if (auto error = held_.hold(memo_bytes_ + table_bytes_)) return core::Err(std::move(*error));
    known = NodeMemo::Entry{true, memo.insert(id, std::move(node))};
  }
  if (known.node == nullptr) return static_cast<const NodeValue*>(nullptr);
  if (!v.predicates.empty()) {
    // Predicates test stored values; the node is read again as a record.
    std::optional<storage::NodeRecord> record;
    if (v.label) {
      auto found = snapshot_.lookup_node(*v.label, id);
      if (!found.ok()) return core::Err(from_storage(std::move(found).error()));
      record = std::move(found).value();
    } else {
      auto found = snapshot_.lookup_node_any_label(id);
      if (!found.ok()) return core::Err(from_storage(std::move(found).error()));
      record = std::move(found).value();
    }
    if (!record || !storage::matches_all_predicates(record->properties, v.predicates)) {
      return static_cast<const NodeValue*>(nullptr);
    }
  }
  return known.node;
}

core::Result<uint64_t, ExecError> MultiwayRun::edge_count(uint32_t r) {
  const MultiwayRelation& rel = relations_[r];
  if (!bound_ids_[rel.from]) return core::Err(ExecError::runtime("MultiwayJoin: from_idx not bound at leaf level"));
  if (!bound_ids_[rel.to]) return core::Err(ExecError::runtime("MultiwayJoin: to_idx not bound at leaf level"));
  if (rel.direction == Direction::kBoth) {
    return core::Err(ExecError::runtime("MultiwayJoin v0: undirected edges not supported"));
  }
  if (settled_[r]) return uint64_t{1};
  const NodeId& f = *bound_ids_[rel.from];
  const NodeId& t = *bound_ids_[rel.to];
  const std::vector<std::string>& types = rel.types ? *rel.types : partners_.all_edge_types();
  uint64_t count = 0;
  for (const std::string& type : types) {
    VELKOR_ASSIGN_OR_RETURN(bool linked, partners_.linked(f, type, rel.direction == Direction::kIncoming, t));
    if (linked) ++count;
  }
  return count;
}

core::Result<uint64_t, ExecError> MultiwayRun::apart_count() {
  // A relationship is its type and ends: each relation kept apart lists
  // the types of the edges between its bound ends.
  struct Edge {
    const std::string* type;
    NodeId src;
    NodeId dst;
  };
  std::vector<uint32_t> kept;
  std::vector<std::vector<Edge>> edges;
  for (uint32_t r = 0; r < relations_.size(); ++r) {
    if (!kept_apart_[r]) continue;
    const MultiwayRelation& rel = relations_[r];
    if (!bound_ids_[rel.from] || !bound_ids_[rel.to]) {
      return core::Err(ExecError::runtime("MultiwayJoin: a relation's ends are not bound at leaf level"));
    }
    const NodeId& f = *bound_ids_[rel.from];
    const NodeId& t = *bound_ids_[rel.to];
    const bool incoming = rel.direction == Direction::kIncoming;
    std::vector<Edge> listed;
    for (const std::string& type : rel.types ? *rel.types : partners_.all_edge_types()) {
      VELKOR_ASSIGN_OR_RETURN(bool linked, partners_.linked(f, type, incoming, t));
      if (linked) listed.push_back(Edge{&type, incoming ? t : f, incoming ? f : t});
    }
    if (listed.empty()) return uint64_t{0};
    kept.push_back(r);
    edges.push_back(std::move(listed));
  }
  if (kept.empty()) return uint64_t{1};
  // Every choice of one edge per relation, counted when the pairs differ.
  std::vector<size_t> choice(kept.size(), 0);
  auto same = [](const Edge& a, const Edge& b) { return a.src == b.src && a.dst == b.dst && *a.type == *b.type; };
  auto fits = [&](size_t k) {
    for (const auto& [a, b] : apart_) {
      if (kept[k] != b) continue;
      for (size_t j = 0; j < k; ++j) {
        if (kept[j] == a && same(edges[j][choice[j]], edges[k][choice[k]])) return false;
      }
    }
    return true;
  };
  uint64_t count = 0;
  size_t k = 0;
  while (true) {
    if (k == kept.size()) {
      ++count;
      --k;
      ++choice[k];
    } else if (choice[k] == edges[k].size()) {
      choice[k] = 0;
      if (k == 0) break;
      --k;
      ++choice[k];
    } else if (fits(k)) {
      ++k;
    } else {
      ++choice[k];
    }
  }
  return count;
}

Status MultiwayRun::leaf() {
  uint64_t multiplicity = 1;
  if (!apart_.empty()) {
    auto count = apart_count();
    if (!count.ok()) return std::move(count).error();
    multiplicity = count.value();
    if (multiplicity == 0) return std::nullopt;
  }
  for (uint32_t r = 0; r < relations_.size(); ++r) {
    if (kept_apart_[r]) continue;
    auto count = edge_count(r);
    if (!count.ok()) return std::move(count).error();
    multiplicity = saturating_mul(multiplicity, count.value());
    if (multiplicity == 0) return std::nullopt;
  }
  if (counting_) {
    counted_ = counted_ > std::numeric_limits<uint64_t>::max() - multiplicity ? std::numeric_limits<uint64_t>::max()
                                                                              : counted_ + multiplicity;
    return std::nullopt;
  }
  std::vector<Binding> bindings;
  bindings.reserve(vars_.size());
  for (size_t v = 0; v < vars_.size(); ++v) {
    if (bound_nodes_[v] == nullptr) {
      return 
          ExecError::runtime("MultiwayJoin: variable `" + vars_[v].name + "` not materialised at leaf level");
    }
    bindings.push_back(Binding{names_[v], core::RuntimeValue(*bound_nodes_[v])});
  }
  if (auto error = keep_tuple(multiplicity)) return error;
  const uint32_t index = table_.push_root_child(std::move(bindings));
  table_.leaves.insert(table_.leaves.end(), multiplicity, index);
  return std::nullopt;
}

// Tested before the tuple is appended, so a runaway multiplicity is refused
// rather than allocated.
std::optional<ExecError> MultiwayRun::keep_tuple(uint64_t multiplicity) {
  const uint64_t rows = table_.leaves.size();
  const uint64_t total = rows > std::numeric_limits<uint64_t>::max() - multiplicity
                             ? std::numeric_limits<uint64_t>::max()
                             : rows + multiplicity;
  if (exceeds_row_cap(total)) return ExecError::row_cap(*current_row_cap());
  uint64_t tuple_bytes = sizeof(FactorNode) + vars_.size() * sizeof(Binding);
  for (size_t v = 0; v < vars_.size(); ++v) tuple_bytes += node_bytes_[memo_of_var_[v]];
  const uint64_t added = tuple_bytes + saturating_mul(multiplicity, sizeof(uint32_t));
  table_bytes_ = table_bytes_ > std::numeric_limits<uint64_t>::max() - added ? std::numeric_limits<uint64_t>::max()
                                                                             : table_bytes_ + added;
  return held_.hold(memo_bytes_ + table_bytes_);
}

// Positions outside `vars`, or an ordering that is no permutation, would
// read outside the state's lists; such a plan is refused before any read.
std::optional<ExecError> plan_shape_error(const std::vector<MultiwayVar>& vars,
                                          const std::vector<MultiwayRelation>& relations,
                                          const std::vector<uint32_t>& ordering) {
  std::vector<bool> seen(vars.size(), false);
  for (uint32_t position : ordering) {
    if (position >= vars.size() || seen[position]) {
      return ExecError::runtime("MultiwayJoin: ordering is not a permutation of the variables");
    }
    seen[position] = true;
  }
  for (const MultiwayRelation& rel : relations) {
    if (rel.from >= vars.size() || rel.to >= vars.size()) {
      return ExecError::runtime("MultiwayJoin: a relation names a variable outside the join");
    }
  }
  return std::nullopt;
}

}  // namespace

core::Result<FactorizedTable, ExecError> execute_multiway_join_factor(
    const std::vector<MultiwayVar>& vars, const std::vector<MultiwayRelation>& relations,
    const std::vector<uint32_t>& ordering, const storage::Snapshot& snapshot,
    const std::vector<std::vector<uint32_t>>& distinct_relations) {
  core::profile::ProfileSpan span("walker::execute_multiway_join_factor");
  if (vars.empty()) return FactorizedTable::unit();
  if (ordering.size() != vars.size()) {
    return core::Err(ExecError::runtime("MultiwayJoin: ordering length " + std::to_string(ordering.size()) +
                                        " does not match vars length " + std::to_string(vars.size())));
  }
  if (auto error = plan_shape_error(vars, relations, ordering)) return core::Err(std::move(*error));
  if (auto stop = deadline_error()) return core::Err(std::move(*stop));
  MultiwayRun run(vars, relations, ordering, distinct_relations, snapshot);
  if (Status error = run.multiway_join_v0(0)) return core::Err(std::move(*error));
  return run.take_table();
}

core::Result<uint64_t, ExecError> count_multiway_join(const std::vector<MultiwayVar>& vars,
                                                      const std::vector<MultiwayRelation>& relations,
                                                      const std::vector<uint32_t>& ordering,
                                                      const storage::Snapshot& snapshot,
                                                      const std::vector<std::vector<uint32_t>>& distinct_relations) {
  core::profile::ProfileSpan span("walker::count_multiway_join");
  if (vars.empty()) return uint64_t{1};
  if (ordering.size() != vars.size()) {
    return core::Err(ExecError::runtime("MultiwayJoin: ordering length " + std::to_string(ordering.size()) +
                                        " does not match vars length " + std::to_string(vars.size())));
  }
  if (auto error = plan_shape_error(vars, relations, ordering)) return core::Err(std::move(*error));
  if (auto stop = deadline_error()) return core::Err(std::move(*stop));
  MultiwayRun run(vars, relations, ordering, distinct_relations, snapshot);
  run.count_only();
  if (Status error = run.multiway_join_v0(0)) return core::Err(std::move(*error));
  return run.counted();
}

}  // namespace velkor::query::walker
