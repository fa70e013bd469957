// File: query/exec/batch/expand.h
//
// The batch Expand: one hop from the source node of each selected row of
// a batch, over the merged view of the edge tables, the memtable and the
// deletions. Per source, the relationships of each type in turn (every
// type when the plan names none), outgoing then incoming (an undirected
// self-loop once), partners ascending: the order the row executor makes
// its rows in. A relationship counts only when storage holds its target
// (under the target's label when one is asked for).
//
// Partners come from the type's adjacency block when it alone decides
// every node's partners and the sources are many, else node by node. A
// relationship whose properties the plan reads is, for many sources, taken
// from its type's relationships read whole as columns, the row bound to
// its position there (relationship_columns.h); for few, read as a record
// with them. Targets held by one scan of their label are found through an
// id index of it, and each relationship of a block or columns keeps its
// target's place there (or that none passes the target tests moved below
// the Filter above, target_tests.h), so a source met again lists only the
// relationships that make rows. Sources are taken a chunk at a time, bounded by the partners
// listed (a source's own partners are listed whole), so a hub spreads over
// several output batches and no level is held whole.
//
// Binding: each output batch (at most kBatchRows rows) copies its source
// row and binds the relationship and target. Counting (counts_only): the
// input batch itself goes on, each row's weight multiplied by its number
// of relationships less those equal to a relationship of `apart` it binds
// (relationship uniqueness), rows of none dropped; an existence test
// (exists_only) drops the rows of none and leaves the others' weights,
// and once the targets are scanned (first_hit) lists a source's partners
// only until enough of them pass.
//
// Folding (stage.folds(): counting that holds conjuncts or carries
// aggregates, expand_fold.cc): the relationships are bound into batches of
// their own as when binding, the held conjuncts (uniqueness among them)
// narrow them, and each input row takes their number as its weight's
// factor and the carried aggregates' partial states over them, which go on
// with the input batch (CarriedStates) for the sink to merge. A source's
// outcome is kept for later rows whose earlier relationships cannot be
// among its own (none of `apart` starts or ends at it, as the step goes).
//
// Internal to the executor. Thread safety: one run, one thread. The
// batches handed to `emit` borrow what the runner read; they are valid
// only during the call.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/id_index.h"
#include "core/node_id.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/batch/fold_memo.h"
#include "query/exec/batch/key_places.h"
#include "query/exec/batch/range_values.h"
#include "query/exec/batch/relationship_columns.h"
#include "query/exec/batch/slice_fold.h"
#include "query/exec/batch/target_tests.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/partner_values.h"
#include "query/exec/walker/run.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_record.h"
#include "storage/read/partner_ranged_batch.h"

namespace velkor::query::batch {

class DegreeCount;

class ExpandRunner {
 public:
  using Emit = std::function<std::optional<ExecError>(BatchData&, Selection&)>;

  ExpandRunner(walker::Walker& w, const Pipeline& pipe, const ExpandStage& stage, const storage::ProjectedNodes& nodes,
               const std::vector<ColumnSource>& sources);
  ~ExpandRunner();
  // Expands the rows `sel` of `in` and hands on the result.
  std::optional<ExecError> run(BatchData& in, const Selection& sel, const Emit& emit);

 private:
  // Partners listed before a chunk is resolved and handed on: bounds what a
  // chunk holds while its targets are read together.
  static constexpr size_t kChunkHops = size_t{1} << 18;
  // Once the targets are scanned nothing is read per chunk: a small one
  // holds less.
  static constexpr size_t kScannedChunkHops = size_t{1} << 14;
  size_t chunk_hops() const { return scanned_ ? kScannedChunkHops : kChunkHops; }
  // After a chunk is resolved: the hops' room, given back once the chunks
  // are small.
  void release_hops() {
    hops_.clear();
    if (scanned_ && hops_.capacity() > 4 * kScannedChunkHops) hops_.shrink_to_fit();
  }
  static bool goes_out(plan::Direction d) { return d != plan::Direction::kIncoming; }
  static bool goes_in(plan::Direction d) { return d != plan::Direction::kOutgoing; }

  struct Hop {
    uint32_t row = 0;  // the input row
    uint32_t type = 0;
    uint32_t record = 0;  // with records: its index in records_
    bool incoming = false;
    core::NodeId partner;
    // Once the targets are scanned: the target's place in the scan
    // (kMissing: not held, or failing the target tests), else kUnplaced.
    uint32_t at = kUnplaced;
    // The relationship's position in its block or columns, whose places
    // keep its target's once made (kNoEdge: listed otherwise).
    uint32_t edge = kNoEdge;
  };
  static constexpr uint32_t kUnplaced = core::IdIndex::kMissing - 1;
  static constexpr uint32_t kNoEdge = UINT32_MAX;

  // A row's source node, and its place in the scan that numbers it where
  // the row has one (BatchData::scan_of).
  struct Source {
    const core::NodeId& id;
    const storage::ProjectedNodes* scan = nullptr;
    uint32_t place = 0;
  };
  Source source_of(const BatchData& in, uint32_t row) const {
    const storage::ProjectedNodes* scan = in.scan_of(stage_.source);
    return Source{in.id_at(stage_.source, row), scan, scan != nullptr ? in.scan_place(stage_.source, row) : 0};
  }
  // Per type and direction, the sources' places among the keys of its
  // block or columns, made for the first scan whose sources are looked up
  // often enough to pay for one merge.
  struct SourceKeys {
    const storage::ProjectedNodes* scan = nullptr;
    uint64_t searches = 0;
    bool made = false;
    KeyPlaces places;
  };
  // The index of `source` among `keys` (those of type `type` one way),
  // KeyPlaces::kNone when it is none of them.
  uint32_t key_index(const Source& source, uint32_t type, bool incoming, std::span<const core::NodeId> keys);

  // `from`: the scan numbering the sources, where known (the relationships
  // may then be listed by rows).
  std::optional<ExecError> prepare(size_t sources, const storage::ProjectedNodes* from = nullptr);
  // Listing by rows (rows_listing.h, expand_rows_listing.cc): the target
  // scan, the step laid out by the node table's rows and the columns
  // without ends, where all answer for sources of `from`; false (perhaps
  // with the targets scanned) where one does not.
  core::Result<bool, ExecError> read_by_rows(size_t sources, const storage::ProjectedNodes& from);
  // Whether a scan of the targets' label costs so much less than reading
  // a step's table of `table_bytes` whole with its ends that it is made
  // to list by rows where the estimates would not make it
  // (VELKOR_ROWS_TARGET_SCANS).
  bool few_targets_scanned(uint64_t table_bytes) const;
  // With ranged_: the partners of the selected rows' sources, read
  // together by ranges of the type's one table (partner_ranged_batch.h).
  std::optional<ExecError> read_batch(const BatchData& in, const Selection& sel);
  // The partners of `source` in that batch; none when it does not hold them.
  std::optional<std::span<const core::NodeId>> batch_partners(const core::NodeId& source) const;
  // Counting from the degrees (degree_count.h): each selected row's weight
  // times its source's degree, rows of none dropped.
  std::optional<ExecError> count_by_degrees(BatchData& in, const Selection& sel, const Emit& emit);
  // An optional step's count of `count` relationships for the row: its
  // weight and matched weight (ExpandStage::optional).
  void count_optional(BatchData& in, uint32_t row, uint64_t count) const;
  // Grouped by type from the degrees (expand_type_degrees.cc): each
  // type's degrees when every one decides its counts; false when one does
  // not (the relationships are then listed and grouped).
  core::Result<bool, ExecError> count_types_by_degrees();
  // Each selected row handed on once per type it has relationships of,
  // the type's name in the key's slot, weighed by the degree.
  std::optional<ExecError> emit_by_types(BatchData& in, const Selection& sel, const Emit& emit);
  // Folding: counts and partial states over the bound relationships.
  std::optional<ExecError> fold(BatchData& in, const Selection& sel, const Emit& emit);
  // Folding each source's slice of the type's columns (slice_fold.h,
  // expand_slice_fold.cc); as fold where the columns or the target scan
  // are not read.
  std::optional<ExecError> slice_fold(BatchData& in, const Selection& sel, const Emit& emit);
  std::optional<ExecError> decide_slices(const BatchData& in, size_t sources);
  // Lists the relationships of input row `row`'s source into the slice
  // batch, folding it whenever full.
  std::optional<ExecError> list_slices(BatchData& in, const Source& from, uint32_t row);
  // Tests the held conjuncts on the slice batch and folds it into its rows'
  // counts and states.
  std::optional<ExecError> fold_slice_batch();
  // Folds one batch of bound relationships (rows of out_, each from input
  // row bound_parents_[i]) into fold_counts_ and carried_.
  std::optional<ExecError> fold_bound(BatchData& out, Selection& sel);
  // Keyed folding (expand_keyed_fold.cc): groups the bound rows `sel` of
  // `out` by the keys' values within their input rows' outcomes.
  std::optional<ExecError> fold_keyed(BatchData& out, const Selection& sel);
  // Hands on each row of `sel` once per group of its outcome, the keys'
  // values in their slots, weighed by the group's count.
  std::optional<ExecError> emit_keyed(BatchData& in, const Selection& sel, const Emit& emit);
  // The folded rows of `sel` with a count, each weighed by it (unless the
  // step only tests existence) and carrying its aggregates, handed on.
  std::optional<ExecError> emit_folded(BatchData& in, const Selection& sel, const Emit& emit);
  // Folding with conjuncts that read the rows (expand_row_folds.cc): works
  // out the rows' values of the range test and marks in `undecided` the
  // rows that no guard's part decides.
  std::optional<ExecError> prepare_row_folds(BatchData& in, const Selection& sel, std::vector<uint8_t>& undecided);
  // Tests the held conjuncts that read the rows on the bound rows of rows
  // folded alone, and keeps the range test's values of the others' in
  // their sources' sorted values; narrows `sel` to the rows that count.
  std::optional<ExecError> fold_row_tests(BatchData& out, Selection& sel);
  // The counts of the rows whose source's outcome is kept, by a search of
  // its sorted values.
  void count_ranges(const Selection& sel);
  // Narrows `sel` to the rows where held conjunct `k` is true.
  std::optional<ExecError> test_held(BatchData& out, Selection& sel, size_t k);
  // Whether a relationship of `apart` bound by input row `row` may be one
  // the step lists from `source`.
  bool apart_may_meet(const BatchData& in, uint32_t row, const core::NodeId& source) const;
  // Appends the hops of the source of input row `row`.
  std::optional<ExecError> list_hops(const Source& source, uint32_t row);
  // An existence test's hops of input row `row` (expand_first_hit.cc):
  // listed only until `apart`'s size plus one present targets are met, each
  // placed as it is listed, so the count's test (more than the relationships
  // of `apart` it lists) comes out as with every partner listed.
  bool lists_first_hits() const { return stage_.first_hit && scanned_ && !with_records_; }
  std::optional<ExecError> list_first_hits(const Source& source, uint32_t row);
  std::optional<ExecError> list_partners(const Source& source, uint32_t row, uint32_t type,
                                         storage::EdgeDirection direction, bool skip_self);
  // With a closing step: the partners it links to the row's closing node
  // (ascending, each once) into closing_partners_, read once per node.
  std::optional<ExecError> read_closing(const core::NodeId& node);
  // Whether the closing test may keep a row ending at `partner`: linked to
  // the closing node (not linked, for a NOT test).
  bool keeps(const core::NodeId& partner) const;
  // The same, with the relationships' properties: positions in the type's
  // columns where read, else records.
  std::optional<ExecError> list_relationships(const Source& source, uint32_t row, uint32_t type,
                                              storage::EdgeDirection direction, bool skip_self);
  std::optional<ExecError> read_columns(size_t sources);
  // With stage_.late_columns, between two input batches: the columns of
  // each type and direction whose sources listed node by node reached what
  // one read of its columns costs (expand_reads.h, expand_run_reads.cc).
  std::optional<ExecError> read_late_columns();
  const RelationshipColumns* columns_of(uint32_t type, bool incoming) const {
    const auto& columns = incoming ? in_columns_ : out_columns_;
    return type < columns.size() ? columns[type].get() : nullptr;
  }
  // Reads which of the chunk's partners end a relationship (and their
  // values where read).
  // `sources`: the rows of the chunk whose partners are listed.
  std::optional<ExecError> read_targets(size_t sources);
  // Whether the plan's estimates of the sources and rows alone ask for
  // the targets' label scanned (of `label_nodes` nodes).
  bool planned_scan(double label_nodes) const;
  // Scans the targets' label, with their tests and places.
  std::optional<ExecError> scan_targets();
  // Scans them now where planned_scan says so; else leaves the choice to
  // the first chunk.
  std::optional<ExecError> scan_targets_as_planned();
  bool target_present(const core::NodeId& id) const;
  // With stage_.live_ends: whether the tables tell that every partner of
  // the step is present (expand_reads.h), worked out once.
  std::optional<ExecError> decide_ends_live();
  bool ends_decided_ = false;
  bool ends_live_ = false;
  const core::NodeValue* target_value(const core::NodeId& id) const;
  // The place in target_scan_ of a partner, kMissing when the scan does
  // not hold it. REQUIRES: scanned_.
  uint32_t target_scan_row(const core::NodeId& id) const { return scan_index().find(id); }
  // The same, kMissing too when the target fails the target tests.
  uint32_t target_place(const core::NodeId& id) const {
    const uint32_t at = scan_index().find(id);
    return at == core::IdIndex::kMissing || (tests_ && !tests_->passes(at)) ? core::IdIndex::kMissing : at;
  }
  // Appends a hop over relationship `e` of a block or columns of `type`
  // (its position there: the target's place is kept by it, so a source
  // met again finds its targets without a look-up).
  // Sizes the places of every block and columns read, once scanned.
  // `keep_made`: the places already sized for their block or columns are
  // kept (columns read late beside them).
  std::optional<ExecError> make_places(bool keep_made = false);
  // Fills `places` (of type `type` one way, `edges` relationships) from
  // the step laid out by the node table's rows (row_aligned_degrees.h),
  // where the step and the target scan are laid out by the one node
  // table's rows: one read of a dense array per relationship, no id
  // looked up. Leaves them unplaced otherwise.
  std::optional<ExecError> place_by_rows(uint32_t type, bool incoming, std::vector<uint32_t>& places);
  // Fills `places` from the scan's places of the step's partners
  // (partner_scan_places.h), kept for the view across statements, where the
  // step's exact block lists the relationships: one read of a dense array
  // per relationship, whatever tables and memory the view merges. Leaves
  // them unplaced otherwise.
  void place_by_scan(uint32_t type, bool incoming, std::vector<uint32_t>& places);
  // The target scan's place of each row of the sole node table (kMissing:
  // none); empty when the scan is not laid out by one table's rows.
  const std::vector<uint32_t>& row_places();
  void add_placed_hop(uint32_t row, uint32_t type, bool incoming, uint64_t e, size_t edges,
                      const core::NodeId& partner, uint32_t record);
  // The places kept by the `edges` relationships of type `type` one way
  // (kUnplaced until met), null when none are kept.
  const uint32_t* placed(uint32_t type, bool incoming, size_t edges) const {
    const std::vector<std::vector<uint32_t>>& of = incoming ? in_places_ : out_places_;
    if (!scanned_ || type >= of.size()) return nullptr;  // a count placed nothing
    const std::vector<uint32_t>& places = of[type];
    return places.size() == edges ? places.data() : nullptr;
  }
  // Places the chunk's hops met before their targets' places were known,
  // keeping each where its relationship keeps one: the look-ups of the
  // scan's id index run ahead of their use, so their cache misses overlap.
  void place_hops();
  // Hands on the chunk's hops as bound rows, or folds them into weights.
  std::optional<ExecError> bind_chunk(BatchData& in, const Emit& emit);
  bool binds() const { return !stage_.counts_only || stage_.folds(); }
  void count_chunk(std::vector<uint64_t>& counts);
  // Whether a counted hop's target is present: by its place, or its
  // relationship's, where known (no look-up of the scan's ids), else by id.
  bool counted_present(const Hop& hop) const;
  // Whether a source's count may be kept for later rows: it is when no
  // earlier relationship is told apart, or when whether one ends at a
  // held target can be told without the chunk (held_target); never when
  // each row's source is another node (nothing would be met again), nor
  // when a closing step decides the count with the row's closing node.
  bool counts_memoized() const;
  // Whether the label scan holds `id`. REQUIRES: scanned_.
  bool held_target(const core::NodeId& id) const;
  // How many of `apart`'s relationships of row `row` are among the
  // relationships listed from `source` with a present target (and, with
  // a closing step, kept by it: apart_kept_).
  uint64_t apart_listed(const BatchData& in, uint32_t row, const core::NodeId& source) const;
  // The partner that `apart`'s relationship of variable `var` reaches
  // when the step may list it from `source`, else null.
  const core::NodeId* apart_partner(const BatchData& in, uint32_t row, size_t var,
                                    const core::NodeId& source) const;
  // Counting with a closing step and `apart`: per input row, a bit per
  // relationship of `apart` whose partner the closing test keeps, taken
  // while the row's closing partners are at hand.
  void keep_apart_bits(const BatchData& in, uint32_t row, const core::NodeId& source);

  walker::Walker& w_;
  const Pipeline& pipe_;
  const ExpandStage& stage_;
  const plan::Expand& op_;
  BatchData out_;
  bool prepared_ = false;
  const std::vector<std::string>* types_ = nullptr;
  std::optional<std::string_view> label_;
  bool with_records_ = false;
  std::vector<std::string> target_names_;  // the target's properties read
  bool target_values_ = false;             // read target nodes, not presence
  // Per type, the deciding blocks (null: node by node) out and in.
  std::vector<storage::SharedCsr> out_blocks_;
  std::vector<storage::SharedCsr> in_blocks_;
  // With records: per type, its relationships read as columns (null: node
  // by node), out and in, and what they hold.
  std::vector<std::unique_ptr<RelationshipColumns>> out_columns_;
  std::vector<std::unique_ptr<RelationshipColumns>> in_columns_;
  HeldMemory columns_held_{"Expand"};
  // Columns read late: per type and direction (type * 2 + incoming), the
  // sources listed node by node as records, and the count at which the
  // columns are read (0: not yet worked out); nothing more to read once
  // settled.
  std::vector<uint64_t> node_reads_;
  std::vector<uint64_t> late_due_;
  bool late_settled_ = false;
  std::vector<MemoryCharge> late_charges_;  // the columns read late
  // Columns read late since the slice fold was decided without them.
  bool late_read_ = false;
  // The chunk in hand.
  std::vector<Hop> hops_;
  // While a count runs: each input row's count, which sources whose every
  // relationship is placed add to as they are listed.
  std::vector<uint64_t>* listed_counts_ = nullptr;
  bool counted_in_place_ = false;  // since the call began
  std::vector<storage::EdgeRecord> records_;
  std::vector<core::NodeId> ascending_;  // its distinct partners
  std::vector<bool> present_;            // by position in ascending_
  // The target's label (every node without one) from one scan, with the
  // target's properties the plan reads, when the targets are a good part
  // of its nodes; each partner's place in it, by id (one look-up per
  // relationship, no chunk sorted).
  bool scan_decided_ = false;
  bool scanned_ = false;
  storage::ProjectedNodes target_scan_;
  // The scan's places by id, made when first asked: where the step's rows
  // place every target, never.
  const core::IdIndex& scan_index() const;
  mutable bool scan_indexed_ = false;
  mutable core::IdIndex scan_index_;
  // Per type, out and in: per relationship position of its block or
  // columns, its target's place (kUnplaced until met); made once scanned.
  std::vector<std::vector<uint32_t>> out_places_;
  std::vector<std::vector<uint32_t>> in_places_;
  std::vector<SourceKeys> out_keys_;
  std::vector<SourceKeys> in_keys_;
  std::vector<uint32_t> unplaced_;  // place_hops' hops, kept across chunks
  bool row_places_made_ = false;
  std::vector<uint32_t> row_places_;
  // The target tests moved below the Filter above, on the scanned targets.
  std::unique_ptr<TargetTests> tests_;
  walker::PartnerValues values_;
  // Counting: each source's number of relationships to held targets,
  // once listed (before any relationship is told apart).
  core::IdIndex counted_;
  std::vector<uint64_t> counted_values_;
  // Folding: per input row of the batch in hand, its count and states
  // (carried.size() in a row); the input row of each row of the batch
  // being folded; each kept source's states (in counted_'s order, their
  // addresses stable), and the states of rows folded alone.
  std::vector<uint64_t> fold_counts_;
  // Folding with met_again_loops: per input row, its self-loops counted.
  std::vector<uint64_t> fold_loops_;
  // Not folding with met_again_loops: the nodes with a self-loop of the
  // step's type, ascending, read once from the type's ends.
  std::optional<std::vector<core::NodeId>> loop_nodes_;
  // How many self-loops of the step's type `source` has (0 or 1: one
  // relationship of a type per pair of ends) where the step above needs
  // them told and `count` relationships were counted; else 0.
  core::Result<uint64_t, ExecError> self_loops(const core::NodeId& source, uint64_t count);
  // The weight row `row` of `in` takes for `count` relationships: times
  // its weight, less what the step below met again (less_met_below), and
  // what it then records for the step above (counts_met_again). 0: the row
  // goes no further.
  uint64_t counted_weight(BatchData& in, uint32_t row, uint64_t count, uint64_t loops) const;
  CarriedStates carried_;
  std::vector<uint32_t> bound_parents_;
  std::unique_ptr<FoldMemo> folded_;
  uint64_t folded_charged_ = 0;
  std::deque<std::vector<walker::AggregateState>> counted_states_;
  std::deque<std::vector<walker::AggregateState>> alone_states_;
  HeldMemory memo_held_{"Expand"};
  Vec fold_value_;
  // Keyed folding: per outcome (a kept source, in counted_'s order, or a
  // row of the batch in hand folded alone), its relationships grouped by
  // the keys' values (each group its count and states, side by side so a
  // row's groups are handed on in one pass); per input row its outcome,
  // per row of the batch being folded its outcome's group.
  struct KeyedGroup {
    std::vector<core::RuntimeValue> values;
    uint64_t count = 0;
    std::vector<walker::AggregateState> states;
    RangeValues range;  // with a range test, of a kept outcome: its values
  };
  struct KeyedGroups {
    std::unordered_map<std::string, uint32_t> index;
    std::vector<KeyedGroup> groups;
    bool alone = false;  // a row's, folded alone
  };
  std::deque<KeyedGroups> keyed_kept_;
  std::deque<KeyedGroups> keyed_alone_;
  std::vector<KeyedGroups*> row_groups_;
  std::vector<std::pair<KeyedGroups*, uint32_t>> bound_groups_;
  walker::AggregateState& bound_state(uint32_t i, size_t k) {
    return bound_groups_[i].first->groups[bound_groups_[i].second].states[k];
  }
  std::vector<walker::AggregateState> fresh_states_;
  std::vector<Vec> key_values_;
  std::string key_text_;
  HeldMemory alone_held_{"Expand"};
  uint64_t alone_bytes_ = 0;
  BatchData keyed_out_;
  CarriedStates keyed_carried_;
  // Folding with conjuncts that read the rows: per input row of the batch
  // in hand, whether its bound relationships are tested by every held
  // conjunct (folded alone), its source's place among the kept outcomes,
  // and the value its range test compares with; each kept source's sorted
  // values (in counted_'s order).
  std::vector<uint8_t> tests_all_;
  std::vector<uint32_t> row_place_;
  Vec range_bounds_;
  Vec range_own_;
  std::deque<RangeValues> range_values_;
  std::unique_ptr<SliceFoldState> slice_;
  // One type one way, no block: each selection's sources' partners read
  // together by ranges (a block would decode every relationship for them).
  bool ranged_ = false;
  std::vector<core::NodeId> batch_ids_;  // ascending
  storage::BatchPartners batch_;
  // Listing by rows: the step, and the last scan of sources found to be
  // rows of the one node table.
  std::optional<storage::RowAlignedStep> rows_step_;
  const storage::ProjectedNodes* rows_sources_ = nullptr;
  // Listing by rows from the type's columns: per relationship, whether it
  // passes the step's edge tests (empty: every one may pass).
  std::vector<uint8_t> edge_pass_;
  // Works edge_pass_ out over `columns` where the step has edge tests.
  void decide_edge_tests(const RelationshipColumns& columns);
  // The columns may be read without their ends: the slice fold finds a
  // source's slice by its node table row (slice_fold.h).
  bool slice_without_ends_ = false;
  // Whether the slice fold may do so, from the step and the tables alone.
  core::Result<bool, ExecError> slices_may_skip_ends() const;
  // With the columns read without ends: the step laid out by the node
  // table's rows, or the columns read again with their ends.
  std::optional<ExecError> lay_out_slices(const BatchData& in);
  // Binding or folding by the node table's rows (rows_laid_steps.h): the
  // step laid out so, while the columns are read without their ends;
  // columns read again with their ends keep the earlier ones alive for the
  // rows made.
  bool rows_wanted_ = false;
  size_t many_sources_ = 0;  // the sources prepare() was told of
  // Without records: the deciding blocks for many_sources_.
  std::optional<ExecError> read_blocks();
  std::vector<std::unique_ptr<RelationshipColumns>> retired_columns_;
  // prepare() for the first batch `in`, the step laid out by rows where
  // it may be.
  std::optional<ExecError> prepare_from(const BatchData& in, size_t sources);
  // Whether the first batch's sources and the store may list by rows.
  bool rows_may_list(const BatchData& in) const;
  // Whether every node of `scan` is a row of one node table.
  static bool rows_of_one_table(const storage::ProjectedNodes* scan);
  // After the columns are read: the step laid out and the targets scanned,
  // or the columns read again with their ends.
  std::optional<ExecError> lay_out_rows();
  // Sources listed by rows no longer: the blocks read, or the columns read
  // again with their ends, and the scanned targets placed.
  std::optional<ExecError> leave_rows();
  // Lists the relationships of `from` (input row `row`) from rows_step_;
  // false when its row is not known (the caller leaves the rows and lists
  // by ids).
  bool list_by_rows(const Source& from, uint32_t row, uint32_t type, bool incoming);
  // Counting: the degrees that decide the counts, once looked for.
  bool degrees_decided_ = false;
  std::unique_ptr<DegreeCount> degrees_;
  // Grouped by type from the degrees: each type's name and degrees.
  bool by_types_ = false;
  std::vector<std::pair<std::string, std::unique_ptr<DegreeCount>>> type_degrees_;
  // The closing node's linked partners (stage_.closing_step), of the node
  // last read.
  bool closing_ = false;
  std::optional<core::NodeId> closing_node_;
  std::vector<core::NodeId> closing_partners_;
  std::vector<uint8_t> apart_kept_;
};

}  // namespace velkor::query::batch
