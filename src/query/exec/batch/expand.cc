// ExpandRunner: one hop over a batch's rows, binding or counting.
#include "query/exec/batch/expand.h"

#include <algorithm>
#include <cmath>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/batch/degree_count.h"
#include "query/exec/walker/expand_into.h"
#include "query/exec/walker/partner_numbers.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_for_many.h"
#include "storage/read/csr_adjacency.h"
#include "storage/read/edges_lsn_omitted.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/partner_fetch.h"
#include "storage/read/partner_presence.h"
#include "storage/read/partner_scan_places.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// Sources whose counts are kept for later rows, at most.
constexpr size_t kMaxCounted = size_t{1} << 24;

// The distinct nodes among `rows` each drawn from `nodes` alike.
double expected_distinct(double rows, double nodes) {
  // The expected share of nodes met is 1 - e^(-rows/nodes): 1,000 rows over 1,000 nodes give about
  // 632. The negated tests also turn NaN estimates into 0, and expm1 keeps precision where rows
  // are few against nodes.
  if (!(rows > 0) || !(nodes > 0)) return 0.0;
  return nodes * -std::expm1(-rows / nodes);
}

}  // namespace

ExpandRunner::ExpandRunner(walker::Walker& w, const Pipeline& pipe, const ExpandStage& stage,
                           const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
    : w_(w), pipe_(pipe), stage_(stage), op_(*stage.op), out_(nodes, sources, pipe), keyed_out_(nodes, sources, pipe) {}

ExpandRunner::~ExpandRunner() = default;

// Settles, before any listing, what the hops are read from. A step whose relationship has
// properties read takes a listing by rows or relationship columns; any other takes partners by
// rows, by ranged reads per batch or from adjacency blocks. What is not read here stays null and
// is read source by source in list_relationships or list_partners. With `from` null, a step with
// properties does not try the listing by rows.
std::optional<ExecError> ExpandRunner::prepare(size_t sources, const storage::ProjectedNodes* from) {
  prepared_ = true;
  types_ = op_.types ? &*op_.types : &w_.all_edge_types();
  if (!op_.target_labels.empty()) label_ = op_.target_labels.front();
  if (binds()) {
    for (const PropertyRef& ref : pipe_.properties) {
      if (ref.var == stage_.rel) with_records_ = true;
      if (ref.var == stage_.target) target_names_.push_back(ref.name);
    }
  }
  target_values_ = !target_names_.empty();
  out_blocks_.assign(types_->size(), nullptr);
  in_blocks_.assign(types_->size(), nullptr);
  out_keys_.resize(types_->size());
  in_keys_.resize(types_->size());
  // The larger of the batch at hand and the plan's estimate: 1,000 sources in the batch against 50
  // estimated count as 1,000. The thresholds below weigh this number against the cost of reading a
  // type whole.
  const size_t many = std::max(sources, static_cast<size_t>(stage_.estimated_sources));
  if (with_records_) {
    if (stage_.rows_listing && from != nullptr) {
      auto by_rows = read_by_rows(many, *from);
      if (!by_rows.ok()) return std::move(by_rows).error();
      if (by_rows.value()) return std::nullopt;
    }
    if (auto failed = read_columns(many)) return failed;
    // Targets scanned before the columns were read: their places now.
    return scanned_ ? make_places() : std::nullopt;
  }
  many_sources_ = many;
  if (rows_wanted_) {
    // Listed by rows where a block would be read whole for as many: no
    // block built.
    const uint64_t due = storage::AdjacencyCache::reads_before_build(
        storage::edge_table_bytes(w_.snapshot(), (*types_)[0], goes_in(op_.direction) ? storage::EdgeDirection::kIn
                                                                                       : storage::EdgeDirection::kOut));
    if (many >= due) return std::nullopt;
    rows_wanted_ = false;
  }
  // Where ranged reads are due no block is built: read_batch then fetches the partners of each
  // batch's sources together. They are tried for one type taken one way, so a step with several
  // types, both directions or a closing step goes to blocks.
  if (types_->size() == 1 && op_.direction != plan::Direction::kBoth && stage_.closing_step == nullptr &&
      core::switch_on("VELKOR_RANGED_EXPANDS")) {
    const auto direction =
        op_.direction == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
    auto served = storage::ranged_expansion_due(w_.snapshot(), types_->front(), direction, many);
    if (!served.ok()) return walker::from_storage(served.error());
    ranged_ = served.value();
    if (ranged_) return std::nullopt;
  }
  return read_blocks();
}

// Asks for a block for each type and each direction the step takes, given many_sources_. A slot
// left null is no error: list_partners then reads that type's partners in another way.
std::optional<ExecError> ExpandRunner::read_blocks() {
  const size_t many = many_sources_;
  for (size_t t = 0; t < types_->size(); ++t) {
    for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
      if (direction == storage::EdgeDirection::kOut ? !goes_out(op_.direction) : !goes_in(op_.direction)) continue;
      auto block = storage::adjacency_for_many(w_.snapshot(), (*types_)[t], direction, many);
      if (!block.ok()) return walker::from_storage(block.error());
      if (!block.value()) continue;
      (direction == storage::EdgeDirection::kOut ? out_blocks_ : in_blocks_)[t] = std::move(*block.value());
    }
  }
  return std::nullopt;
}

// Reads each type and direction for which reading whole pays at this number of sources. The others
// keep null columns, so one step may list one type from columns and another record by record.
std::optional<ExecError> ExpandRunner::read_columns(size_t sources) {
  out_columns_.resize(types_->size());
  in_columns_.resize(types_->size());
  for (size_t t = 0; t < types_->size(); ++t) {
    for (storage::EdgeDirection direction : {storage::EdgeDirection::kOut, storage::EdgeDirection::kIn}) {
      const bool incoming = direction == storage::EdgeDirection::kIn;
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      // Reading the type whole costs about what building its adjacency
      // block does: worth it for as many sources as would have the block
      // built.
      const uint64_t due = storage::AdjacencyCache::reads_before_build(
          storage::edge_table_bytes(w_.snapshot(), (*types_)[t], direction));
      if (sources < due) continue;
      auto read = RelationshipColumns::read(w_.snapshot(), (*types_)[t], direction, pipe_, stage_.rel,
                                            !slice_without_ends_ && !rows_wanted_);
      if (!read.ok()) return std::move(read).error();
      // The bytes are charged before the columns are kept, so a refusal returns with the slot
      // still null.
      if (auto refused = columns_held_.grow(read.value()->held_bytes())) return refused;
      (incoming ? in_columns_ : out_columns_)[t] = std::move(read).value();
      core::profile::record("batch::expand.relationship_columns", 0);
    }
  }
  return std::nullopt;
}

// The position of the source among the ascending `keys`, or KeyPlaces::kNone when it is not there.
// The first scan met for this type and direction is the one whose merge is kept; sources from
// another scan, or from none, are found by binary search.
uint32_t ExpandRunner::key_index(const Source& source, uint32_t type, bool incoming,
                                 std::span<const core::NodeId> keys) {
  SourceKeys& known = (incoming ? in_keys_ : out_keys_)[type];
  if (source.scan != nullptr && (known.scan == nullptr || known.scan == source.scan)) {
    known.scan = source.scan;
    if (known.places.usable()) return known.places.key_at(source.place);
    // A merge of the scan's ids with the keys costs about what a sixteenth
    // of the scan's sources cost by binary search.
    if (!known.made && ++known.searches * 16 >= source.scan->ids.size() &&
        !columns_held_.grow(source.scan->ids.size() * sizeof(uint32_t))) {
      // Set before the result is known, so ids that yield no usable places are merged once only.
      // For a scan of 1,600 nodes the merge comes at the 100th search (100 * 16 = 1,600). Refused
      // memory leaves this unset and the binary search below goes on, without an error.
      known.made = true;
      known.places = KeyPlaces::of(source.scan->ids, keys);
      if (known.places.usable()) return known.places.key_at(source.place);
    }
  }
  auto it = std::lower_bound(keys.begin(), keys.end(), source.id);
  return it == keys.end() || *it != source.id ? KeyPlaces::kNone : static_cast<uint32_t>(it - keys.begin());
}

// Appends one Hop per relationship of the source in this type and direction, for steps whose
// relationship's properties are read. Hop::record means one of two things: the edge's number in
// the type's columns, or an index into records_ where the source's records were read alone.
// bind_chunk tells them apart by whether columns are held, so that must not change between listing
// and binding a hop.
std::optional<ExecError> ExpandRunner::list_relationships(const Source& from, uint32_t row, uint32_t type,
                                                          storage::EdgeDirection direction, bool skip_self) {
  const core::NodeId& source = from.id;
  const bool incoming = direction == storage::EdgeDirection::kIn;
  if (rows_step_) {
    // False means this source was not listed by rows; leave_rows then has to succeed before the
    // ways below are used.
    if (list_by_rows(from, row, type, incoming)) return std::nullopt;
    if (auto failed = leave_rows()) return failed;
  }
  if (const RelationshipColumns* columns = columns_of(type, incoming)) {
    const uint32_t k = key_index(from, type, incoming, columns->keys());
    if (k == KeyPlaces::kNone) return std::nullopt;
    const auto [first, end] = columns->edges_at(k);
    const uint32_t* places = placed(type, incoming, columns->size());
    for (uint64_t e = first; e < end; ++e) {
      const core::NodeId& partner = columns->partner(e);
      if (skip_self && partner == source) continue;
      if (closing_ && !keeps(partner)) continue;
      // Three cases: no places are held and the target is looked up later; the place is kMissing
      // and the relationship is dropped here; or the hop carries its target's place.
      if (places == nullptr) {
        hops_.push_back(Hop{row, type, static_cast<uint32_t>(e), incoming, partner, kUnplaced, static_cast<uint32_t>(e)});
      } else if (places[e] != core::IdIndex::kMissing) {
        hops_.push_back(
            Hop{row, type, static_cast<uint32_t>(e), incoming, partner, places[e], static_cast<uint32_t>(e)});
      }
    }
    return std::nullopt;
  }
  auto records = storage::edges_lsn_omitted(w_.snapshot(), source, (*types_)[type], direction);
  if (!records.ok()) return walker::from_storage(records.error());
  if (stage_.late_columns) {
    // Two counters a type, outgoing then incoming: type 1 taken incoming is slot 3.
    if (node_reads_.size() <= type * 2 + 1) node_reads_.resize(types_->size() * 2, 0);
    ++node_reads_[type * 2 + (incoming ? 1 : 0)];
  }
  for (storage::EdgeRecord& record : records.value()) {
    if (skip_self && record.src == source && record.dst == source) continue;
    const core::NodeId partner = incoming ? record.src : record.dst;
    if (closing_ && !keeps(partner)) continue;
    // The index is taken before the push below, so it is the position the record is about to get.
    // The partner was copied out earlier because the record is moved away.
    hops_.push_back(Hop{row, type, static_cast<uint32_t>(records_.size()), incoming, partner});
    records_.push_back(std::move(record));
  }
  return std::nullopt;
}

// Appends the hop of relationship `e` with its target's place where one is held, and drops it
// where the target is known to be missing. `edges` is the length of the list that `e` counts into.
void ExpandRunner::add_placed_hop(uint32_t row, uint32_t type, bool incoming, uint64_t e, size_t edges,
                                  const core::NodeId& partner, uint32_t record) {
  const uint32_t* places = placed(type, incoming, edges);
  if (places == nullptr) {
    hops_.push_back(Hop{row, type, record, incoming, partner, kUnplaced, static_cast<uint32_t>(e)});
    return;
  }
  const uint32_t at = places[e];
  if (at == core::IdIndex::kMissing) return;
  // An unplaced target is placed with the chunk (place_hops).
  hops_.push_back(Hop{row, type, record, incoming, partner, at, static_cast<uint32_t>(e)});
}

// Gives the chunk's hops their targets' places in the scan before bind_chunk reads them. Without a
// scan there is nothing to do, as targets are then tested by id.
void ExpandRunner::place_hops() {
  if (!scanned_) return;
  // Hops listed before the places were made take them where made since;
  // the rest are looked up by id.
  std::vector<uint32_t>& unplaced = unplaced_;
  unplaced.clear();
  for (uint32_t h = 0; h < hops_.size(); ++h) {
    Hop& hop = hops_[h];
    if (hop.at != kUnplaced) continue;
    // Places are numbered by edge, so a hop without an edge number has none to take and goes to
    // the look-up by id.
    if (hop.edge != kNoEdge && binds()) {
      const std::vector<uint32_t>& places = (hop.incoming ? in_places_ : out_places_)[hop.type];
      if (!places.empty() && places[hop.edge] != kUnplaced) {
        hop.at = places[hop.edge];
        continue;
      }
    }
    unplaced.push_back(h);
  }
  if (unplaced.empty()) return;
  const core::IdIndex& index = scan_index();
  constexpr size_t kAhead = 48;
  for (size_t u = 0; u < unplaced.size(); ++u) {
    // The index slot for the hop 48 entries ahead is fetched now, so that its memory has time to
    // arrive before its own look-up.
    if (u + kAhead < unplaced.size()) index.prefetch(hops_[unplaced[u + kAhead]].partner);
    Hop& hop = hops_[unplaced[u]];
    hop.at = target_place(hop.partner);
    if (hop.edge == kNoEdge || !binds()) continue;
    std::vector<uint32_t>& places = (hop.incoming ? in_places_ : out_places_)[hop.type];
    // Kept for the edge, so a later chunk that lists the same relationship takes the place without
    // a look-up.
    if (!places.empty()) places[hop.edge] = hop.at;
  }
}

// Makes, for each type and direction held as columns or as a block, one place per relationship:
// the target's position in the scan, or kMissing. The node table's rows are tried first, then the
// places kept for the scan. Where neither serves, a binding step keeps the list unplaced and
// place_hops fills it as hops are met. With `keep_made`, lists already of the right length are
// left alone.
std::optional<ExecError> ExpandRunner::make_places(bool keep_made) {
  // A count places its hops where the steps are laid out by the node
  // table's rows: whether a target is present is then known by its
  // relationship, without the scan's id index, and nothing else.
  const bool counts = !binds();
  if (rows_step_) return std::nullopt;  // each hop placed by its partner's row
  if (counts && row_places().empty() && !core::switch_on("VELKOR_SCAN_PLACES")) return std::nullopt;
  out_places_.resize(types_->size());
  in_places_.resize(types_->size());
  for (size_t t = 0; t < types_->size(); ++t) {
    for (bool incoming : {false, true}) {
      size_t edges = 0;
      if (const RelationshipColumns* columns = columns_of(static_cast<uint32_t>(t), incoming)) {
        if (!columns->has_ends()) continue;  // listed by rows, each hop placed as listed
        edges = columns->size();
      } else if (const storage::SharedCsr& block = (incoming ? in_blocks_ : out_blocks_)[t]) {
        edges = block->partners.size();
      }
      if (edges == 0) continue;
      if (keep_made && (incoming ? in_places_ : out_places_)[t].size() == edges) continue;
      if (auto refused = columns_held_.grow(edges * sizeof(uint32_t))) {
        if (counts) continue;  // looked up by id instead
        return refused;
      }
      std::vector<uint32_t>& places = (incoming ? in_places_ : out_places_)[t];
      places.assign(edges, kUnplaced);
      if (auto failed = place_by_rows(static_cast<uint32_t>(t), incoming, places)) return failed;
      // The first slot stands for the whole list: place_by_rows and place_by_scan write either
      // every slot or none.
      if (places.front() == kUnplaced) place_by_scan(static_cast<uint32_t>(t), incoming, places);
      // Placed by rows or by the scan, every relationship is; else a count
      // looks its targets up by id.
      if (counts && places.front() == kUnplaced) places = {};
    }
  }
  return std::nullopt;
}

// For each row of the node table, the place in the target scan of the node stored there.
// Placements at rows 4, 0 and 2 give [1, missing, 2, missing, 0]. The result is empty when the map
// cannot be made: no sole node table, nodes without a placement, placements in several tables, or
// memory refused. Callers must read empty as unavailable, not as a scan in which every target is
// missing.
const std::vector<uint32_t>& ExpandRunner::row_places() {
  if (row_places_made_) return row_places_;
  // Set first, so that a failed attempt is not repeated for every type and direction.
  row_places_made_ = true;
  const storage::Snapshot& snapshot = w_.snapshot();
  const auto& placements = target_scan_.placements;
  if (storage::sole_node_table(snapshot) == nullptr || placements.size() != target_scan_.ids.size() ||
      placements.empty()) {
    return row_places_;
  }
  uint32_t rows = 0;
  for (const auto& at : placements) {
    if (at.table != placements.front().table) return row_places_;
    rows = std::max(rows, at.row + 1);
  }
  if (columns_held_.grow(uint64_t{rows} * sizeof(uint32_t))) return row_places_;
  row_places_.assign(rows, core::IdIndex::kMissing);
  for (uint32_t p = 0; p < placements.size(); ++p) {
    // A target that fails its tests is entered as missing, so its relationships drop out together
    // with those to nodes the scan did not list.
    row_places_[placements[p].row] = tests_ && !tests_->passes(p) ? core::IdIndex::kMissing : p;
  }
  return row_places_;
}

// Fills `places` from the partner rows of the step's row-aligned layout, through row_places.
// Declining is no error: without a cache, a row map or a layout with the same number of
// relationships, it returns with `places` untouched and the caller tries another way. An error
// means that storage failed.
std::optional<ExecError> ExpandRunner::place_by_rows(uint32_t type, bool incoming, std::vector<uint32_t>& places) {
  const RelationshipColumns* columns = columns_of(type, incoming);
  const storage::SharedCsr& block = (incoming ? in_blocks_ : out_blocks_)[type];
  const storage::Snapshot& snapshot = w_.snapshot();
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr || row_places().empty()) return std::nullopt;
  auto laid = storage::row_aligned_step(
      snapshot, (*types_)[type], incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
      [&](const storage::SharedCsr& of) {
        return cache->partner_ranks(snapshot, of, [&] { return walker::rank_block_partners(*of); });
      });
  if (!laid.ok()) return walker::from_storage(laid.error());
  if (!laid.value() || laid.value()->relationships() != places.size()) return std::nullopt;
  const storage::RowAlignedStep& step = *laid.value();
  auto partner = [&](uint64_t e) -> const core::NodeId& {
    return columns != nullptr ? columns->partner(e) : block->partners[e];
  };
  auto place_of = [&](uint64_t e) {
    // The map ends at the highest row the scan listed, so a row past its end belongs to a node
    // outside the scan.
    const uint32_t row = step.partner_row(e);
    return row < row_places_.size() ? row_places_[row] : core::IdIndex::kMissing;
  };
  // Both list the step's live relationships by key, then partner, when
  // they read the same tables; a sample of them checks that they do.
  constexpr uint64_t kCheckEvery = 61;
  for (uint64_t e = 0; e < places.size(); e += kCheckEvery) {
    const uint32_t at = place_of(e);
    // Edges 0, 61, 122 and so on are compared by id. One mismatch means that the two lists are
    // numbered differently, so nothing may be written. A sampled partner outside the scan has no
    // id to compare with and is passed over.
    if (at != core::IdIndex::kMissing && target_scan_.ids[at] != partner(e)) return std::nullopt;
  }
  for (uint64_t e = 0; e < places.size(); ++e) places[e] = place_of(e);
  core::profile::record("batch::expand.row_places", 0);
  return std::nullopt;
}

// Fills `places` from those kept with the adjacency block for this scan. It leaves the list
// untouched when there is no cache, no block at hand, another length or, for columns, a single
// partner out of step; targets are then looked up by id.
void ExpandRunner::place_by_scan(uint32_t type, bool incoming, std::vector<uint32_t>& places) {
  const storage::Snapshot& snapshot = w_.snapshot();
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (cache == nullptr || !core::switch_on("VELKOR_SCAN_PLACES")) return;
  storage::SharedCsr block = (incoming ? in_blocks_ : out_blocks_)[type];
  if (block == nullptr) {
    // Columns list the step's live relationships as its exact block does:
    // the block's places serve them where every partner is the same. The
    // block is taken only where held (or due): built for them alone, it
    // would cost more than the look-ups it spares, and turn the node by
    // node reads of the statement's other steps over to it.
    auto held = storage::adjacency_when_due(
        snapshot, (*types_)[type], incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut);
    if (!held.ok() || !held.value() || *held.value() == nullptr) return;  // looked up by id, which reports any fault
    block = std::move(*held.value());
  }
  // Places are matched to relationships by position alone, so lists of different length cannot
  // share them.
  if (block->partners.size() != places.size()) return;
  if (const RelationshipColumns* columns = columns_of(type, incoming)) {
    for (uint64_t e = 0; e < places.size(); ++e) {
      if (columns->partner(e) != block->partners[e]) return;
    }
  }
  const std::string_view scan_name = label_ ? *label_ : std::string_view("\n(every node)");
  auto kept = storage::partner_scan_places(snapshot, block, target_scan_.ids, scan_name,
                                           [&](const storage::SharedCsr& of) {
                                             return cache->partner_ranks(
                                                 snapshot, of, [&] { return walker::rank_block_partners(*of); });
                                           },
                                           target_scan_.id_index.get());
  if (kept == nullptr) return;
  const std::vector<uint32_t>& at = *kept;
  for (uint64_t e = 0; e < places.size(); ++e) {
    // The kept list is made without tests_, so the tests are applied while copying: an unscanned
    // target and a failing one both become kMissing.
    places[e] = at[e] == storage::kNotScanned || (tests_ && !tests_->passes(at[e])) ? core::IdIndex::kMissing : at[e];
  }
  core::profile::record("batch::expand.scan_places", 0);
}

// Lists the source's partners for steps that read no relationship property, trying in turn the
// rows, the type's block, the batch's ranged read and a read of this source alone. Hops found in a
// block carry their edge number, so that places can serve them; those of the last two ways have
// only the partner's id.
std::optional<ExecError> ExpandRunner::list_partners(const Source& from, uint32_t row, uint32_t type,
                                                     storage::EdgeDirection direction, bool skip_self) {
  const core::NodeId& source = from.id;
  const bool incoming = direction == storage::EdgeDirection::kIn;
  if (rows_step_) {
    if (list_by_rows(from, row, type, incoming)) return std::nullopt;
    if (auto failed = leave_rows()) return failed;
  }
  // Both lists ascending: the closing node's is met in one pass.
  walker::SortedHolds closes(closing_partners_);
  auto add = [&](std::span<const core::NodeId> partners) {
    for (const core::NodeId& partner : partners) {
      if (skip_self && partner == source) continue;
      if (closing_ && closes(partner) == stage_.closing_anti) continue;
      hops_.push_back(Hop{row, type, 0, incoming, partner});
    }
  };
  const storage::SharedCsr& block = incoming ? in_blocks_[type] : out_blocks_[type];
  if (block != nullptr) {
    const uint32_t k = key_index(from, type, incoming, block->vertices);
    if (k == KeyPlaces::kNone) return std::nullopt;
    const uint64_t first = block->offsets[k];
    const std::span<const core::NodeId> partners =
        std::span(block->partners).subspan(first, block->offsets[k + 1] - first);
    // Pays when the closing list is shorter than the source's. An anti step is excluded because it
    // keeps the partners that are not in the closing list, so every partner has to be visited.
    if (closing_ && !stage_.closing_anti && closing_partners_.size() < partners.size()) {
      // Each partner the closing step links, looked up in the (longer)
      // ascending list of the source's.
      auto it = partners.begin();
      // Each search starts where the last one ended, as both lists ascend. The inner loop takes
      // all parallel relationships to a partner: a source linked twice to it yields two hops. A
      // partner repeated in the closing list adds nothing, since its run has already been passed.
      for (const core::NodeId& partner : closing_partners_) {
        it = std::lower_bound(it, partners.end(), partner);
        for (; it != partners.end() && *it == partner; ++it) {
          if (skip_self && partner == source) continue;
          const auto j = static_cast<uint64_t>(it - partners.begin());
          add_placed_hop(row, type, incoming, first + j, block->partners.size(), partner, 0);
        }
      }
      return std::nullopt;
    }
    const uint32_t* places = placed(type, incoming, block->partners.size());
    // run sets listed_counts_ for a pure count. The total is added to the row's entry rather than
    // stored, because other types and directions, and count_chunk, may add to the same row.
    if (listed_counts_ != nullptr && places != nullptr) {
      // A count whose every relationship is placed counts in place: no hop
      // is listed only to be counted.
      uint64_t held = 0;
      for (size_t j = 0; j < partners.size(); ++j) {
        if (places[first + j] == core::IdIndex::kMissing || (skip_self && partners[j] == source)) continue;
        if (closing_ && closes(partners[j]) == stage_.closing_anti) continue;
        ++held;
      }
      (*listed_counts_)[row] += held;
      counted_in_place_ = true;
      return std::nullopt;
    }
    for (size_t j = 0; j < partners.size(); ++j) {
      const core::NodeId& partner = partners[j];
      if (skip_self && partner == source) continue;
      if (closing_ && closes(partner) == stage_.closing_anti) continue;
      if (places == nullptr) {
        hops_.push_back(Hop{row, type, 0, incoming, partner, kUnplaced, static_cast<uint32_t>(first + j)});
      } else if (places[first + j] != core::IdIndex::kMissing) {
        hops_.push_back(Hop{row, type, 0, incoming, partner, places[first + j], static_cast<uint32_t>(first + j)});
      }
    }
    return std::nullopt;
  }
  // No value means that the source was not part of a ranged read, not that it has no partners; a
  // source that was read without partners gives an empty span.
  if (std::optional<std::span<const core::NodeId>> listed = batch_partners(source)) {
    add(*listed);
    return std::nullopt;
  }
  auto partners = w_.snapshot().sorted_partners(from.id, (*types_)[type], direction);
  if (!partners.ok()) return walker::from_storage(partners.error());
  add(partners.value());
  return std::nullopt;
}

// Reads the partners of all the batch's sources together, for ranged steps. The sources are sorted
// and made distinct, so a hub under many rows is asked for once. What the batch before left is
// dropped first, so that batch_partners cannot answer from it.
std::optional<ExecError> ExpandRunner::read_batch(const BatchData& in, const Selection& sel) {
  batch_ids_.clear();
  batch_ = {};
  if (!ranged_ || sel.empty()) return std::nullopt;
  std::vector<core::NodeId> ids;
  ids.reserve(sel.size());
  for (uint32_t row : sel) ids.push_back(in.id_at(stage_.source, row));
  ids = storage::sorted_unique_ids(std::move(ids));
  const auto direction =
      op_.direction == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
  auto read = storage::ranged_partners_of_batch(w_.snapshot(), types_->front(), direction, ids);
  if (!read.ok()) return walker::from_storage(read.error());
  if (!read.value()) return std::nullopt;  // read node by node
  // Entry i of batch_ belongs to batch_ids_[i]. batch_partners finds the position in one and reads
  // the other, so the two must be set together and the ids not reordered afterwards.
  batch_ = std::move(*read.value());
  batch_ids_ = std::move(ids);
  core::profile::record("batch::expand.ranged_batch", 0);
  return std::nullopt;
}

std::optional<std::span<const core::NodeId>> ExpandRunner::batch_partners(const core::NodeId& source) const {
  auto it = std::lower_bound(batch_ids_.begin(), batch_ids_.end(), source);
  if (it == batch_ids_.end() || *it != source) return std::nullopt;
  return batch_.partners_of(static_cast<size_t>(it - batch_ids_.begin()));
}

// Makes closing_partners_ the list for `node`. Just the last node's list is kept, so consecutive
// rows with the same closing node cost one read, while rows that alternate between two nodes cause
// a read each time.
std::optional<ExecError> ExpandRunner::read_closing(const core::NodeId& node) {
  if (closing_node_ && *closing_node_ == node) return std::nullopt;
  const plan::Expand& step = *stage_.closing_step;
  const std::vector<std::string>& types = step.types ? *step.types : w_.all_edge_types();
  // The partners from which the closing step reaches the node: run from
  // the node to the partner, the step is taken the other way round.
  plan::Direction direction = step.direction;
  if (stage_.closing_from_node && direction != plan::Direction::kBoth) {
    direction = direction == plan::Direction::kOutgoing ? plan::Direction::kIncoming : plan::Direction::kOutgoing;
  }
  // A step that reads its partners node by node reads the closing node's
  // so too; one that holds a type's block or columns may take blocks.
  bool by_reads = true;
  for (uint32_t t = 0; t < types_->size() && by_reads; ++t) {
    by_reads = out_blocks_[t] == nullptr && in_blocks_[t] == nullptr && columns_of(t, false) == nullptr &&
               columns_of(t, true) == nullptr;
  }
  auto listed = by_reads ? walker::closing_list_read(w_.snapshot(), node, types, direction)
                         : walker::closing_list_of(w_.bound_links(), node, types, direction);
  if (!listed.ok()) return std::move(listed).error();
  closing_partners_ = std::move(listed).value();
  // Set with the list, after the read has succeeded, so that the node and its partners always
  // belong together.
  closing_node_ = node;
  return std::nullopt;
}

// Found in the closing list for a plain closing step, not found for an anti one. The binary search
// needs closing_partners_ in ascending order.
bool ExpandRunner::keeps(const core::NodeId& partner) const {
  return std::binary_search(closing_partners_.begin(), closing_partners_.end(), partner) != stage_.closing_anti;
}

// Appends all hops of one source, type by type, outgoing before incoming. Whether whole
// relationships or bare partners are listed was settled in prepare and is the same for each type.
std::optional<ExecError> ExpandRunner::list_hops(const Source& source, uint32_t row) {
  // An undirected self-loop was listed going out.
  const bool both = op_.direction == plan::Direction::kBoth;
  for (uint32_t t = 0; t < types_->size(); ++t) {
    if (with_records_) {
      if (goes_out(op_.direction)) {
        if (auto failed = list_relationships(source, row, t, storage::EdgeDirection::kOut, false)) return failed;
      }
      if (goes_in(op_.direction)) {
        if (auto failed = list_relationships(source, row, t, storage::EdgeDirection::kIn, both)) return failed;
      }
      continue;
    }
    if (goes_out(op_.direction)) {
      if (auto failed = list_partners(source, row, t, storage::EdgeDirection::kOut, false)) return failed;
    }
    if (goes_in(op_.direction)) {
      if (auto failed = list_partners(source, row, t, storage::EdgeDirection::kIn, both)) return failed;
    }
  }
  return std::nullopt;
}

// Settles how the chunk's targets are tested, in one of four ways that target_present then
// follows: the scan of the label, the property values of the distinct targets, the knowledge that
// every partner is live, or one presence flag per distinct target. The choice for or against the
// scan is made once; without a scan, values and flags are read anew for each chunk.
std::optional<ExecError> ExpandRunner::read_targets(size_t sources) {
  if (scanned_) return std::nullopt;  // the scan's index decides
  if (scan_decided_ && ends_live_) return std::nullopt;  // every partner present
  auto list_met = [this] {
    std::vector<core::NodeId> met;
    met.reserve(hops_.size());
    for (const Hop& hop : hops_) met.push_back(hop.partner);
    ascending_ = storage::sorted_unique_ids(met);
  };
  if (!scan_decided_) {
    // Targets that are a good part of the label's nodes (over the whole
    // run) are found faster among the ids one scan of it gives than one
    // by one.
    scan_decided_ = true;
    const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label_);
    const double label_nodes = nodes ? static_cast<double>(*nodes) : 0.0;
    // The plan's estimates decide first; else the first chunk's distinct
    // targets stand for each of as many chunks as the sources estimated
    // for the whole run fill.
    bool scan = nodes && planned_scan(label_nodes);
    if (nodes && !scan) {
      list_met();
      const double chunks = sources > 0 ? std::max(1.0, stage_.estimated_sources / static_cast<double>(sources)) : 1.0;
      // A chunk of 500 sources with 1,000 distinct targets, in a run estimated at 10,000 sources,
      // stands for 20 chunks: 1,000 * 20 * 4 = 80,000. That asks for the scan of a label with
      // 50,000 nodes, but not of one with 100,000.
      scan = static_cast<double>(ascending_.size()) * chunks * 4 >= label_nodes;
    }
    if (scan) return scan_targets();
    // The reads below need ascending_, which was not made above when the label's size is unknown.
    if (!nodes) list_met();
  } else {
    list_met();
  }
  if (!target_values_) {
    // Not scanned: where the tables tell every partner present, none is
    // looked up.
    if (auto failed = decide_ends_live()) return failed;
    if (ends_live_) return std::nullopt;
  }
  if (target_values_) {
    if (!stage_.target_tests.empty() && TargetTests::usable(stage_, w_.eval())) {
      // The tested properties first: the others are read only for the
      // targets that pass, and no row is made for the rest.
      const std::vector<std::string> tested = TargetTests::tested_names(pipe_, stage_);
      if (tested.size() < target_names_.size()) {
        auto failed = values_.read(w_.snapshot(), label_, ascending_, tested, nullptr, &w_.typed_columns());
        if (failed) return failed;
        ascending_ = TargetTests::passing(pipe_, stage_, values_, std::move(ascending_), w_.eval());
      }
    }
    return values_.read(w_.snapshot(), label_, ascending_, target_names_, nullptr, &w_.typed_columns());
  }
  auto held = storage::partners_present(w_.snapshot(), ascending_, label_);
  if (!held.ok()) return walker::from_storage(held.error());
  // Runs beside ascending_: flag i belongs to id i, which is how target_present reads it.
  present_ = std::move(held).value();
  return std::nullopt;
}

// True when the estimated sources, or the distinct targets expected from the estimated rows, reach
// a quarter of the label's nodes. For 100,000 nodes, 25,000 sources suffice; so do 30,000 rows,
// which meet about 25,900 distinct nodes.
bool ExpandRunner::planned_scan(double label_nodes) const {
  return stage_.estimated_sources * 4 >= label_nodes ||
         expected_distinct(stage_.estimated_rows, label_nodes) * 4 >= label_nodes;
}

// Scans the target label whole; from then on targets are found by their place in that scan instead
// of chunk by chunk.
std::optional<ExecError> ExpandRunner::scan_targets() {
  // With the properties the plan reads of the targets, which the batches
  // then read at each target's place in the scan.
  // Where the scan can take the target tests, the targets that fail them
  // are left out of it: missing, as failing ones are (target_tests.h).
  const bool tested = !stage_.target_tests.empty() && TargetTests::usable(stage_, w_.eval());
  std::vector<storage::ColumnTest> tests;
  if (tested) {
    if (auto in_scan = TargetTests::scan_tests(pipe_, stage_, w_)) tests = std::move(*in_scan);
  }
  auto scanned = storage::scan_label_projected(w_.snapshot(), label_, target_names_, nullptr, tests);
  if (!scanned.ok()) return walker::from_storage(scanned.error());
  target_scan_ = std::move(scanned).value();
  scanned_ = true;
  if (!tests.empty()) core::profile::record("batch::expand.target_tests_in_scan", 0);
  // Tests that the scan did not take are decided here, over the places of the finished scan. This
  // has to come before make_places, which enters failing targets as missing.
  if (tested && tests.empty()) {
    tests_ = std::make_unique<TargetTests>(pipe_, stage_, target_scan_, target_names_);
    tests_->decide(w_.eval());
  }
  if (auto refused = make_places()) return refused;
  // The distinct ids of the chunk are no longer asked for: the scan's index answers for every
  // target.
  ascending_.clear();
  return std::nullopt;
}

// The early form of the choice in read_targets. It rests on the plan's estimates alone, since no
// chunk has been listed yet.
std::optional<ExecError> ExpandRunner::scan_targets_as_planned() {
  scan_decided_ = true;
  const std::optional<uint64_t> nodes = storage::label_node_estimate(w_.snapshot(), label_);
  if (!nodes || !planned_scan(static_cast<double>(*nodes))) {
    scan_decided_ = false;  // the first chunk's partners decide
    return std::nullopt;
  }
  return scan_targets();
}

// The order matters: each test is meant for the case that those above it do not apply. The last
// one knows just the targets of the current chunk, so a node that is not among them comes out as
// absent.
bool ExpandRunner::target_present(const core::NodeId& id) const {
  if (scanned_) return scan_index().find(id) != core::IdIndex::kMissing;
  if (target_values_) return values_.find(id) != nullptr;
  if (ends_live_) return true;
  auto it = std::lower_bound(ascending_.begin(), ascending_.end(), id);
  return it != ascending_.end() && *it == id && present_[static_cast<size_t>(it - ascending_.begin())];
}

// Null for scanned targets, whose properties are read at their place in the scan, and for steps
// that read no target property.
const core::NodeValue* ExpandRunner::target_value(const core::NodeId& id) const {
  return target_values_ && !scanned_ ? values_.find(id) : nullptr;
}

// Turns the chunk's hops into output batches of at most kBatchRows rows, dropping hops whose
// target is absent. parents and taken run side by side, one entry per output row, and so does
// scan_rows when there is a scan. taken points into hops_, so hops_ must not change until the last
// batch has been handed on.
std::optional<ExecError> ExpandRunner::bind_chunk(BatchData& in, const Emit& emit) {
  std::vector<uint32_t> parents;
  std::vector<const Hop*> taken;
  std::vector<uint32_t> scan_rows;  // scanned_: each taken hop's target's place in the scan
  Selection sel;
  auto hand_on = [&]() -> std::optional<ExecError> {
    if (parents.empty()) return std::nullopt;
    out_.extend_from(in, parents, stage_.live_slots);
    if (stage_.folds()) bound_parents_.assign(parents.begin(), parents.end());
    out_.mark_bound(stage_.rel);
    out_.mark_bound(stage_.target);
    out_.set_node_scan(stage_.target, scanned_ ? &target_scan_ : nullptr, target_names_);
    for (uint32_t i = 0; i < taken.size(); ++i) {
      const Hop& hop = *taken[i];
      const core::NodeId& source = in.id_at(stage_.source, hop.row);
      RelRow rel;
      rel.type = &(*types_)[hop.type];
      const RelationshipColumns* columns = with_records_ ? columns_of(hop.type, hop.incoming) : nullptr;
      if (with_records_ && columns == nullptr) {
        const storage::EdgeRecord& record = records_[hop.record];
        rel.src = record.src;
        rel.dst = record.dst;
        rel.properties = &record.properties;
      } else {
        rel.columns = columns;
        rel.edge = hop.record;
        // These are the relationship's own ends, not the step's: for a hop listed as incoming, the
        // relationship starts at the partner and ends at the source.
        rel.src = hop.incoming ? hop.partner : source;
        rel.dst = hop.incoming ? source : hop.partner;
      }
      out_.bind_rel(stage_.rel, i, rel);
      if (scanned_) {
        out_.bind_scanned(stage_.target, i, hop.partner, scan_rows[i]);
      } else {
        out_.bind_node(stage_.target, i, hop.partner, target_value(hop.partner));
      }
    }
    sel.resize(parents.size());
    for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
    parents.clear();
    taken.clear();
    scan_rows.clear();
    // out_ is handed over by reference and filled again for the next batch, so the receiver must
    // be done with it when emit returns.
    return emit(out_, sel);
  };
  for (const Hop& hop : hops_) {
    if (scanned_) {
      // Hops listed before the scan was made are placed here.
      const uint32_t at = hop.at == kUnplaced ? target_place(hop.partner) : hop.at;
      if (at == core::IdIndex::kMissing) continue;
      scan_rows.push_back(at);
    } else if (!target_present(hop.partner)) {
      continue;
    }
    parents.push_back(hop.row);
    taken.push_back(&hop);
    if (parents.size() < kBatchRows) continue;
    if (auto failed = hand_on()) return failed;
  }
  // Hands on the remainder; when no row is left over, nothing is emitted.
  return hand_on();
}

// Sets each row's weight from its source's degree, without listing a partner. Rows that come to
// nothing are left out of the selection, except in an optional step, which keeps them all.
std::optional<ExecError> ExpandRunner::count_by_degrees(BatchData& in, const Selection& sel, const Emit& emit) {
  Selection kept;
  kept.reserve(sel.size());
  std::vector<uint64_t>& weights = in.weights_mut();
  for (uint32_t row : sel) {
    const Source from = source_of(in, row);
    const core::NodeId& source = from.id;
    uint64_t count = degrees_->count(source, from.scan, from.place);
    // The degrees decide only where every relationship of the type is in
    // the one table with a live, labelled partner: a bound one leaving the
    // source the step's way is among those counted, and is not the row's.
    for (size_t var : stage_.apart) {
      const RelRow& rel = in.rel_at(var, row);
      if (count > 0 && !rel.none && rel.type != nullptr && *rel.type == op_.types->front() &&
          (op_.direction == plan::Direction::kOutgoing ? rel.src : rel.dst) == source) {
        // A source of degree 3 whose earlier relationship is one of the three has 2 left. The
        // condition on count keeps the unsigned number from going below zero.
        --count;
      }
    }
    if (stage_.optional) {
      count_optional(in, row, count);
      continue;
    }
    if (count == 0 && !stage_.less_met_below) continue;
    if (stage_.exists_only) {
      // An existence test keeps the row once, with its weight unchanged, however many
      // relationships there are.
      kept.push_back(row);
      continue;
    }
    auto loops = self_loops(source, count);
    if (!loops.ok()) return std::move(loops).error();
    const uint64_t weight = counted_weight(in, row, count, loops.value());
    if (weight == 0) continue;
    weights[row] = weight;
    kept.push_back(row);
  }
  if (stage_.optional) kept.assign(sel.begin(), sel.end());
  if (kept.empty()) return std::nullopt;
  return emit(in, kept);
}

// An optional step keeps a row without matches as it was. With weight 3, a count of 4 gives
// matched 12 and weight 12; a count of 0 gives matched 0 and weight 3. An existence test leaves
// the weight alone and sets matched to that weight or to 0.
void ExpandRunner::count_optional(BatchData& in, uint32_t row, uint64_t count) const {
  // The matched weight is read only where the rows carry weights, which
  // they do once an Expand counted.
  std::vector<uint64_t>& weights = in.weights_mut();
  std::vector<uint64_t>& matched = in.matched_mut();
  if (stage_.exists_only) {
    matched[row] = count > 0 ? weights[row] : 0;
    return;
  }
  // Must come before the next line, which overwrites the weight that is read here.
  matched[row] = weights[row] * count;
  weights[row] *= std::max<uint64_t>(count, 1);
}

// The far end of the row's earlier relationship `var` if this step could take it from `source`,
// else null. A self-loop in an undirected step meets the outgoing test first, so it is given once.
const core::NodeId* ExpandRunner::apart_partner(const BatchData& in, uint32_t row, size_t var,
                                                const core::NodeId& source) const {
  const RelRow& rel = in.rel_at(var, row);
  if (std::find(types_->begin(), types_->end(), *rel.type) == types_->end()) return nullptr;
  if (goes_out(op_.direction) && rel.src == source) return &rel.dst;
  if (goes_in(op_.direction) && rel.dst == source) return &rel.src;
  return nullptr;
}

// How many of the row's earlier relationships are among those counted for its source; run takes
// them off, since a row may not use a relationship twice. They go through the same kinds of test
// as the hops: type, direction, closing step and presence of the target. Leaving one out would
// subtract a relationship that was never counted.
uint64_t ExpandRunner::apart_listed(const BatchData& in, uint32_t row, const core::NodeId& source) const {
  uint64_t listed = 0;
  for (size_t k = 0; k < stage_.apart.size(); ++k) {
    // The closing step's answer was stored by keep_apart_bits, as closing_partners_ may by now
    // belong to another row.
    if (closing_ && ((apart_kept_[row] >> k) & 1U) == 0) continue;
    const core::NodeId* partner = apart_partner(in, row, stage_.apart[k], source);
    if (partner != nullptr && (scanned_ ? held_target(*partner) : target_present(*partner))) ++listed;
  }
  return listed;
}

// Stores, while the row's closing list is at hand, which earlier relationships pass the closing
// step: bit k for stage_.apart[k]. With the first and the third kept, the byte is 5. A byte has
// room for k up to 7.
void ExpandRunner::keep_apart_bits(const BatchData& in, uint32_t row, const core::NodeId& source) {
  uint8_t bits = 0;
  for (size_t k = 0; k < stage_.apart.size(); ++k) {
    const core::NodeId* partner = apart_partner(in, row, stage_.apart[k], source);
    if (partner != nullptr && keeps(*partner)) bits = static_cast<uint8_t>(bits | (1U << k));
  }
  apart_kept_[row] = bits;
}

// Asks the cheapest source first: the place in the hop, then the place of its edge if that was
// made after the hop was listed, then a look-up by id.
bool ExpandRunner::counted_present(const Hop& hop) const {
  if (scanned_ && hop.at != kUnplaced) return hop.at != core::IdIndex::kMissing;
  const std::vector<std::vector<uint32_t>>& of = hop.incoming ? in_places_ : out_places_;
  if (scanned_ && hop.edge != kNoEdge && hop.type < of.size() && hop.edge < of[hop.type].size()) {
    const uint32_t at = of[hop.type][hop.edge];
    if (at != kUnplaced) return at != core::IdIndex::kMissing;
  }
  return target_present(hop.partner);
}

// Adds to the counts rather than setting them, as list_partners may already have counted part of a
// row in place.
void ExpandRunner::count_chunk(std::vector<uint64_t>& counts) {
  for (const Hop& hop : hops_) {
    if (counted_present(hop)) ++counts[hop.row];
  }
}

// Whether a source's count may serve later rows. With a closing step it depends on the closing
// node too. With earlier relationships to tell apart, apart_listed must test partners for rows
// that list nothing, and presence flags read without a scan cover the current chunk alone.
bool ExpandRunner::counts_memoized() const {
  return !stage_.sources_distinct && stage_.closing_step == nullptr && (stage_.apart.empty() || scanned_);
}

bool ExpandRunner::held_target(const core::NodeId& id) const { return scan_index().find(id) != core::IdIndex::kMissing; }

const core::IdIndex& ExpandRunner::scan_index() const {
  // A kept scan's index is made once for every statement that takes it.
  if (target_scan_.id_index != nullptr) return target_scan_.id_index->of(target_scan_.ids);
  if (!scan_indexed_) {
    scan_indexed_ = true;
    scan_index_.reserve(target_scan_.ids.size());
    // The value stored is the node's position in the scan's ids, so a find gives its place
    // directly.
    for (size_t k = 0; k < target_scan_.ids.size(); ++k) scan_index_.insert(target_scan_.ids[k], static_cast<uint32_t>(k));
  }
  return scan_index_;
}

// Runs the step over one batch in the first way that applies: degrees by type, one table's
// degrees, the folds, then listing. Listing gathers hops source by source into chunks and resolves
// a chunk once it is large enough. A binding step emits from within its chunks; a count fills
// `counts` and emits the input batch once at the end, with new weights.
std::optional<ExecError> ExpandRunner::run(BatchData& in, const Selection& sel, const Emit& emit) {
  if (stage_.counts_only && stage_.type_degrees && !degrees_decided_) {
    // Decided on the first batch and kept, so later batches go the same way without asking again.
    degrees_decided_ = true;
    auto made = count_types_by_degrees();
    if (!made.ok()) return std::move(made).error();
    by_types_ = made.value();
  }
  if (by_types_) return emit_by_types(in, sel, emit);
  if (stage_.counts_only && !degrees_decided_) {
    // Degrees that decide the counts spare listing and building blocks.
    degrees_decided_ = true;
    auto made = DegreeCount::of(w_.snapshot(), stage_);
    if (!made.ok()) return std::move(made).error();
    degrees_ = std::move(made).value();
  }
  if (degrees_) return count_by_degrees(in, sel, emit);
  if (stage_.slice_fold) return slice_fold(in, sel, emit);
  if (stage_.folds()) return fold(in, sel, emit);
  if (!prepared_) {
    if (auto failed = prepare_from(in, sel.size())) return failed;
    closing_ = stage_.closing_step != nullptr;
    if (closing_) core::profile::record(stage_.closing_anti ? "batch::expand.closing_anti" : "batch::expand.closing", 0);
    // An existence test stops at its first hits only with the targets
    // scanned, and a count counts in place only with its relationships
    // placed: where the plan's estimates ask for the scan, it is made
    // before the first chunk is listed.
    if ((stage_.first_hit || !binds()) && !with_records_) {
      if (auto failed = scan_targets_as_planned()) return failed;
    }
  }
  if (auto failed = read_late_columns()) return failed;
  if (auto failed = read_batch(in, sel)) return failed;
  HeldMemory held("Expand");
  std::vector<uint64_t> counts;
  // Indexed by the row's number in the batch, not by its position in `sel`, hence the size of the
  // whole batch.
  if (stage_.counts_only) counts.assign(in.size(), 0);
  // Counted in place while listed (list_partners), for this call only.
  struct CountsInPlace {
    std::vector<uint64_t>*& at;
    // `counts` is local to this call, so the member pointer must be cleared on each way out,
    // errors included.
    ~CountsInPlace() { at = nullptr; }
  } counts_in_place{listed_counts_};
  if (stage_.counts_only && !binds()) listed_counts_ = &counts;
  if (stage_.counts_only && closing_ && !stage_.apart.empty()) apart_kept_.assign(in.size(), 0);
  std::vector<uint32_t> chunk_rows;
  bool listed_first_hits = false;
  // Finishes a chunk. Targets are settled before hops are placed or counted, since both depend on
  // whether a scan was made. Hops, records and the chunk's rows are cleared together: hops refer
  // to records by index, and the next chunk numbers its records from 0 again.
  auto resolve = [&]() -> std::optional<ExecError> {
    if (auto stop = walker::deadline_error()) return stop;
    const uint64_t bytes = hops_.size() * sizeof(Hop) + records_.size() * (sizeof(storage::EdgeRecord) + 64);
    if (auto refused = held.set(bytes)) return refused;
    if (auto failed = read_targets(chunk_rows.size())) return failed;
    if (binds()) place_hops();
    if (stage_.counts_only) {
      count_chunk(counts);
      for (uint32_t row : chunk_rows) {
        const core::NodeId& source = in.id_at(stage_.source, row);
        // A source met again (a hub under many rows) is not listed again.
        if (counts_memoized() && counted_.find(source) == core::IdIndex::kMissing &&
            counted_values_.size() < kMaxCounted) {
          counted_.insert(source, static_cast<uint32_t>(counted_values_.size()));
          // Stored before the row's own earlier relationships are taken off: the full count
          // belongs to the source, the deduction to the row. A source with 5 is stored as 5 even
          // if this row goes on with 4.
          counted_values_.push_back(counts[row]);
        }
        // The min keeps the unsigned count from wrapping below zero.
        if (!stage_.apart.empty()) counts[row] -= std::min(apart_listed(in, row, source), counts[row]);
      }
    } else if (auto failed = bind_chunk(in, emit)) {
      return failed;
    }
    release_hops();
    records_.clear();
    chunk_rows.clear();
    return std::nullopt;
  };
  for (uint32_t row : sel) {
    const core::NodeId& source = in.id_at(stage_.source, row);
    if (stage_.counts_only && !stage_.sources_distinct) {
      const uint32_t at = counted_.find(source);
      if (at != core::IdIndex::kMissing) {
        // Known from an earlier row, so nothing is listed; this row's own deduction is still due.
        counts[row] = counted_values_[at];
        if (!stage_.apart.empty()) counts[row] -= std::min(apart_listed(in, row, source), counts[row]);
        continue;
      }
    }
    if (closing_) {
      // The closing list must be this row's before its hops are listed, as the listing filters by
      // it.
      if (auto failed = read_closing(in.id_at(stage_.closing_node, row))) return failed;
      if (!apart_kept_.empty()) keep_apart_bits(in, row, source);
    }
    const bool first_hits = lists_first_hits();
    listed_first_hits = listed_first_hits || first_hits;
    if (auto failed = first_hits ? list_first_hits(source_of(in, row), row) : list_hops(source_of(in, row), row)) {
      return failed;
    }
    chunk_rows.push_back(row);
    // Tested only between sources, so the hops of one source never fall into two chunks and its
    // count is complete when it is stored for later rows. A chunk may therefore grow past the
    // limit by one source's hops.
    if (hops_.size() < chunk_hops()) continue;
    if (auto failed = resolve()) return failed;
  }
  // Rows counted in place have no hops, but are kept and told apart alike.
  if (!hops_.empty() || (scanned_ && !chunk_rows.empty())) {
    if (auto failed = resolve()) return failed;
  }
  if (counted_in_place_) core::profile::record("batch::expand.counted_in_place", 0);
  counted_in_place_ = false;
  if (listed_first_hits) core::profile::record("batch::expand.first_hits", 0);
  // A binding step has emitted its rows from within the chunks; what follows is for counts.
  if (!stage_.counts_only) return std::nullopt;
  if (stage_.optional) {
    for (uint32_t row : sel) count_optional(in, row, counts[row]);
    Selection all(sel.begin(), sel.end());
    return emit(in, all);
  }
  Selection kept;
  std::vector<uint64_t>& weights = in.weights_mut();
  for (uint32_t row : sel) {
    if (stage_.exists_only) {
      if (counts[row] != 0) kept.push_back(row);
      continue;
    }
    auto loops = self_loops(in.id_at(stage_.source, row), counts[row]);
    if (!loops.ok()) return std::move(loops).error();
    const uint64_t weight = counted_weight(in, row, counts[row], loops.value());
    // Zero either because nothing was counted or because all of the weight was taken off as met
    // again; the row goes in both cases.
    if (weight == 0) continue;
    weights[row] = weight;
    kept.push_back(row);
  }
  if (kept.empty()) return std::nullopt;
  return emit(in, kept);
}

// Gives 1 when the source has a relationship of the step's type to itself, else 0. Nothing is read
// unless the plan asks for loops and the source counted something. The nodes concerned are
// gathered at the first such call, by reading the type whole, and kept for later ones.
core::Result<uint64_t, ExecError> ExpandRunner::self_loops(const core::NodeId& source, uint64_t count) {
  if (!stage_.met_again_loops || count == 0) return uint64_t{0};
  if (!loop_nodes_) {
    const bool incoming = op_.direction == plan::Direction::kIncoming;
    auto read = RelationshipColumns::read(w_.snapshot(), op_.types->front(),
                                          incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, pipe_,
                                          stage_.rel, true);
    if (!read.ok()) return core::Err(std::move(read).error());
    const RelationshipColumns& columns = *read.value();
    std::vector<core::NodeId> loops;
    const std::span<const core::NodeId> keys = columns.keys();
    for (size_t k = 0; k < keys.size(); ++k) {
      const auto [first, end] = columns.edges_at(k);
      for (uint64_t e = first; e < end; ++e) {
        if (columns.partner(e) == keys[k]) {
          loops.push_back(keys[k]);
          // One entry per node is enough, however many loops it has. As the keys ascend, the list
          // does too, which the binary search below needs.
          break;
        }
      }
    }
    if (auto refused = columns_held_.grow(loops.size() * sizeof(core::NodeId))) return core::Err(std::move(*refused));
    loop_nodes_ = std::move(loops);
  }
  return std::binary_search(loop_nodes_->begin(), loop_nodes_->end(), source) ? 1 : 0;
}

// The row's weight times the count, less what in.met_again holds for the row. With weight 2, a
// count of 5 and 3 met again, the result is 10 - 3 = 7; the min stops the subtraction at zero.
uint64_t ExpandRunner::counted_weight(BatchData& in, uint32_t row, uint64_t count, uint64_t loops) const {
  const uint64_t before = in.weight(row);
  uint64_t weight = before * count;
  // The uniqueness test against the relationships the step below counted:
  // those this step meets again are no rows.
  if (stage_.less_met_below) weight -= std::min(in.met_again(row), weight);
  // Leaves for a later step the number it has to take off: weight 2 with a count of 5 leaves 10,
  // or 2 where just self-loops are met again and the source has one. It uses the weight from
  // before this step, and must follow the subtraction above, which reads the entry left by the
  // step below.
  if (stage_.counts_met_again && weight != 0) {
    in.met_again_mut()[row] = before * (stage_.met_again_loops ? loops : count);
  }
  return weight;
}

}  // namespace velkor::query::batch
