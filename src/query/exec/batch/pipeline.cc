// run_pipeline: the label scan, the stages and the sink of one pipeline.
#include "query/exec/batch/pipeline.h"
#include "query/exec/batch/made_charge.h"
#include "query/exec/batch/relationship_scan.h"

#include <algorithm>
#include <cstring>

#include "core/profile.h"
#include "query/exec/limits.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/property_predicates.h"
#include "storage/read/typed_scan_columns.h"

namespace velkor::query::batch {

LabelBatchData::LabelBatchData(const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources,
                     const Pipeline& pipe)
    : nodes_(nodes), sources_(sources), pipe_(pipe), columns_(pipe.properties.size()),
      fetched_(pipe.properties.size(), 0), slots_(pipe.slot_count) {}

void LabelBatchData::reset(size_t first, size_t n) {
  first_ = first;
  n_ = n;
  std::fill(fetched_.begin(), fetched_.end(), 0);
  for (Vec& slot : slots_) slot = Vec();
}

const Vec& LabelBatchData::property(size_t column, const Selection& sel) {
  // The selection only narrows within a batch, so a column fetched for an
  // earlier selection holds every row of a later one.
  if (fetched_[column] == 0) {
    const ColumnSource& source = sources_[column];
    if (source.typed) {
      Vec& v = columns_[column];
      v = make_vec(source.floats ? VecKind::kFloat : VecKind::kInt, n_);
      for (uint32_t i : sel) {
        const storage::ProjectedNodes::Placement& at = nodes_.placements[first_ + i];
        const storage::TypedScanArray& array = *source.arrays[at.table];
        if (array.present[at.row] == 0) continue;
        v.nulls[i] = 0;
        if (source.floats) {
          std::memcpy(&v.floats[i], &array.words[at.row], sizeof(double));
        } else {
          v.ints[i] = static_cast<int64_t>(array.words[at.row]);
        }
      }
    } else {
      const auto& values = nodes_.values[source.scanned];
      columns_[column] = vec_from_properties(std::span(values).subspan(first_, n_), sel);
    }
    fetched_[column] = 1;
  }
  return columns_[column];
}

core::RuntimeValue LabelBatchData::value_of(size_t column, uint32_t i) const {
  const ColumnSource& source = sources_[column];
  const size_t k = first_ + i;
  if (source.typed) {
    const storage::ProjectedNodes::Placement& at = nodes_.placements[k];
    const storage::TypedScanArray& array = *source.arrays[at.table];
    if (array.present[at.row] == 0) return core::RuntimeValue();
    if (!source.floats) return core::RuntimeValue(static_cast<int64_t>(array.words[at.row]));
    double d;
    std::memcpy(&d, &array.words[at.row], sizeof(double));
    return core::RuntimeValue(d);
  }
  const core::PropertyValue* v = nodes_.values[source.scanned][k];
  if (v == nullptr || v->is_null()) return core::RuntimeValue();
  return walker::runtime_from_property(*v);
}

core::NodeValue LabelBatchData::node_at(uint32_t i) const {
  const size_t k = first_ + i;
  core::NodeValue node;
  node.id = nodes_.ids[k];
  const auto& labels = nodes_.label_sets[nodes_.label_set[k]];
  node.labels = core::LabelSet(labels.begin(), labels.end());
  for (size_t c = 0; c < pipe_.properties.size(); ++c) {
    core::RuntimeValue v = value_of(c, i);
    if (!v.is_null()) node.properties.emplace(pipe_.properties[c], std::move(v));
  }
  return node;
}

Row LabelBatchData::row_at(uint32_t i, const std::vector<std::string>& names) {
  Row row;
  for (const std::string& name : names) {
    auto it = scope_->find(name);
    if (it == scope_->end()) continue;
    if (it->second.node) {
      row.emplace(name, node_at(i));
    } else {
      row.emplace(name, slots_[it->second.slot].value_at(i));
    }
  }
  return row;
}

Row LabelBatchData::scope_row(uint32_t i, const std::map<std::string, SlotRef>& scope) {
  Row row;
  for (const auto& [name, ref] : scope) {
    if (ref.node) {
      row.emplace(name, node_at(i));
    } else {
      row.emplace(name, slots_[ref.slot].value_at(i));
    }
  }
  return row;
}

std::optional<ExecError> eval_or_rows(const BExpr& compiled, const Expr& expr, BatchData& batch,
                                      const Selection& sel, const std::map<std::string, SlotRef>& scope,
                                      EvalContext& ctx, Vec& out) {
  batch.set_scope(&scope);
  if (eval_expr(compiled, batch, sel, ctx, out)) return std::nullopt;
  std::vector<core::RuntimeValue> values(batch.size());
  MadeCharge charge;
  for (uint32_t i : sel) {
    EvalResult v = evaluate(expr, batch.scope_row(i, scope), ctx);
    if (!v.ok()) return exec_error_from_eval(std::move(v).error());
    if (auto refused = charge.add(v.value())) return refused;
    values[i] = std::move(v).value();
  }
  out = vec_from_values(std::move(values), sel);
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
  if (pipe.stages.empty() || !pipe.stages.front().filter) return tests;
  const FilterStage& f = *pipe.stages.front().filter;
  std::vector<storage::ColumnTest> taken;
  pushed.assign(f.conjuncts.size(), 0);
  bool rest_safe = true;
  for (size_t c = 0; c < f.conjuncts.size(); ++c) {
    if (auto test = walker::column_test_of(w, *f.conjuncts[c], pipe.scan->variable)) {
      taken.push_back(std::move(*test));
      pushed[c] = 1;
    } else if (!cannot_fail(f.compiled[c])) {
      rest_safe = false;
    }
  }
  if (!rest_safe) {
    pushed.assign(f.conjuncts.size(), 0);
    return tests;
  }
  for (storage::ColumnTest& t : taken) tests.push_back(std::move(t));
  return tests;
}

std::optional<ExecError> run_filter(const FilterStage& f, const Stage& stage, const std::vector<uint8_t>& pushed,
                                    BatchData& batch, Selection& sel, EvalContext& ctx) {
  Selection kept;
  Selection both;
  Vec v;
  batch.set_scope(&stage.names);
  bool failed = false;
  // Each conjunct over the same rows (the row evaluator takes both sides
  // of AND), the kept rows intersected.
  std::vector<Selection> passing;
  for (size_t c = 0; c < f.compiled.size() && !failed; ++c) {
    if (!pushed.empty() && pushed[c] != 0) continue;
    if (!eval_filter(f.compiled[c], batch, sel, ctx, kept)) {
      failed = true;
      break;
    }
    passing.push_back(kept);
  }
  if (failed) {
    kept.clear();
    for (uint32_t i : sel) {
      EvalResult r = evaluate(f.op->predicate, batch.scope_row(i, stage.names), ctx);
      if (!r.ok()) return exec_error_from_eval(std::move(r).error());
      if (is_true(r.value())) kept.push_back(i);
    }
    sel.swap(kept);
    return std::nullopt;
  }
  for (const Selection& p : passing) {
    both.clear();
    std::set_intersection(sel.begin(), sel.end(), p.begin(), p.end(), std::back_inserter(both));
    sel.swap(both);
  }
  return std::nullopt;
}

std::optional<ExecError> run_project(const ProjectStage& p, const Stage& stage, BatchData& batch,
                                     const Selection& sel, EvalContext& ctx) {
  // Items see the stage's input alone: all are worked out before any slot
  // is written.
  std::vector<Vec> made(p.items.size());
  for (size_t k = 0; k < p.items.size(); ++k) {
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
// snapshot gives the same nodes in the same order).
core::Result<storage::ProjectedNodes, ExecError> scan_columns(walker::Walker& w, const Pipeline& pipe,
                                                             const std::vector<storage::ColumnTest>& tests,
                                                             std::vector<ColumnSource>& sources) {
  const storage::Snapshot& snapshot = w.snapshot();
  const std::string& label = *pipe.scan->label;
  sources.assign(pipe.properties.size(), ColumnSource{});
  auto first = storage::scan_label_projected(snapshot, label, {}, nullptr, tests);
  if (!first.ok()) return core::Err(walker::from_storage(first.error()));
  storage::ProjectedNodes nodes = std::move(first).value();
  std::vector<std::string> stored;
  std::vector<size_t> tables;
  if (!nodes.placements.empty() || nodes.size() == 0) {
    std::vector<uint8_t> seen(snapshot.ssts().size(), 0);
    for (const auto& at : nodes.placements) {
      if (seen[at.table] == 0) tables.push_back(at.table);
      seen[at.table] = 1;
    }
  }
  for (size_t c = 0; c < pipe.properties.size(); ++c) {
    ColumnSource& source = sources[c];
    if (!nodes.placements.empty()) {
      source.arrays.resize(snapshot.ssts().size());
      source.typed = true;
      bool kind_known = false;
      for (size_t t : tables) {
        auto array = storage::typed_scan_array(snapshot, snapshot.ssts()[t], pipe.properties[c]);
        // Every table's values of one kind, else the stored values.
        if (array == nullptr || (kind_known && array->floats != source.floats)) {
          source.typed = false;
          break;
        }
        source.floats = array->floats;
        kind_known = true;
        source.arrays[t] = std::move(array);
      }
    }
    if (!source.typed) {
      source.arrays.clear();
      source.scanned = stored.size();
      stored.push_back(pipe.properties[c]);
    }
  }
  if (stored.empty()) return nodes;
  auto second = storage::scan_label_projected(snapshot, label, stored, nullptr, tests);
  if (!second.ok()) return core::Err(walker::from_storage(second.error()));
  if (second.value().ids != nodes.ids) return core::Err(ExecError::runtime("label scan changed within a statement"));
  storage::ProjectedNodes& with_values = second.value();
  with_values.placements = std::move(nodes.placements);
  return std::move(with_values);
}

}  // namespace

std::unique_ptr<Sink> make_sink(PipelineRun& run, std::optional<ExecError>& failed) {
  switch (run.pipe.sink) {
    case SinkKind::kAggregate: return make_aggregate_sink(run, run.pipe.estimated_rows);
    case SinkKind::kTopK: return make_top_k_sink(run, failed);
    default: return make_rows_sink(run);
  }
}

std::optional<ExecError> run_stages(const Pipeline& pipe, BatchData& batch, Selection& sel,
                                    const std::vector<uint8_t>& pushed, EvalContext& ctx) {
  static const std::vector<uint8_t> none;
  for (size_t s = 0; s < pipe.stages.size() && !sel.empty(); ++s) {
    const Stage& stage = pipe.stages[s];
    std::optional<ExecError> failed =
        stage.filter ? run_filter(*stage.filter, stage, s == 0 ? pushed : none, batch, sel, ctx)
                     : run_project(*stage.project, stage, batch, sel, ctx);
    if (failed) return failed;
  }
  return std::nullopt;
}

std::optional<walker::RowsResult> run_pipeline(walker::Walker& w, const Pipeline& pipe) {
  if (current_row_cap()) return std::nullopt;
  if (auto stop = walker::deadline_error()) return walker::RowsResult(core::Err(std::move(*stop)));
  if (pipe.relationships) return run_relationship_pipeline(w, pipe);
  core::profile::record("batch::pipeline.ran", 0);
  EvalContext& ctx = w.eval();
  PipelineRun run{w, pipe, ctx};
  std::optional<ExecError> failed;
  std::unique_ptr<Sink> sink = make_sink(run, failed);
  if (failed) return walker::RowsResult(core::Err(std::move(*failed)));
  if (sink->done()) return sink->finish();
  std::vector<uint8_t> pushed;
  std::vector<storage::ColumnTest> tests = scan_tests(w, pipe, pushed);
  std::vector<ColumnSource> sources;
  auto scanned = scan_columns(w, pipe, tests, sources);
  if (!scanned.ok()) return walker::RowsResult(core::Err(std::move(scanned).error()));
  const storage::ProjectedNodes& nodes = scanned.value();
  LabelBatchData batch(nodes, sources, pipe);
  Selection sel;
  StopPoll poll;
  for (size_t first = 0; first < nodes.size() && !sink->done(); first += kBatchRows) {
    if (auto stop = poll.steps(kBatchRows)) return walker::RowsResult(core::Err(std::move(*stop)));
    const size_t n = std::min(kBatchRows, nodes.size() - first);
    batch.reset(first, n);
    sel.resize(n);
    for (size_t i = 0; i < n; ++i) sel[i] = static_cast<uint32_t>(i);
    if ((failed = run_stages(pipe, batch, sel, pushed, ctx))) return walker::RowsResult(core::Err(std::move(*failed)));
    if (sel.empty()) continue;
    batch.set_scope(&pipe.sink_names);
    if ((failed = sink->consume(batch, sel))) return walker::RowsResult(core::Err(std::move(*failed)));
  }
  return sink->finish();
}

}  // namespace velkor::query::batch
