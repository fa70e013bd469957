// run_pipeline: the node scan (of a label or every node), the stages and the sink of one pipeline.
#include "query/exec/batch/pipeline.h"
#include "query/exec/batch/group_pipes.h"

#include "query/exec/batch/expand.h"
#include "query/exec/batch/link_binds.h"
#include "query/exec/batch/link_filter.h"
#include "query/exec/batch/made_charge.h"
#include "query/exec/batch/node_fold_runner.h"
#include "query/exec/batch/relationship_scan.h"
#include "query/exec/batch/var_expand.h"
#include "query/exec/batch/var_expand_rows.h"
#include "query/exec/batch/seek_source.h"
#include "query/exec/batch/tested_columns.h"

#include <algorithm>
#include <cstring>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/text_column_tests.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::query::batch {

// Drives one batch pipeline from its source to its sink. feed_pipeline gets nodes from a seek or
// from a scan with pushed column tests, cuts them into batches of at most kBatchRows, and sends
// each through StageRunner, which narrows the selection, fills slots or hands new batches upward
// until the sink consumes them. Stages that hold rows back release them in StageRunner::finish,
// which must run before the sink's own finish. The `pushed` flags tie together the scan's tests,
// the columns left unread and the first Filter. A failed batch evaluation is redone row by row,
// which settles the values or the error.
std::optional<ExecError> eval_or_rows(const BExpr& compiled, const Expr& expr, BatchData& batch,
                                      const Selection& sel, const std::map<std::string, SlotRef>& scope,
                                      EvalContext& ctx, Vec& out) {
  batch.set_scope(&scope);
  // A false return is not yet an error: the row evaluator below may still succeed on the selected
  // rows, and then its values are used.
  if (eval_expr(compiled, batch, sel, ctx, out)) return std::nullopt;
  // Sized to the whole batch and indexed by batch row, so entries outside `sel` keep their default
  // value and must not be read as results.
  std::vector<core::RuntimeValue> values(batch.size());
  MadeCharge charge;
  for (uint32_t i : sel) {
    EvalResult v = evaluate(expr, batch.scope_row(i, scope), ctx);
    if (!v.ok()) return exec_error_from_eval(std::move(v).error());
    if (auto refused = charge.add(v.value())) return refused;
    values[i] = std::move(v).value();
  }
  out = vec_from_values(std::move(values), sel);
  // Must follow the assignment to `out`, because the charge is attached to the vector just built.
  charge.keep_in(out);
  return std::nullopt;
}

namespace {

// The column tests the scan makes: the scan's own predicates, and the
// conjuncts of the Filter right over it that are column tests, when what
// is left of that Filter can fail on no row (so that no row the tests drop
// would have failed it). `pushed` marks the conjuncts taken.
std::vector<storage::ColumnTest> scan_tests(walker::Walker& w, const Pipeline& pipe, std::vector<uint8_t>& pushed) {
  std::vector<storage::ColumnTest> tests;
  for (const storage::PropertyPredicate& p : pipe.scan->predicates) tests.push_back(storage::ColumnTest{p, false});
  // With no Filter directly over the scan, `pushed` stays empty, which later code reads as no
  // conjunct taken.
  if (pipe.stages.empty() || !pipe.stages.front().filter) return tests;
  const FilterStage& f = *pipe.stages.front().filter;
  // Kept apart from `tests` until every conjunct has been looked at, so that backing out leaves
  // the scan's own predicates alone.
  std::vector<storage::ColumnTest> taken;
  pushed.assign(f.conjuncts.size(), 0);
  bool rest_safe = true;
  for (size_t c = 0; c < f.conjuncts.size(); ++c) {
    // A conjunct is tried as a column test first, then as a text test where the plan allows those.
    // One that is neither stays in the Filter and must be unable to fail.
    if (auto test = walker::column_test_of(w, *f.conjuncts[c], pipe.scan->variable)) {
      taken.push_back(std::move(*test));
      pushed[c] = 1;
    } else if (auto text = pipe.scan_text_tests ? walker::text_column_test_of(w, *f.conjuncts[c], pipe.scan->variable)
                                                : std::nullopt) {
      core::profile::record("batch::scan.text_column_test", 0);
      taken.push_back(std::move(*text));
      pushed[c] = 1;
    } else if (!cannot_fail(f.compiled[c])) {
      rest_safe = false;
    }
  }
  // All or nothing: with conjuncts 0 and 1 testable and conjunct 2 able to fail, `pushed` goes
  // from 1,1,0 back to 0,0,0 and both taken tests are dropped. Otherwise a row on which conjunct 2
  // fails could vanish in the scan and hide the error.
  if (!rest_safe) {
    pushed.assign(f.conjuncts.size(), 0);
    return tests;
  }
  for (storage::ColumnTest& t : taken) tests.push_back(std::move(t));
  return tests;
}

// Narrows `sel` to the rows that pass, leaving out conjuncts already decided by the scan or held
// by an Expand below. On an error `sel` is left as it was.
std::optional<ExecError> run_filter(const FilterStage& f, const Stage& stage, const std::vector<uint8_t>& pushed,
                                    BatchData& batch, Selection& sel, EvalContext& ctx) {
  // Either vector may be empty, meaning no conjunct is marked, so emptiness is tested before
  // indexing.
  auto skipped = [&](size_t c) {
    return (!pushed.empty() && pushed[c] != 0) || (!f.held_below.empty() && f.held_below[c] != 0);
  };
  Selection kept;
  Selection both;
  batch.set_scope(&stage.names);
  bool failed = false;
  // Each conjunct over the same rows (the row evaluator takes both sides
  // of AND), the kept rows intersected.
  std::vector<Selection> passing;
  for (size_t c = 0; c < f.compiled.size() && !failed; ++c) {
    if (skipped(c)) continue;
    // `sel` is deliberately not narrowed between conjuncts. If conjunct 0 rejects row 5 and
    // conjunct 1 fails on it, the failure still has to be seen.
    if (!eval_filter(f.compiled[c], batch, sel, ctx, kept)) {
      failed = true;
      break;
    }
    // Copied, since `kept` is the output buffer for the next conjunct too.
    passing.push_back(kept);
  }
  if (failed) {
    // Row by row, the whole predicate; or, when an Expand below holds
    // some conjuncts (its relationship is not bound) or the scan decided
    // them (a column only they read is not read), the others in order.
    const bool whole = f.held_below.empty() && std::find(pushed.begin(), pushed.end(), 1) == pushed.end();
    // Drops whatever a successful earlier conjunct or the failed evaluation left in the buffer.
    kept.clear();
    for (uint32_t i : sel) {
      Row row = batch.scope_row(i, stage.names);
      bool keep = true;
      for (size_t c = 0; c < (whole ? 1 : f.conjuncts.size()); ++c) {
        if (!whole && skipped(c)) continue;
        EvalResult r = evaluate(whole ? f.op->predicate : *f.conjuncts[c], row, ctx);
        if (!r.ok()) return exec_error_from_eval(std::move(r).error());
        // No early exit once `keep` is false: later conjuncts are still evaluated on the row so
        // that their errors are reported.
        keep = keep && is_true(r.value());
      }
      if (keep) kept.push_back(i);
    }
    sel.swap(kept);
    return std::nullopt;
  }
  // set_intersection needs ascending input, so selections must stay sorted. From rows 0,1,2,3,
  // passing lists 0,1,3 and 1,2,3 leave 1,3. When every conjunct was skipped the list is empty and
  // `sel` is unchanged.
  for (const Selection& p : passing) {
    both.clear();
    std::set_intersection(sel.begin(), sel.end(), p.begin(), p.end(), std::back_inserter(both));
    sel.swap(both);
  }
  return std::nullopt;
}

// Evaluates the items into temporaries, then moves them into their slots, so a failing item leaves
// the batch's slots untouched.
std::optional<ExecError> run_project(const ProjectStage& p, const Stage& stage, BatchData& batch,
                                     const Selection& sel, EvalContext& ctx) {
  // Items see the stage's input alone: all are worked out before any slot
  // is written.
  std::vector<Vec> made(p.items.size());
  for (size_t k = 0; k < p.items.size(); ++k) {
    // An item without a slot is a bare variable: the plan bound its alias to the same entity, so
    // there is no value to compute.
    if (!p.slots[k]) continue;
    if (auto failed = eval_or_rows(p.items[k], p.op->items[k].expression, batch, sel, stage.names, ctx, made[k])) {
      return failed;
    }
  }
  for (size_t k = 0; k < p.items.size(); ++k) {
    if (p.slots[k]) batch.slot_mut(*p.slots[k]) = std::move(made[k]);
  }
  return std::nullopt;
}

// The scanned nodes, and where each property column is read: where every
// node is its table row's only version (a label flushed and not written
// since), numeric columns come from the tables' flat typed arrays at those
// rows, and only the others are read as stored values by the scan (the
// nodes are first scanned without them; the second scan of the same
// snapshot gives the same nodes in the same order). A column that only
// the tests the scan took read is not read at all (tested_columns.h).
core::Result<storage::ProjectedNodes, ExecError> scan_columns(walker::Walker& w, const Pipeline& pipe,
                                                             const std::vector<storage::ColumnTest>& tests,
                                                             const std::vector<uint8_t>& pushed,
                                                             std::vector<ColumnSource>& sources) {
  const storage::Snapshot& snapshot = w.snapshot();
  // No label: every live node (all_nodes_source.h).
  std::optional<std::string_view> label;
  if (pipe.scan->label) label = *pipe.scan->label;
  // Parallel to pipe.properties: sources[c] describes property column c, including columns of
  // other variables, which keep the default entry here.
  sources.assign(pipe.properties.size(), ColumnSource{});
  // Only the scanned node's columns come from the scan.
  std::vector<size_t> own;
  const std::vector<uint8_t> unread = unread_columns(pipe, pushed);
  for (size_t c = 0; c < pipe.properties.size(); ++c) {
    // Variable 0 is the scanned node; the other variables are bound by later stages.
    if (pipe.properties[c].var != 0) continue;
    if (unread[c] != 0) {
      core::profile::record("batch::scan.tested_column_unread", 0);
      sources[c].unread = true;
      continue;
    }
    own.push_back(c);
  }
  // Asks for no columns, just the ids and, where available, each node's placement in a table. The
  // tests are passed here and again below, since both scans must select the same nodes.
  auto first = storage::scan_label_projected(snapshot, label, {}, nullptr, tests);
  if (!first.ok()) return core::Err(walker::from_storage(first.error()));
  storage::ProjectedNodes nodes = std::move(first).value();
  std::vector<std::string> stored;
  std::vector<size_t> tables;
  if (!nodes.placements.empty() || nodes.size() == 0) {
    // Collects each table once, in the order met: placements in tables 2, 0, 2 give the list 2, 0.
    // Just these tables need a typed array.
    std::vector<uint8_t> seen(snapshot.ssts().size(), 0);
    for (const auto& at : nodes.placements) {
      if (seen[at.table] == 0) tables.push_back(at.table);
      seen[at.table] = 1;
    }
  }
  for (size_t c : own) {
    ColumnSource& source = sources[c];
    const std::string& name = pipe.properties[c].name;
    if (!nodes.placements.empty()) {
      // Indexed by the snapshot's table number, so entries for tables that hold none of the
      // scanned nodes stay null.
      source.arrays.resize(snapshot.ssts().size());
      source.typed = true;
      bool kind_known = false;
      for (size_t t : tables) {
        auto array = storage::typed_scan_array(snapshot, snapshot.ssts()[t], name);
        // Every table's values of one kind, else the stored values.
        if (array == nullptr || (kind_known && array->floats != source.floats)) {
          // One unsuitable table turns the whole column down: integers in table 0 and floats in
          // table 2 would give the column two kinds.
          source.typed = false;
          break;
        }
        // The first table sets the kind that the remaining ones are compared with.
        source.floats = array->floats;
        kind_known = true;
        source.arrays[t] = std::move(array);
      }
    }
    if (!source.typed) {
      // Discards arrays gathered before the loop gave up on the column.
      source.arrays.clear();
      // Taken before the push, so it is the column's position in the second scan's output: of the
      // columns age (typed), name and city, name gets 0 and city gets 1.
      source.scanned = stored.size();
      stored.push_back(name);
    }
  }
  // Nothing is left to read as stored values, so the second scan is saved.
  if (stored.empty()) return nodes;
  auto second = storage::scan_label_projected(snapshot, label, stored, nullptr, tests);
  if (!second.ok()) return core::Err(walker::from_storage(second.error()));
  // The typed arrays were chosen from the first scan's placements, so a different id list would
  // pair values with the wrong nodes. The statement fails instead.
  if (second.value().ids != nodes.ids) return core::Err(ExecError::runtime("label scan changed within a statement"));
  storage::ProjectedNodes& with_values = second.value();
  // Typed columns are still looked up by placement, so the result keeps the first scan's
  // placements beside the second scan's values.
  with_values.placements = std::move(nodes.placements);
  return std::move(with_values);
}

}  // namespace

// Of the three sinks, the top-k alone is given `failed`, so callers must check it before using the
// pointer. Plain and distinct rows share the default case.
std::unique_ptr<Sink> make_sink(PipelineRun& run, std::optional<ExecError>& failed) {
  switch (run.pipe.sink) {
    case SinkKind::kAggregate: return make_aggregate_sink(run, run.pipe.estimated_rows);
    case SinkKind::kTopK: return make_top_k_sink(run, failed);
    default: return make_rows_sink(run);
  }
}

// Handles filters, row aggregations and projections. A stage of another kind would reach the
// project dereference, so callers must not pass pipelines with Expands or link tests.
std::optional<ExecError> run_stages(const Pipeline& pipe, BatchData& batch, Selection& sel,
                                    const std::vector<uint8_t>& pushed, EvalContext& ctx) {
  static const std::vector<uint8_t> none;
  for (size_t s = 0; s < pipe.stages.size() && !sel.empty(); ++s) {
    const Stage& stage = pipe.stages[s];
    std::optional<ExecError> failed =
        stage.filter          ? run_filter(*stage.filter, stage, s == 0 ? pushed : none, batch, sel, ctx)
        : stage.row_aggregate ? run_row_aggregate(*stage.row_aggregate, stage, batch, sel, ctx)
                              : run_project(*stage.project, stage, batch, sel, ctx);
    if (failed) return failed;
  }
  return std::nullopt;
}

namespace {

// The stages from `first` on over a batch, then the sink; an Expand hands
// its batches on to the stages above it.
class StageRunner {
 public:
  StageRunner(walker::Walker& w, const Pipeline& pipe, Sink& sink, const std::vector<uint8_t>& pushed,
              const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources)
      : w_(w), pipe_(pipe), ctx_(w.eval()), sink_(sink), pushed_(pushed), expands_(pipe.stages.size()),
        var_expands_(pipe.stages.size()), row_ends_(pipe.stages.size()), folds_(pipe.stages.size()),
        binders_(pipe.stages.size()) {
    // Builds the runners up front, because they live across batches. A stage's kind decides which
    // vectors get an entry at its index; the rest stay null, and run and finish dispatch on that.
    for (size_t s = 0; s < pipe.stages.size(); ++s) {
      if (pipe.stages[s].link_test && pipe.stages[s].link_test->binds) {
        binders_[s] = std::make_unique<LinkBinder>(w, pipe, *pipe.stages[s].link_test, nodes, sources);
      }
      if (pipe.stages[s].expand) {
        expands_[s] = std::make_unique<ExpandRunner>(w, pipe, *pipe.stages[s].expand, nodes, sources);
        // A folding stage has both runners: the fold takes the batches and calls the Expand
        // through its callback.
        if (pipe.stages[s].expand->fold_below) {
          folds_[s] = std::make_unique<NodeFoldRunner>(w, pipe, *pipe.stages[s].expand, nodes, sources);
        }
      }
      if (pipe.stages[s].var_expand && pipe.stages[s].var_expand->per_row) {
        row_ends_[s] = std::make_unique<RowEndsRunner>(w, pipe, *pipe.stages[s].var_expand, nodes, sources);
      } else if (pipe.stages[s].var_expand) {
        var_expands_[s] = std::make_unique<VarExpandRunner>(w, pipe, *pipe.stages[s].var_expand, nodes, sources);
      }
    }
  }

  // Once every scanned batch has passed: a variable-length Expand that took
  // its sources hands on its ends.
  std::optional<ExecError> finish() {
    // Goes upward, because rows released by one stage may be collected by a later one. If stage 0
    // folds and stage 2 is a variable-length Expand, finishing 0 first lets 2 receive those rows
    // before it hands on its own.
    for (size_t s = 0; s < pipe_.stages.size(); ++s) {
      if (folds_[s] != nullptr && !sink_.done()) {
        if (auto failed = folds_[s]->finish([this, s](BatchData& next, Selection& next_sel) {
              return run(s + 1, next, next_sel);
            })) {
          return failed;
        }
      }
      if (var_expands_[s] == nullptr || sink_.done()) continue;
      auto failed = var_expands_[s]->finish([this, s](BatchData& next, Selection& next_sel) {
        return run(s + 1, next, next_sel);
      });
      if (failed) return failed;
    }
    return std::nullopt;
  }

  // Runs stages from `first` in a loop while they work on the batch in place. A stage that makes
  // its own batches returns from the loop and re-enters here at s + 1 through a callback, so the
  // sink is reached at the innermost call.
  std::optional<ExecError> run(size_t first, BatchData& batch, Selection& sel) {
    for (size_t s = first; s < pipe_.stages.size(); ++s) {
      if (sel.empty() || sink_.done()) return std::nullopt;
      const Stage& stage = pipe_.stages[s];
      std::optional<ExecError> failed;
      // Tested before stage.expand, which is also set on a folding stage; the other order would
      // bypass the fold.
      if (folds_[s] != nullptr) {
        return folds_[s]->collect(batch, sel, [this, s](BatchData& next, Selection& next_sel) {
          return expand(s, next, next_sel);
        });
      }
      if (stage.expand) return expand(s, batch, sel);
      if (binders_[s] != nullptr) {
        return binders_[s]->run(batch, sel, [this, s](BatchData& next, Selection& next_sel) {
          return run(s + 1, next, next_sel);
        });
      }
      // Tested before stage.var_expand: a per-row stage has that set too, but its entry in
      // var_expands_ is null.
      if (row_ends_[s] != nullptr) {
        return row_ends_[s]->run(batch, sel, [this, s](BatchData& next, Selection& next_sel) {
          return run(s + 1, next, next_sel);
        });
      }
      if (stage.var_expand) {
        // The rows go no further now. finish() sends the ends on after the last batch.
        var_expands_[s]->collect(batch, sel);
        return std::nullopt;
      }
      if (stage.filter) {
        static const std::vector<uint8_t> none;
        failed = run_filter(*stage.filter, stage, s == 0 ? pushed_ : none, batch, sel, ctx_);
      } else if (stage.link_test) {
        failed = run_link_test(w_, *stage.link_test, batch, sel);
      } else if (stage.row_aggregate) {
        failed = run_row_aggregate(*stage.row_aggregate, stage, batch, sel, ctx_);
      } else {
        failed = run_project(*stage.project, stage, batch, sel, ctx_);
      }
      if (failed) return failed;
    }
    // Repeats the loop's check, as the last stage may have emptied the selection, and a pipeline
    // without stages never entered the loop.
    if (sel.empty() || sink_.done()) return std::nullopt;
    batch.set_scope(&pipe_.sink_names);
    return sink_.consume(batch, sel);
  }

 private:
  // The Expand of stage `s` over `sel`, then the stages above it.
  std::optional<ExecError> expand(size_t s, BatchData& batch, Selection& sel) {
    return expands_[s]->run(batch, sel, [this, s](BatchData& next, Selection& next_sel) {
      return run(s + 1, next, next_sel);
    });
  }

  walker::Walker& w_;
  const Pipeline& pipe_;
  EvalContext& ctx_;
  Sink& sink_;
  // Held by reference, as are the plan and the sink, so the caller must keep them alive for as
  // long as the runner.
  const std::vector<uint8_t>& pushed_;
  // This vector and the four below are indexed by stage number, with null where the stage needs no
  // such runner.
  std::vector<std::unique_ptr<ExpandRunner>> expands_;
  std::vector<std::unique_ptr<VarExpandRunner>> var_expands_;
  std::vector<std::unique_ptr<RowEndsRunner>> row_ends_;
  std::vector<std::unique_ptr<NodeFoldRunner>> folds_;
  std::vector<std::unique_ptr<LinkBinder>> binders_;
};

}  // namespace

// Reads the plan, not the outcome of a run, so the events are recorded even when the source yields
// no nodes.
void record_pipeline_events(const Pipeline& pipe) {
  core::profile::record("batch::pipeline.ran", 0);
  // The scan pointer is null when the pipeline starts from a seek.
  if (pipe.scan != nullptr && !pipe.scan->label) core::profile::record("batch::all_nodes_scan.ran", 0);
  if (pipe.reordered) core::profile::record("batch::step_order.ran", 0);
  if (pipe.middle_start) core::profile::record("batch::middle_start.ran", 0);
  for (const Stage& stage : pipe.stages) {
    if (stage.expand) {
      const ExpandStage& e = *stage.expand;
      core::profile::record(e.counts_only ? "batch::expand_count.ran" : "batch::expand.ran", 0);
      if (e.folds()) core::profile::record("batch::expand_fold.ran", 0);
      if (e.range) core::profile::record("batch::expand_range_fold.ran", 0);
      if (!e.keyed.empty()) core::profile::record("batch::expand_keyed_fold.ran", 0);
      if (!e.guards.empty()) core::profile::record("batch::expand_fold.row_guards", 0);
      if (e.counts_only && e.exists_only) core::profile::record("batch::expand_exists.ran", 0);
      if (e.fold_below) core::profile::record("batch::node_fold.ran", 0);
      if (e.optional) core::profile::record("batch::optional_expand.ran", 0);
    }
    if (stage.var_expand) {
      // Walk counting is tested first because the planner sets per_row along with it; the other
      // order would record such stages as plain per-row ones.
      core::profile::record(stage.var_expand->counts_walks ? "batch::var_expand_walks.ran"
                            : stage.var_expand->per_row  ? "batch::var_expand_rows.ran"
                                                         : "batch::var_expand.ran",
                            0);
    }
    if (stage.row_aggregate) core::profile::record("batch::row_aggregate.ran", 0);
    if (stage.link_test) {
      core::profile::record(stage.link_test->binds ? "batch::link_bind.ran" : "batch::link_test.ran", 0);
    }
  }
}

std::optional<ExecError> feed_pipeline(walker::Walker& w, const Pipeline& pipe, Sink& sink) {
  std::vector<uint8_t> pushed;
  std::vector<ColumnSource> sources;
  // A seek's rows stand for the scan: its nodes are bound per batch.
  std::optional<SeekRows> seeked;
  // Stays empty for a seek. The batch and the runners still take a reference to it, and the row
  // total then comes from the seek.
  core::Result<storage::ProjectedNodes, ExecError> scanned = storage::ProjectedNodes{};
  if (pipe.seek) {
    auto read = SeekRows::read(w, *pipe.seek);
    if (!read.ok()) return std::move(read).error();
    seeked.emplace(std::move(read).value());
  } else {
    // Fills `pushed`, which scan_columns needs to tell which columns can go unread, so the order
    // of these two calls matters.
    std::vector<storage::ColumnTest> tests = scan_tests(w, pipe, pushed);
    scanned = scan_columns(w, pipe, tests, pushed, sources);
    if (!scanned.ok()) return std::move(scanned).error();
  }
  const storage::ProjectedNodes& nodes = scanned.value();
  const size_t total = seeked ? seeked->size() : nodes.size();
  BatchData batch(nodes, sources, pipe);
  StageRunner stages(w, pipe, sink, pushed, nodes, sources);
  Selection sel;
  StopPoll poll;
  // For a total of two full batches plus 5 rows this makes three rounds, the last with n = 5. An
  // empty source makes none, and finish still runs.
  for (size_t first = 0; first < total && !sink.done(); first += kBatchRows) {
    if (auto stop = poll.steps(kBatchRows)) return stop;
    const size_t n = std::min(kBatchRows, total - first);
    batch.reset(first, n);
    if (seeked) seeked->fill(batch, first);
    // Rebuilt for each batch because the stages narrow and swap it. The entries are positions
    // within the batch, from 0 to n - 1, not positions in the scan.
    sel.resize(n);
    for (size_t i = 0; i < n; ++i) sel[i] = static_cast<uint32_t>(i);
    if (auto failed = stages.run(0, batch, sel)) return failed;
  }
  // Called even when the sink stopped the loop early; finish checks done() itself before releasing
  // anything.
  return stages.finish();
}

std::optional<walker::RowsResult> run_pipeline(walker::Walker& w, const Pipeline& pipe) {
  // An empty optional means the pipeline did not run at all, unlike a result holding an error,
  // which is the statement's outcome.
  if (current_row_cap()) return std::nullopt;
  if (auto stop = walker::deadline_error()) return walker::RowsResult(core::Err(std::move(*stop)));
  // Group and relationship sources have runners of their own and leave before the events below are
  // recorded.
  if (pipe.groups) return run_group_pipeline(w, pipe);
  if (pipe.relationships) return run_relationship_pipeline(w, pipe);
  record_pipeline_events(pipe);
  EvalContext& ctx = w.eval();
  PipelineRun run{w, pipe, ctx};
  std::optional<ExecError> failed;
  std::unique_ptr<Sink> sink = make_sink(run, failed);
  if (failed) return walker::RowsResult(core::Err(std::move(*failed)));
  // A sink that needs no rows from the start is finished without reading the source.
  if (sink->done()) return sink->finish();
  if ((failed = feed_pipeline(w, pipe, *sink))) return walker::RowsResult(core::Err(std::move(*failed)));
  return sink->finish();
}

}  // namespace velkor::query::batch
