// ExpandRunner's slice folding: each source's relationships folded from
// its slice of the type's columns, no row bound per relationship
// (slice_fold.h).
#include <algorithm>
#include <tuple>

#include "core/profile.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/expr_eval.h"
#include "query/exec/limits.h"
#include "query/exec/walker/partner_numbers.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/row_aligned_degrees.h"

namespace velkor::query::batch {

// Answers true only when nothing the fold does would need a relationship's ends: one type taken
// one way, no relationships to keep apart, no self-loops to count, carried arguments that cannot
// fail, and tables that tell every end is live under the label. An error here is a failed storage
// read, while false merely has the columns read with their ends.
core::Result<bool, ExecError> ExpandRunner::slices_may_skip_ends() const {
  // A self-loop is told by its partner.
  if (!stage_.sources_distinct || !stage_.apart.empty() || stage_.met_again_loops || !op_.types ||
      op_.types->size() != 1 ||
      op_.direction == plan::Direction::kBoth) {
    return false;
  }
  // A failing row would be rebuilt with its relationship's ends.
  for (size_t a : stage_.carried) {
    if (!cannot_fail(*pipe_.aggregate->arguments[a])) return false;
  }
  // Slices found without ends go by node table row, so there has to be a single node table for the
  // row numbers to mean one thing.
  const storage::Snapshot& snapshot = w_.snapshot();
  if (storage::sole_node_table(snapshot) == nullptr) return false;
  std::vector<std::string> labels;
  if (!op_.target_labels.empty()) labels.emplace_back(op_.target_labels.front());
  auto live = storage::step_ends_all_live(
      snapshot, op_.types->front(),
      op_.direction == plan::Direction::kIncoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut, {},
      labels);
  if (!live.ok()) return core::Err(walker::from_storage(live.error()));
  return live.value();
}

// Finds a way to each source's slice once the columns were read without ends. Either slice_->step
// is set, and list_slices then goes by node table row, or the columns are read again with their
// ends and list_slices goes by key. Columns that are not there or already have their ends are left
// as they are.
std::optional<ExecError> ExpandRunner::lay_out_slices(const BatchData& in) {
  const bool incoming = op_.direction == plan::Direction::kIncoming;
  std::unique_ptr<RelationshipColumns>& columns = (incoming ? in_columns_ : out_columns_)[0];
  if (columns == nullptr || columns->has_ends()) return std::nullopt;
  const storage::Snapshot& snapshot = w_.snapshot();
  const storage::EdgeDirection direction = incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut;
  // The sources' node table rows: every scanned node a row of the one table.
  const storage::ProjectedNodes* scan = in.scan_of(stage_.source);
  // A scan with no nodes, or with fewer placements than ids, does not qualify: list_slices reads a
  // placement for whichever source it is given.
  bool one_table = scan != nullptr && !scan->placements.empty() && scan->placements.size() == scan->ids.size();
  for (size_t p = 0; one_table && p < scan->placements.size(); ++p) {
    one_table = scan->placements[p].table == scan->placements.front().table;
  }
  const std::shared_ptr<storage::AdjacencyCache>& cache = snapshot.adjacency_cache();
  if (one_table && cache != nullptr) {
    auto laid = storage::row_aligned_step(snapshot, (*types_)[0], direction, [&](const storage::SharedCsr& of) {
      return cache->partner_ranks(snapshot, of, [&] { return walker::rank_block_partners(*of); });
    });
    if (!laid.ok()) return walker::from_storage(laid.error());
    // The step's offsets are used as positions in the columns, so the two must hold the same
    // number of relationships. With different sizes, an offset taken from the step could point at
    // another source's relationship.
    if (laid.value() && laid.value()->relationships() == columns->size()) {
      slice_->step = std::move(*laid.value());
      core::profile::record("batch::expand.slice_fold_by_rows", 0);
      return std::nullopt;
    }
  }
  // Not laid out so: the columns with their ends after all.
  auto read = RelationshipColumns::read(snapshot, (*types_)[0], direction, pipe_, stage_.rel, true);
  if (!read.ok()) return std::move(read).error();
  // The memory is charged before the columns are replaced, so a refusal leaves the earlier ones in
  // place and goes back to the caller as the error.
  if (auto refused = columns_held_.grow(read.value()->held_bytes())) return refused;
  columns = std::move(read).value();
  return std::nullopt;
}

// Settles whether the slices can be folded and prepares what that takes. Returning nothing with
// usable still false is no failure: slice_fold then hands the rows to the ordinary fold. It is
// marked decided at once, so later batches do not repeat the work; slice_fold calls it a second
// time only after late columns were read, and prepared_ then skips the first part.
std::optional<ExecError> ExpandRunner::decide_slices(const BatchData& in, size_t sources) {
  SliceFoldState& slice = *slice_;
  slice.decided = true;
  if (!prepared_) {
    // Before the columns are read: whether they need their ends.
    auto skip = slices_may_skip_ends();
    if (!skip.ok()) return std::move(skip).error();
    slice_without_ends_ = skip.value();
    if (auto failed = prepare(sources)) return failed;
    if (slice_without_ends_) {
      if (auto failed = lay_out_slices(in)) return failed;
    }
  }
  if (!with_records_ || types_->empty()) return std::nullopt;
  // Every type needs its columns in each direction the step takes, since list_slices dereferences
  // them without a check.
  for (uint32_t t = 0; t < types_->size(); ++t) {
    if ((goes_out(op_.direction) && columns_of(t, false) == nullptr) ||
        (goes_in(op_.direction) && columns_of(t, true) == nullptr)) {
      return std::nullopt;
    }
  }
  // Where the tables tell that every relationship ends at a live node
  // carrying the target's label, no target is looked up at all.
  bool all_present = true;
  std::vector<std::string> labels;
  if (label_) labels.emplace_back(*label_);
  for (uint32_t t = 0; t < types_->size() && all_present; ++t) {
    for (bool incoming : {false, true}) {
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      auto live = storage::step_ends_all_live(w_.snapshot(), (*types_)[t],
                                              incoming ? storage::EdgeDirection::kIn : storage::EdgeDirection::kOut,
                                              {}, labels);
      if (!live.ok()) return walker::from_storage(live.error());
      all_present = all_present && live.value();
    }
  }
  if (slice.step && !all_present) {
    // Laid out by rows only where every end is live (slices_may_skip_ends).
    slice.step.reset();
    slice_without_ends_ = false;
    if (auto failed = lay_out_slices(in)) return failed;
  }
  if (all_present) {
    slice.all_present = true;
    core::profile::record("batch::expand.slice_fold_ends_live", 0);
  } else if (!scan_decided_) {
    if (auto failed = scan_targets_as_planned()) return failed;
  }
  // Unless all ends are known to be present, targets are told present by their places among the
  // scanned ones, so without a scan there is nothing to test them against.
  if (!all_present && !scanned_) return std::nullopt;
  for (uint32_t t = 0; t < types_->size() && !all_present; ++t) {
    for (bool incoming : {false, true}) {
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      // The places the relationships keep: a target is placed once, when
      // its relationship is first met.
      if (placed(t, incoming, columns_of(t, incoming)->size()) == nullptr) return std::nullopt;
    }
  }
  slice.usable = true;
  slice.batch = std::make_unique<EdgeSliceBatch>(pipe_, stage_.rel, stage_.source);
  // One blank state per carried aggregate, in the order of stage_.carried. slice_fold copies this
  // set for each source, and fold_slice_batch finds a state by its position in it.
  for (size_t a : stage_.carried) slice.fresh.emplace_back(pipe_.aggregate->op->aggregates[a]);
  core::profile::record("batch::expand.slice_fold", 0);
  return std::nullopt;
}

// Folds what list_slices has gathered: the held conjuncts narrow the selection, each relationship
// left adds one to its input row's count, and the carried arguments go into that row's states. The
// batch is not emptied here, so a caller that goes on adding must reset it first, or the same
// relationships would be folded twice.
std::optional<ExecError> ExpandRunner::fold_slice_batch() {
  SliceFoldState& slice = *slice_;
  EdgeSliceBatch& batch = *slice.batch;
  const size_t n = batch.size();
  if (n == 0) return std::nullopt;
  if (auto stop = walker::deadline_error()) return stop;
  EvalContext& ctx = w_.eval();
  Selection& sel = slice.sel;
  sel.resize(n);
  for (uint32_t i = 0; i < n; ++i) sel[i] = i;
  // Each conjunct sees only what the earlier ones kept, because sel and kept are swapped after
  // every round.
  for (const auto& [s, c] : stage_.held) {
    const Stage& stage = pipe_.stages[s];
    const FilterStage& f = *stage.filter;
    if (f.compiled[c].kind == BKind::kRelsApart) continue;  // left out as listed
    batch.set_scope(&stage.names);
    Selection& kept = slice.kept;
    kept.clear();
    if (!eval_filter(f.compiled[c], batch, sel, ctx, kept)) {
      // scope_row would have to bind the relationship with its ends, which these columns do not
      // hold, so the failure is reported as an error instead of being evaluated again.
      if (!batch.columns()->has_ends()) return ExecError::runtime("a folded relationship was read without its ends");
      // Row by row, so a failure reads as the row executor's.
      kept.clear();
      for (uint32_t i : sel) {
        EvalResult r = evaluate(*f.conjuncts[c], batch.scope_row(i, stage.names), ctx);
        if (!r.ok()) return exec_error_from_eval(std::move(r).error());
        // Null counts as not true, so a conjunct that gives null drops the relationship just as
        // false does.
        if (is_true(r.value())) kept.push_back(i);
      }
    }
    sel.swap(kept);
  }
  const std::vector<uint32_t>& parents = batch.parents();
  // parents gives the input row for each position of the batch. With parents 4, 4, 7 and all three
  // kept, row 4 gains 2 and row 7 gains 1.
  for (uint32_t i : sel) ++fold_counts_[parents[i]];
  if (stage_.met_again_loops) {
    const RelationshipColumns& columns = *batch.columns();
    const std::vector<uint32_t>& edges = batch.edges();
    for (uint32_t i : sel) {
      // A self-loop is counted here in addition to its place in fold_counts_, not instead of it.
      if (columns.partner(edges[i]) == batch.input().id_at(stage_.source, parents[i])) ++fold_loops_[parents[i]];
    }
  }
  if (stage_.carried.empty() || sel.empty()) return std::nullopt;
  const AggregateSink& sink = *pipe_.aggregate;
  batch.set_scope(&pipe_.sink_names);
  Vec& value = slice.value;
  for (size_t k = 0; k < stage_.carried.size(); ++k) {
    const size_t a = stage_.carried[k];
    if (!eval_expr(*sink.arguments[a], batch, sel, ctx, value)) {
      if (!batch.columns()->has_ends()) return ExecError::runtime("a folded relationship was read without its ends");
      // Sized for the whole batch, not the selection, so that a value's position is still its
      // relationship's position when add_to_states reads it.
      std::vector<core::RuntimeValue> values(n);
      for (uint32_t i : sel) {
        EvalResult v = evaluate(*sink.op->aggregates[a].argument, batch.scope_row(i, pipe_.sink_names), ctx);
        if (!v.ok()) return exec_error_from_eval(std::move(v).error());
        values[i] = std::move(v).value();
      }
      value = vec_from_values(std::move(values), sel);
    }
    // The state is found by k, the position among the carried aggregates, not by a, the
    // aggregate's number in the plan. The row's entry in carried_.states must be set before its
    // relationships are listed, as slice_fold does.
    auto state = [this, &parents, k](uint32_t i) -> walker::AggregateState& {
      return (*carried_.states[parents[i]])[k];
    };
    add_to_states(value, sel, state);
  }
  return std::nullopt;
}

// Adds one source's relationships to the shared batch, type by type and direction by direction.
// The batch may span many sources and is folded only when it fills or the columns change, so some
// of this source's relationships can still be waiting on return; slice_fold folds the remainder
// after the last row.
std::optional<ExecError> ExpandRunner::list_slices(BatchData& in, const Source& from, uint32_t row) {
  SliceFoldState& slice = *slice_;
  EdgeSliceBatch& batch = *slice.batch;
  // An undirected self-loop was listed going out.
  const bool both = op_.direction == plan::Direction::kBoth;
  for (uint32_t t = 0; t < types_->size(); ++t) {
    for (bool incoming : {false, true}) {
      if (incoming ? !goes_in(op_.direction) : !goes_out(op_.direction)) continue;
      const RelationshipColumns& columns = *columns_of(t, incoming);
      uint64_t first = 0;
      uint64_t end = 0;
      if (slice.step) {
        // The source's node table row's relationships.
        const uint32_t r = from.scan->placements[from.place].row;
        if (r >= slice.step->rows()) continue;
        first = slice.step->first(r);
        // A slice ends where the next row's begins: with first(3) = 10 and first(4) = 13, row 3
        // has relationships 10, 11 and 12.
        end = slice.step->first(r + 1);
      } else {
        const uint32_t k = key_index(from, t, incoming, columns.keys());
        if (k == KeyPlaces::kNone) continue;
        std::tie(first, end) = columns.edges_at(k);
      }
      // Positions in the batch refer to one set of columns, so what was gathered from the previous
      // set is folded before the batch turns to the new one.
      if (batch.columns() != &columns) {
        if (auto failed = fold_slice_batch()) return failed;
        batch.reset(in, columns, (*types_)[t], incoming);
      }
      const bool skip_self = both && incoming;
      uint32_t* places = slice.all_present ? nullptr : (incoming ? in_places_ : out_places_)[t].data();
      auto is_apart = [&](uint64_t e) {
        for (const SliceFoldState::Apart& apart : slice.apart) {
          if (apart.type == t && apart.incoming == incoming && apart.partner == columns.partner(e)) return true;
        }
        return false;
      };
      for (uint64_t e = first; e < end; ++e) {
        if (places != nullptr) {
          uint32_t at = places[e];
          // The outcome is written back even when the target is missing, so a relationship met
          // again costs no second lookup.
          if (at == kUnplaced) at = places[e] = target_place(columns.partner(e));
          if (at == core::IdIndex::kMissing) continue;
        }
        if (skip_self && columns.partner(e) == from.id) continue;
        if (!slice.apart.empty() && is_apart(e)) continue;
        batch.add(static_cast<uint32_t>(e), row);
        if (batch.size() < kBatchRows) continue;
        if (auto failed = fold_slice_batch()) return failed;
        batch.reset(in, columns, (*types_)[t], incoming);
      }
    }
  }
  return std::nullopt;
}

// Folds one batch of input rows and emits each with its outcome. Counts and state pointers are set
// up per row first, then the slices are listed and folded, the last partial batch is flushed, and
// only then are kept counts shared out and the rows emitted.
std::optional<ExecError> ExpandRunner::slice_fold(BatchData& in, const Selection& sel, const Emit& emit) {
  if (slice_ == nullptr) slice_ = std::make_unique<SliceFoldState>();
  SliceFoldState& slice = *slice_;
  if (!slice.decided) {
    if (auto failed = decide_slices(in, sel.size())) return failed;
  }
  if (!slice.usable) {
    // Decided without the columns: with them read late, decided again.
    if (auto failed = read_late_columns()) return failed;
    if (late_read_) {
      late_read_ = false;
      if (auto failed = decide_slices(in, sel.size())) return failed;
    }
  }
  if (!slice.usable) return fold(in, sel, emit);
  const size_t carried = stage_.carried.size();
  fold_counts_.assign(in.size(), 0);
  if (stage_.met_again_loops) fold_loops_.assign(in.size(), 0);
  carried_.states.assign(in.size(), nullptr);
  // A source met by several rows (a step below repeats it) keeps its
  // outcome by its place among the keys, where one type one way has them
  // (its count alone: not where its self-loops are counted too).
  const bool keeps = !stage_.sources_distinct && !stage_.met_again_loops && types_->size() == 1 &&
                     op_.direction != plan::Direction::kBoth;
  const bool incoming = op_.direction == plan::Direction::kIncoming;
  if (keeps && slice.kept_of_key.empty()) {
    const size_t keys = columns_of(0, incoming)->keys().size();
    if (auto refused = memo_held_.grow(keys * sizeof(uint32_t))) return refused;
    // Filled once and kept across input batches, unlike row_kept and leads, which start afresh
    // with each. A source met in an earlier batch thus takes its outcome without being listed
    // again.
    slice.kept_of_key.assign(keys, SliceFoldState::kNone);
  }
  if (keeps) {
    slice.row_kept.assign(in.size(), SliceFoldState::kNone);
    slice.leads.clear();
  }
  // Sized before any row's states are pointed to.
  if (carried != 0 && slice.row_states.size() < in.size()) slice.row_states.resize(in.size());
  // Starts on the columns list_slices visits first: the outgoing ones unless the step goes only
  // in. This also drops whatever the previous call left in the batch.
  slice.batch->reset(in, *columns_of(0, goes_in(op_.direction) && !goes_out(op_.direction)), (*types_)[0],
                     goes_in(op_.direction) && !goes_out(op_.direction));
  for (uint32_t row : sel) {
    const Source from = source_of(in, row);
    // Collects the already bound relationships that this source's slices would meet again, each as
    // type, direction and partner. A self-loop under an undirected step gives two entries, one for
    // each way.
    slice.apart.clear();
    for (size_t var : stage_.apart) {
      const RelRow& rel = in.rel_at(var, row);
      for (uint32_t t = 0; t < types_->size(); ++t) {
        if (rel.type == nullptr || *rel.type != (*types_)[t]) continue;
        if (goes_out(op_.direction) && rel.src == from.id) slice.apart.push_back({t, false, rel.dst});
        if (goes_in(op_.direction) && rel.dst == from.id) slice.apart.push_back({t, true, rel.src});
      }
    }
    // A row with relationships to leave out has an outcome of its own, so it neither takes nor
    // leaves a kept one.
    if (keeps && slice.apart.empty()) {
      const uint32_t k = key_index(from, 0, incoming, columns_of(0, incoming)->keys());
      if (k == KeyPlaces::kNone) continue;  // no relationship: counts none
      uint32_t& place = slice.kept_of_key[k];
      if (place != SliceFoldState::kNone) {
        // The row shares the states of the one that listed the source; listing again would add the
        // same values to them twice.
        slice.row_kept[row] = place;
        carried_.states[row] = &slice.kept_states[place];
        continue;
      }
      if (auto refused = memo_held_.grow(sizeof(uint64_t) + 48 + carried * sizeof(walker::AggregateState))) {
        return refused;
      }
      // One place indexes both kept_counts and kept_states, so the two must grow together.
      place = static_cast<uint32_t>(slice.kept_counts.size());
      slice.kept_counts.push_back(0);
      slice.kept_states.push_back(slice.fresh);
      slice.row_kept[row] = place;
      slice.leads.push_back(row);
      carried_.states[row] = &slice.kept_states[place];
    } else if (carried != 0) {
      // Folded for the row alone.
      slice.row_states[row] = slice.fresh;
      carried_.states[row] = &slice.row_states[row];
    }
    if (auto failed = list_slices(in, from, row)) return failed;
  }
  // Has to come before the counts are copied below, since the last relationships listed are still
  // in the batch.
  if (auto failed = fold_slice_batch()) return failed;
  if (keeps) {
    // The rows that listed a kept outcome's slices counted it; the others
    // of its source take that count.
    for (uint32_t row : slice.leads) slice.kept_counts[slice.row_kept[row]] = fold_counts_[row];
    // If rows 2 and 5 have the same source and row 2 listed its 3 relationships, row 2 leads with
    // a count of 3 and row 5, which counted none, takes 3 here.
    for (uint32_t row : sel) {
      if (slice.row_kept[row] != SliceFoldState::kNone) fold_counts_[row] = slice.kept_counts[slice.row_kept[row]];
    }
  }
  return emit_folded(in, sel, emit);
}

}  // namespace velkor::query::batch
