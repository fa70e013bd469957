// LinkBinder: an ExpandInto binding its relationships, over a batch.
#include "query/exec/batch/link_binds.h"

#include <algorithm>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/vector.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {

bool bound_links_enabled() { return core::switch_on("VELKOR_BIND_LINKS"); }

// A step without a type list covers every type, so it does not count as single even when the graph
// holds one type.
bool links_once(const plan::Expand& op) {
  return op.types && op.types->size() == 1 && op.direction != plan::Direction::kBoth;
}

// What is kept for one type read from one end. The columns last as long as the binder, while the
// records last for one batch.
struct LinkBinder::Side {
  uint32_t type = 0;
  bool keyed_by_target = false;
  uint64_t due = 0;  // rows past which the type is read whole
  bool columns_tried = false;
  std::unique_ptr<RelationshipColumns> columns;
  // The last key looked up in the columns and its positions.
  std::optional<core::NodeId> range_key;
  // Half open: the second position is one past the key's last relationship.
  std::pair<uint64_t, uint64_t> range{0, 0};
  // The relationships of each key read for the current batch, the last
  // one's key.
  std::deque<std::vector<storage::EdgeRecord>> records;
  std::optional<core::NodeId> records_key;
};

LinkBinder::LinkBinder(walker::Walker& w, const Pipeline& pipe, const LinkTestStage& stage,
                       const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
    : w_(w), pipe_(pipe), stage_(stage), out_(nodes, sources, pipe), all_slots_(pipe.slot_count, 1) {
  types_ = stage.step->types ? &*stage.step->types : &w.all_edge_types();
  // Keyed by the end bound lower: its node repeats over consecutive rows.
  key_is_source_ = stage.source <= stage.target;
}

// Defined here because Side is complete only in this file.
LinkBinder::~LinkBinder() = default;

// Sides are made on first use, so a type and direction that no row asks for costs nothing.
LinkBinder::Side& LinkBinder::side(uint32_t type, bool keyed_by_target) {
  for (Side& s : sides_) {
    if (s.type == type && s.keyed_by_target == keyed_by_target) return s;
  }
  Side& s = sides_.emplace_back();
  s.type = type;
  s.keyed_by_target = keyed_by_target;
  s.due = storage::AdjacencyCache::reads_before_build(storage::edge_table_bytes(
      w_.snapshot(), (*types_)[type], keyed_by_target ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut));
  return s;
}

// Looks for the one relationship of this type from src to dst by listing the key end's
// relationships and searching them for the other end. An empty optional means there is none; an
// error means a read failed or memory was refused.
core::Result<std::optional<RelRow>, ExecError> LinkBinder::find(uint32_t type, const core::NodeId& src,
                                                                const core::NodeId& dst, bool key_is_src) {
  Side& s = side(type, !key_is_src);
  const std::string& name = (*types_)[type];
  const storage::EdgeDirection direction = key_is_src ? storage::EdgeDirection::kOut : storage::EdgeDirection::kIn;
  const core::NodeId& key = key_is_src ? src : dst;
  const core::NodeId& partner = key_is_src ? dst : src;
  // rows_seen_ counts input rows over all batches, not lookups. With due at 2500 and batches of
  // 1000, the first two batches use records and the third, at 3000, reads the columns on its first
  // lookup.
  if (!s.columns_tried && rows_seen_ >= s.due) {
    s.columns_tried = true;
    auto read = RelationshipColumns::read(w_.snapshot(), name, direction, pipe_, *stage_.rel);
    if (!read.ok()) return core::Err(std::move(read).error());
    // The columns stay for the rest of the run, so their bytes are charged before they are kept.
    if (auto refused = held_.grow(read.value()->held_bytes())) return core::Err(std::move(*refused));
    s.columns = std::move(read).value();
    core::profile::record("batch::link_bind.relationship_columns", 0);
  }
  RelRow rel;
  rel.type = &name;
  rel.src = src;
  rel.dst = dst;
  if (s.columns != nullptr) {
    if (!s.range_key || *s.range_key != key) {
      s.range_key = key;
      s.range = s.columns->edges_of(key);
    }
    // Partners ascend within a key's positions.
    uint64_t lo = s.range.first;
    uint64_t hi = s.range.second;
    // Finds the first partner not below the wanted one. For positions 10 to 14 holding 3, 5, 8, 9
    // and partner 8: mid 12 sets hi to 12, mid 11 sets lo to 12, and position 12 matches. An empty
    // range falls through to no match.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (s.columns->partner(mid) < partner) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == s.range.second || s.columns->partner(lo) != partner) return std::optional<RelRow>();
    rel.columns = s.columns.get();
    rel.edge = static_cast<uint32_t>(lo);
    return std::optional<RelRow>(rel);
  }
  // The emptiness test comes first because records_key outlives the clearing at each batch and may
  // name a key whose list is gone.
  if (s.records.empty() || *s.records_key != key) {
    auto read = storage::edges_lsn_omitted(w_.snapshot(), key, name, direction);
    if (!read.ok()) return core::Err(walker::from_storage(read.error()));
    // Appending to a deque leaves earlier lists in place, so properties pointers already handed
    // out for this batch stay valid when the key changes.
    s.records.push_back(std::move(read).value());
    s.records_key = key;
  }
  const std::vector<storage::EdgeRecord>& edges = s.records.back();
  auto partner_of = [key_is_src](const storage::EdgeRecord& e) -> const core::NodeId& {
    return key_is_src ? e.dst : e.src;
  };
  // Relies on the list ascending by the partner end.
  auto it = std::lower_bound(edges.begin(), edges.end(), partner, [&](const storage::EdgeRecord& e, const core::NodeId& p) {
    return partner_of(e) < p;
  });
  if (it == edges.end() || partner_of(*it) != partner) return std::optional<RelRow>();
  rel.properties = &it->properties;
  return std::optional<RelRow>(rel);
}

namespace {

// Whether a relationship of `vars` that row `row` binds is `rel`.
bool bound_apart(const std::vector<size_t>& vars, const BatchData& in, uint32_t row, const RelRow& rel) {
  // Compares ends and type by value, since the same relationship may come from columns in one
  // place and from a record in another.
  for (size_t var : vars) {
    const RelRow& other = in.rel_at(var, row);
    if (!other.none && other.src == rel.src && other.dst == rel.dst && *other.type == *rel.type) return true;
  }
  return false;
}

}  // namespace

// Returns the first error from a lookup or from emit, and nothing on success.
std::optional<ExecError> LinkBinder::run(BatchData& batch, Selection& sel, const Emit& emit) {
  rows_seen_ += sel.size();
  // Record-based RelRows point into these lists, so they are good only until the next batch
  // starts.
  for (Side& s : sides_) s.records.clear();
  const size_t var = *stage_.rel;
  const plan::Direction direction = stage_.step->direction;
  if (links_once(*stage_.step)) {
    // At most one relationship per row: bound in place.
    const bool back = direction == plan::Direction::kIncoming;
    batch.bind_rels_in_place(var);
    Selection kept;
    kept.reserve(sel.size());
    for (uint32_t row : sel) {
      const core::NodeId& from = batch.id_at(stage_.source, row);
      const core::NodeId& to = batch.id_at(stage_.target, row);
      // A backward step swaps the ends, so the flag flips with it. With key_is_source_ true and an
      // incoming step, find gets false and keys by the relationship's dst, which is still the
      // row's `from`.
      auto found = find(0, back ? to : from, back ? from : to, key_is_source_ != back);
      if (!found.ok()) return std::move(found).error();
      if (!found.value() || bound_apart(stage_.apart, batch, row, *found.value())) continue;
      batch.bind_rel(var, row, *found.value());
      kept.push_back(row);
    }
    sel.swap(kept);
    return sel.empty() ? std::nullopt : emit(batch, sel);
  }
  std::vector<uint32_t> parents;
  std::vector<RelRow> rels;
  // Builds output rows from the gathered pairs: a row with two matches appears twice in parents,
  // once per relationship. out_ is refilled on each call, so emit must be done with it on return.
  auto hand_on = [&]() -> std::optional<ExecError> {
    if (parents.empty()) return std::nullopt;
    out_.extend_from(batch, parents, all_slots_);
    for (uint32_t i = 0; i < rels.size(); ++i) out_.bind_rel(var, i, rels[i]);
    out_.mark_bound(var);
    Selection out_sel(parents.size());
    for (uint32_t i = 0; i < out_sel.size(); ++i) out_sel[i] = i;
    parents.clear();
    rels.clear();
    return emit(out_, out_sel);
  };
  for (uint32_t row : sel) {
    const core::NodeId& from = batch.id_at(stage_.source, row);
    const core::NodeId& to = batch.id_at(stage_.target, row);
    for (uint32_t t = 0; t < types_->size(); ++t) {
      for (const bool back : {false, true}) {
        if (!back && direction == plan::Direction::kIncoming) continue;
        // A self-loop matches an undirected step once.
        if (back && (direction == plan::Direction::kOutgoing || (direction == plan::Direction::kBoth && from == to))) {
          continue;
        }
        auto found = find(t, back ? to : from, back ? from : to, key_is_source_ != back);
        if (!found.ok()) return std::move(found).error();
        if (!found.value() || bound_apart(stage_.apart, batch, row, *found.value())) continue;
        parents.push_back(row);
        rels.push_back(*found.value());
      }
    }
    // Tested only between input rows, so a batch can exceed kBatchRows by part of one row's
    // matches, which number at most two per type.
    if (parents.size() >= kBatchRows) {
      if (auto failed = hand_on()) return failed;
    }
  }
  // Sends what is left; with nothing gathered, emit is not called.
  return hand_on();
}

}  // namespace velkor::query::batch
