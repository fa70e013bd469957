// ExpandRunner's folding: a counting Expand that tests conjuncts on its
// relationships or carries aggregates of them binds them in batches of
// their own and folds each batch into its input rows (expand.h).
#include <algorithm>

#include "query/exec/batch/expand.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/expr_eval.h"
#include "query/exec/limits.h"

namespace velkor::query::batch {
namespace {

// Sources whose outcome is kept for later rows, at most.
constexpr size_t kMaxFolded = size_t{1} << 22;

}  // namespace

// A cautious test: true means a relationship the row already binds could be among this source's
// own, judged by one end and the type alone, so fold() folds the row by itself. It may say true
// for one that would not be listed; that costs only the sharing of the outcome.
bool ExpandRunner::apart_may_meet(const BatchData& in, uint32_t row, const core::NodeId& source) const {
  for (size_t var : stage_.apart) {
    const RelRow& rel = in.rel_at(var, row);
    // Ends first: they rule out most rows without a type compared.
    if (!((goes_out(op_.direction) && rel.src == source) || (goes_in(op_.direction) && rel.dst == source))) continue;
    if (rel.type == nullptr || std::find(types_->begin(), types_->end(), *rel.type) == types_->end()) continue;
    return true;
  }
  return false;
}

// Narrows `sel` in place to the rows that pass held conjunct `k`. The conjunct belongs to stage
// `s`, so it is evaluated under that stage's names, and the scope of `out` stays set to them
// afterwards.
std::optional<ExecError> ExpandRunner::test_held(BatchData& out, Selection& sel, size_t k) {
  if (sel.empty()) return std::nullopt;
  EvalContext& ctx = w_.eval();
  const auto& [s, c] = stage_.held[k];
  const Stage& stage = pipe_.stages[s];
  const FilterStage& f = *stage.filter;
  out.set_scope(&stage.names);
  Selection kept;
  if (!eval_filter(f.compiled[c], out, sel, ctx, kept)) {
    // Row by row, so a failure reads as the row executor's.
    kept.clear();
    for (uint32_t i : sel) {
      Row row = out.scope_row(i, stage.names);
      EvalResult r = evaluate(*f.conjuncts[c], row, ctx);
      if (!r.ok()) return exec_error_from_eval(std::move(r).error());
      if (is_true(r.value())) kept.push_back(i);
    }
  }
  sel.swap(kept);
  return std::nullopt;
}

// Folds one batch of bound relationships into the input rows they came from; fold() hands it to
// bind_chunk. Each row `i` of `out` is a relationship and bound_parents_[i] its input row. The
// tests run first because they shrink `sel`, and everything after them counts whatever is left in
// it.
std::optional<ExecError> ExpandRunner::fold_bound(BatchData& out, Selection& sel) {
  EvalContext& ctx = w_.eval();
  for (size_t k = 0; k < stage_.held.size(); ++k) {
    // Conjuncts marked in held_per_row are passed over here; a vector shorter than `held` marks
    // none of the rest.
    if (k < stage_.held_per_row.size() && stage_.held_per_row[k] != 0) continue;
    if (auto failed = test_held(out, sel, k)) return failed;
  }
  if (!stage_.guards.empty() || stage_.range) {
    if (auto failed = fold_row_tests(out, sel)) return failed;
  }
  // With rows 0, 1 and 4 left and parents 2, 2 and 5, input row 2 gains two and row 5 gains one.
  for (uint32_t i : sel) ++fold_counts_[bound_parents_[i]];
  if (stage_.met_again_loops) {
    for (uint32_t i : sel) {
      const RelRow& rel = out.rel_at(stage_.rel, i);
      if (rel.src == rel.dst) ++fold_loops_[bound_parents_[i]];
    }
  }
  const bool keyed = !stage_.keyed.empty();
  // Must come before the carried aggregates: it settles the group of each relationship, and with
  // keys the states below belong to a group, not to the input row.
  if (keyed) {
    if (auto failed = fold_keyed(out, sel)) return failed;
  }
  if (stage_.carried.empty() || sel.empty()) return std::nullopt;
  const AggregateSink& sink = *pipe_.aggregate;
  // Set again because test_held leaves the scope on another stage's names.
  out.set_scope(&pipe_.sink_names);
  for (size_t k = 0; k < stage_.carried.size(); ++k) {
    const size_t a = stage_.carried[k];
    if (auto failed = eval_or_rows(*sink.arguments[a], *sink.op->aggregates[a].argument, out, sel, pipe_.sink_names,
                                   ctx, fold_value_)) {
      return failed;
    }
    auto states = [this, k, keyed](uint32_t i) -> walker::AggregateState& {
      return keyed ? bound_state(i, k) : (*carried_.states[bound_parents_[i]])[k];
    };
    add_to_states(fold_value_, sel, states);
  }
  return std::nullopt;
}

// Folds a batch in three steps: each selected row is either matched to an outcome kept for its
// source or has its relationships listed; resolve() binds and folds the listed ones chunk by
// chunk; then the rows are emitted with their counts and states. Outcomes kept per source outlast
// the batch, while those of rows folded alone are cleared at the next call.
std::optional<ExecError> ExpandRunner::fold(BatchData& in, const Selection& sel, const Emit& emit) {
  if (!prepared_) {
    if (auto failed = prepare_from(in, sel.size())) return failed;
  }
  if (auto failed = read_late_columns()) return failed;
  if (auto failed = read_batch(in, sel)) return failed;
  const size_t carried = stage_.carried.size();
  // Sized by the whole batch, not by `sel`, since the entries are indexed by input row.
  fold_counts_.assign(in.size(), 0);
  if (stage_.met_again_loops) fold_loops_.assign(in.size(), 0);
  carried_.states.assign(in.size(), nullptr);
  alone_states_.clear();
  std::vector<walker::AggregateState> fresh;
  for (size_t a : stage_.carried) fresh.emplace_back(pipe_.aggregate->op->aggregates[a]);
  const bool keyed = !stage_.keyed.empty();
  if (keyed) {
    fresh_states_ = fresh;
    row_groups_.assign(in.size(), nullptr);
    keyed_alone_.clear();
    alone_bytes_ = 0;
    alone_held_.release_all();
  }
  HeldMemory held("Expand");
  if (folded_ == nullptr) folded_ = std::make_unique<FoldMemo>(stage_.estimated_sources);
  // Listed rows whose source's outcome is kept.
  std::vector<uint32_t> chunk_rows;
  // Rows whose source a listed row of the chunk has, and that row.
  std::vector<std::pair<uint32_t, uint32_t>> followers;
  // A label scan's rows are its nodes, each once: nothing to keep.
  const bool distinct_sources = stage_.sources_distinct;
  // Rows that no guard's part decides are folded alone.
  std::vector<uint8_t> undecided;
  const bool row_tests = stage_.range || !stage_.guards.empty();
  if (row_tests) {
    if (auto failed = prepare_row_folds(in, sel, undecided)) return failed;
  }
  // Binds and folds all that is listed so far, then settles the chunk's sources. The followers'
  // counts are copied last, as their leading rows' counts are complete only after bind_chunk.
  auto resolve = [&]() -> std::optional<ExecError> {
    if (auto stop = walker::deadline_error()) return stop;
    const uint64_t bytes = hops_.size() * sizeof(Hop) + records_.size() * (sizeof(storage::EdgeRecord) + 64);
    if (auto refused = held.set(bytes)) return refused;
    if (auto failed = read_targets(chunk_rows.size())) return failed;
    place_hops();
    auto folded = [this](BatchData& out, Selection& out_sel) { return fold_bound(out, out_sel); };
    if (auto failed = bind_chunk(in, folded)) return failed;
    for (uint32_t row : chunk_rows) {
      const Source from = source_of(in, row);
      FoldedSource& known = folded_->at(from.id, from.scan, from.place);
      if (stage_.range && keyed) {
        // A source's relationships all lie in one chunk, so its values are complete here and can
        // be sealed and charged.
        for (KeyedGroup& group : keyed_kept_[known.kept].groups) {
          group.range.seal();
          if (auto refused = memo_held_.grow(group.range.bytes())) return refused;
        }
      } else if (stage_.range) {
        range_values_[known.kept].seal();
        if (auto refused = memo_held_.grow(range_values_[known.kept].bytes())) return refused;
      }
      known.count = fold_counts_[row];
      // Clearing the lead marks the outcome as settled: later rows take the count straight from
      // the memo.
      known.lead = FoldedSource::kNone;
    }
    for (const auto& [row, from_row] : followers) fold_counts_[row] = fold_counts_[from_row];
    release_hops();
    records_.clear();
    chunk_rows.clear();
    followers.clear();
    return std::nullopt;
  };
  const storage::ProjectedNodes* source_scan = in.scan_of(stage_.source);
  constexpr size_t kAhead = 32;
  for (size_t s = 0; s < sel.size(); ++s) {
    const uint32_t row = sel[s];
    if (!distinct_sources && source_scan != nullptr && s + kAhead < sel.size()) {
      folded_->prefetch(source_scan, in.scan_place(stage_.source, sel[s + kAhead]));
    }
    const Source from = source_of(in, row);
    const core::NodeId& source = from.id;
    // A row whose earlier relationship may be one of the source's own is
    // folded alone: its uniqueness test decides which count.
    // So is each where the step above needs its self-loops counted: the
    // outcomes kept per source count none.
    const bool alone = distinct_sources || stage_.met_again_loops ||
                       (!stage_.apart.empty() && apart_may_meet(in, row, source)) ||
                       (row_tests && undecided[row] != 0);
    FoldedSource* known = alone ? nullptr : &folded_->at(source, from.scan, from.place);
    // The source was met before. Without a lead its outcome is settled and is used at once. With
    // one, the lead row is listed in this chunk but not yet bound, so this row shares its states
    // now and gets its count in resolve(): if rows 3 and 7 share a source, 7 follows 3.
    if (known != nullptr && known->kept != FoldedSource::kNone) {
      if (keyed) row_groups_[row] = &keyed_kept_[known->kept];
      if (known->lead == FoldedSource::kNone) {
        fold_counts_[row] = known->count;
        if (carried != 0) carried_.states[row] = &counted_states_[known->kept];
        if (row_tests) row_place_[row] = known->kept;
      } else {
        followers.emplace_back(row, known->lead);
        carried_.states[row] = carried_.states[known->lead];
        if (row_tests) row_place_[row] = row_place_[known->lead];
      }
      continue;
    }
    // Past the kept outcomes' bound a row is folded alone: no row follows it.
    if (known != nullptr && counted_states_.size() < kMaxFolded) {
      // One index serves counted_states_, keyed_kept_ and range_values_, so those in use must grow
      // together, one entry per kept source.
      const auto place = static_cast<uint32_t>(counted_states_.size());
      known->kept = place;
      known->lead = row;
      const uint64_t memo_bytes = folded_->held_bytes();
      // Charges only the memo's growth since the last charge: with 4096 bytes charged and 6144
      // held, 2048 are added, plus this source's own share. The min keeps the subtraction from
      // wrapping below zero.
      if (auto refused = memo_held_.grow(memo_bytes - std::min(memo_bytes, folded_charged_) + 48 +
                                         carried * sizeof(walker::AggregateState))) {
        return refused;
      }
      folded_charged_ = std::max(folded_charged_, memo_bytes);
      chunk_rows.push_back(row);
      counted_states_.push_back(fresh);
      // The pointer is held while later sources are pushed, so the container must not move its
      // elements when it grows.
      carried_.states[row] = &counted_states_.back();
      if (keyed) row_groups_[row] = &keyed_kept_.emplace_back();
      if (row_tests) row_place_[row] = place;
      if (stage_.range) range_values_.emplace_back();
    } else {
      alone_states_.push_back(fresh);
      carried_.states[row] = &alone_states_.back();
      if (keyed) {
        row_groups_[row] = &keyed_alone_.emplace_back();
        row_groups_[row]->alone = true;
      }
      // Marks the row as fully tested while folding: fold_keyed then gathers no range values for
      // it, and emit_keyed takes its groups' plain counts.
      if (row_tests) tests_all_[row] = 1;
    }
    if (auto failed = list_hops(from, row)) return failed;
    // Checked only after a source is listed whole, so a chunk may overshoot the limit but does not
    // split a source.
    if (hops_.size() < chunk_hops()) continue;
    if (auto failed = resolve()) return failed;
  }
  // Sources without any relationship need settling too: a lead is a row number of this batch and
  // must not be left in the memo for the next one.
  if (!hops_.empty() || !followers.empty() || !chunk_rows.empty()) {
    if (auto failed = resolve()) return failed;
  }
  if (stage_.range) count_ranges(sel);
  if (keyed) return emit_keyed(in, sel, emit);
  return emit_folded(in, sel, emit);
}

// Hands the input rows themselves on, with a changed weight in place of one row per relationship.
// `times` keeps the weight from before the count, so it has to be saved first.
std::optional<ExecError> ExpandRunner::emit_folded(BatchData& in, const Selection& sel, const Emit& emit) {
  Selection kept;
  carried_.times.assign(in.size(), 0);
  std::vector<uint64_t>& weights = in.weights_mut();
  if (stage_.optional) {
    // A row without a relationship passing carries states of nothing.
    for (uint32_t row : sel) {
      carried_.times[row] = weights[row];
      count_optional(in, row, fold_counts_[row]);
    }
    in.set_carried(stage_.carried.empty() ? nullptr : &carried_);
    Selection all(sel.begin(), sel.end());
    std::optional<ExecError> failed = emit(in, all);
    in.set_carried(nullptr);
    return failed;
  }
  for (uint32_t row : sel) {
    if (fold_counts_[row] == 0) continue;
    carried_.times[row] = weights[row];
    // An existence test lets the row through with its weight unchanged, however many relationships
    // passed.
    if (!stage_.exists_only) {
      weights[row] = counted_weight(in, row, fold_counts_[row], stage_.met_again_loops ? fold_loops_[row] : 0);
    }
    kept.push_back(row);
  }
  if (kept.empty()) return std::nullopt;
  in.set_carried(stage_.carried.empty() ? nullptr : &carried_);
  std::optional<ExecError> failed = emit(in, kept);
  // Detached even when emit fails, because the batch would otherwise keep pointing at states that
  // the next fold() resets.
  in.set_carried(nullptr);
  return failed;
}

}  // namespace velkor::query::batch
