// Tests of an Expand's target alone, worked out once per target
// (target_tests.h).
#include "query/exec/batch/target_tests.h"

#include <algorithm>
#include <unordered_map>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/walker/column_filtered_scan.h"
#include "query/exec/walker/property_predicates.h"
#include "query/exec/walker/text_column_tests.h"

namespace velkor::query::batch {
namespace {

// Looks through the whole tree, so one slot deep inside a conjunct is enough. A kRow node counts
// as reading a slot too, which keeps such expressions out of the tests made on targets alone.
bool reads_slot(const BExpr& expr) {
  if (expr.kind == BKind::kSlot || expr.kind == BKind::kRow) return true;
  return std::any_of(expr.children.begin(), expr.children.end(), reads_slot);
}

// Whether `expr` reads the variable `target` and nothing else of the row.
bool target_alone(const BExpr& expr, const Stage& stage, const Pipeline& pipe, size_t target) {
  if (reads_slot(expr)) return false;
  std::vector<uint8_t> read;
  vars_read(expr, stage.names, pipe.properties, read);
  for (size_t v = 0; v < read.size(); ++v) {
    if (read[v] != 0 && v != target) return false;
  }
  // The target must really be read: a conjunct of constants passes the loop above but is refused
  // here. The size check comes first because vars_read sizes the list, and the target may lie past
  // its end.
  return target < read.size() && read[target] != 0;
}

// The one property column `expr` reads, where its value is all the
// expression's answer depends on (no function call, which may not be a
// function of its arguments alone); `column` holds it once met.
bool reads_one_column(const BExpr& expr, std::optional<size_t>& column) {
  // The optional is shared by the whole walk, and by_value passes the same one through all its
  // tests, so they must agree on one column. Reading columns 2 and 2 is accepted, 2 and 5 refused.
  // Constants alone return true with the column still unset, which the caller has to check.
  switch (expr.kind) {
    case BKind::kConst: return true;
    case BKind::kProperty:
      if (column && *column != expr.index) return false;
      column = expr.index;
      return true;
    case BKind::kBinary:
    case BKind::kNot:
    case BKind::kNeg:
    case BKind::kIsNull:
    case BKind::kStringMatch:
    case BKind::kCase: break;
    default: return false;
  }
  return std::all_of(expr.children.begin(), expr.children.end(),
                     [&](const BExpr& child) { return reads_one_column(child, column); });
}

// A batch of targets alone: what the tests read of them is their
// properties, each column made for every row at once when first read (a
// later test's selection only narrows). Only a test of the target alone
// comes here: it binds nothing else, and compares the target with itself.
class TargetsAlone : public BatchInput {
 public:
  TargetsAlone(size_t properties, size_t rows) : rows_(rows), columns_(properties), fetched_(properties, 0) {}

  size_t size() const final { return rows_; }
  const Vec& property(size_t column, const Selection&) final {
    // The selection is ignored on purpose: the column is kept after the first read, and filling
    // only the rows asked for then would leave gaps for another reader. The list of all rows is
    // built once and serves every column.
    if (fetched_[column] == 0) {
      fetched_[column] = 1;
      if (all_.size() != rows_) {
        all_.resize(rows_);
        for (uint32_t i = 0; i < rows_; ++i) all_[i] = i;
      }
      columns_[column] = read(column, all_);
    }
    return columns_[column];
  }
  const Vec& slot(size_t) const final { return none_; }
  Row row_at(uint32_t, const std::vector<std::string>&) final { return Row(); }
  bool rels_apart(const std::vector<size_t>&, uint32_t) const final { return true; }
  bool same_node(size_t a, size_t b, uint32_t) const final { return a == b; }

 protected:
  // Property column `column` of every row (`all`).
  virtual Vec read(size_t column, const Selection& all) = 0;

 private:
  size_t rows_;
  std::vector<Vec> columns_;
  std::vector<uint8_t> fetched_;
  Selection all_;
  Vec none_;
};

// Targets of one scan, by their places in it.
class TargetBatch final : public TargetsAlone {
 public:
  // Batch row i stands for place ats[i] of the scan: with ats {4, 9}, row 1 reads the scan's
  // values at 9. The scan, the column map and the places are held by reference or span, so they
  // must outlive the batch.
  TargetBatch(const Pipeline& pipe, const storage::ProjectedNodes& scan, const std::vector<int>& scan_column,
              std::span<const uint32_t> ats)
      : TargetsAlone(pipe.properties.size(), ats.size()), scan_(scan), scan_column_(scan_column), ats_(ats) {}

 private:
  Vec read(size_t column, const Selection& all) override {
    std::vector<const core::PropertyValue*> picked(ats_.size(), nullptr);
    // A column the scan did not read for the target has -1 here, and its rows keep their null
    // pointers.
    if (scan_column_[column] >= 0) {
      const auto& values = scan_.values[static_cast<size_t>(scan_column_[column])];
      for (uint32_t i = 0; i < ats_.size(); ++i) picked[i] = values[ats_[i]];
    }
    return vec_from_properties(picked, all);
  }

  const storage::ProjectedNodes& scan_;
  const std::vector<int>& scan_column_;
  std::span<const uint32_t> ats_;
};

// Targets read as node values (not scanned).
class NodeValueBatch final : public TargetsAlone {
 public:
  NodeValueBatch(const Pipeline& pipe, std::span<const core::NodeValue* const> nodes)
      : TargetsAlone(pipe.properties.size(), nodes.size()), pipe_(pipe), nodes_(nodes) {}

 private:
  Vec read(size_t column, const Selection& all) override {
    std::vector<core::RuntimeValue> values(nodes_.size());
    const std::string& name = pipe_.properties[column].name;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // A node without the property leaves its entry as default-constructed, so the values stay
      // lined up with the nodes.
      auto it = nodes_[i]->properties.find(name);
      if (it != nodes_[i]->properties.end()) values[i] = it->second;
    }
    return vec_from_values(std::move(values), all);
  }

  const Pipeline& pipe_;
  std::span<const core::NodeValue* const> nodes_;
};

void columns_read(const BExpr& expr, std::vector<uint8_t>& read) {
  if (expr.kind == BKind::kProperty && expr.index < read.size()) read[expr.index] = 1;
  for (const BExpr& child : expr.children) columns_read(child, read);
}

}  // namespace

// Gives each property name once, in the order of the pipeline's columns, even where several
// columns carry the same name. The tests read the target alone, so the names are all properties of
// the target.
std::vector<std::string> TargetTests::tested_names(const Pipeline& pipe, const ExpandStage& stage) {
  std::vector<uint8_t> read(pipe.properties.size(), 0);
  for (const BExpr& test : stage.target_tests) columns_read(test, read);
  std::vector<std::string> names;
  for (size_t c = 0; c < read.size(); ++c) {
    const std::string& name = pipe.properties[c].name;
    if (read[c] != 0 && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Decides the targets batch by batch from node values already read, and returns the ids that no
// test rejected. Batches are cut in the order given, and ids for which `read` finds no node are
// dropped before any test.
std::vector<core::NodeId> TargetTests::passing(const Pipeline& pipe, const ExpandStage& stage,
                                               const walker::PartnerValues& read, std::vector<core::NodeId> ascending,
                                               EvalContext& ctx) {
  core::profile::record("batch::expand.target_tests_first", 0);
  std::vector<core::NodeId> kept;
  std::vector<const core::NodeValue*> nodes;
  std::vector<uint32_t> ats;
  for (size_t first = 0; first < ascending.size(); first += kBatchRows) {
    nodes.clear();
    ats.clear();
    for (size_t k = first; k < std::min(ascending.size(), first + kBatchRows); ++k) {
      if (const core::NodeValue* node = read.find(ascending[k])) {
        nodes.push_back(node);
        // Skipped ids make batch rows and list places differ, so the place in the whole list is
        // kept. If ids 0 and 2 of three are found, ats is {0, 2} and batch row 1 leads back to
        // ascending[2].
        ats.push_back(static_cast<uint32_t>(k));
      }
    }
    NodeValueBatch batch(pipe, nodes);
    Selection sel(nodes.size());
    for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
    for (const BExpr& test : stage.target_tests) {
      if (sel.empty()) break;
      Selection passed;
      // A test that cannot be evaluated here leaves the selection as it was, so the result may
      // hold targets that the Filter still has to reject.
      if (!eval_filter(test, batch, sel, ctx, passed)) continue;  // the Filter decides these
      sel = std::move(passed);
    }
    for (uint32_t i : sel) kept.push_back(ascending[ats[i]]);
  }
  return kept;
}

bool target_tests_enabled() { return core::switch_on("VELKOR_TARGET_TESTS"); }

bool scanned_target_tests_enabled() { return core::switch_on("VELKOR_SCANNED_TARGET_TESTS"); }

std::optional<std::vector<storage::ColumnTest>> TargetTests::scan_tests(const Pipeline& pipe,
                                                                        const ExpandStage& stage, walker::Walker& w) {
  if (!stage.target_tests_in_scan) return std::nullopt;
  const std::string& target = pipe.vars[stage.target].name;
  std::vector<storage::ColumnTest> tests;
  for (const BExpr& test : stage.target_tests) {
    if (auto column = walker::column_test_of(w, *test.source, target)) {
      tests.push_back(std::move(*column));
    } else if (auto text = walker::text_column_test_of(w, *test.source, target)) {
      tests.push_back(std::move(*text));
    } else {
      // All or nothing: a single conjunct that yields no column test in this run discards those
      // already gathered. The plan checked only shapes, so this can happen even where
      // target_tests_in_scan is set.
      return std::nullopt;
    }
  }
  return tests;
}

bool fold_target_tests_enabled() { return core::switch_on("VELKOR_FOLD_TARGET_TESTS"); }

// Copies conjuncts from the Filter right above an Expand into that Expand, so that targets can be
// rejected before their rows are bound. The Filter itself is left unchanged. The choice depends on
// slice_fold, so mark_slice_folds must have run before this for slice folds to be passed over.
void move_target_tests(Pipeline& pipe) {
  if (!target_tests_enabled()) return;
  const bool folds = fold_target_tests_enabled();
  // Written as s + 1 < size because size - 1 would wrap around for a pipeline without stages.
  for (size_t s = 0; s + 1 < pipe.stages.size(); ++s) {
    if (!pipe.stages[s].expand || !pipe.stages[s + 1].filter) continue;
    // A fold binds its relationships and tests the conjuncts it holds on
    // them: targets failing theirs need not be bound. A fold by slices
    // binds none, and a plain count reads no target.
    const ExpandStage& step = *pipe.stages[s].expand;
    if (step.counts_only && !(folds && step.folds() && !step.slice_fold)) continue;
    ExpandStage& expand = *pipe.stages[s].expand;
    const Stage& above = pipe.stages[s + 1];
    const FilterStage& filter = *above.filter;
    // Relationship uniqueness, which the lowering adds to the Filter, only
    // compares identities.
    std::vector<std::string> patterns;
    // The check also collects, in `patterns`, the regular expressions that must compile before the
    // conjuncts count as unable to fail. usable() tries them in each run.
    auto safe = [&](const BExpr& c) { return c.kind == BKind::kRelsApart || cannot_fail_once_compiled(c, patterns); };
    // One conjunct that may fail rules out the whole step, even if it does not read the target:
    // dropping a target early could hide the error that conjunct would raise on the same row.
    if (!std::all_of(filter.compiled.begin(), filter.compiled.end(), safe)) continue;
    expand.target_test_patterns = std::move(patterns);
    for (const BExpr& conjunct : filter.compiled) {
      if (target_alone(conjunct, above, pipe, expand.target)) expand.target_tests.push_back(conjunct);
    }
    const std::string& target = pipe.vars[expand.target].name;
    auto column_shaped = [&](const BExpr& test) {
      return test.source != nullptr && (walker::column_test_shape(*test.source, target).has_value() ||
                                        walker::text_column_test_shape(*test.source, target));
    };
    // Every target test must have a column shape, since scan_tests gives up on the first one it
    // cannot turn into a column test.
    expand.target_tests_in_scan = scanned_target_tests_enabled() && !expand.target_tests.empty() &&
                                  std::all_of(expand.target_tests.begin(), expand.target_tests.end(), column_shaped);
    if (step.counts_only || !edge_tests_enabled()) continue;
    const std::string& rel = pipe.vars[expand.rel].name;
    for (const BExpr& conjunct : filter.compiled) {
      // Unlike the target tests for the scan, these are picked one by one: a conjunct of another
      // shape is left out and does not hinder the rest.
      if (target_alone(conjunct, above, pipe, expand.rel) && conjunct.source != nullptr &&
          (walker::column_test_shape(*conjunct.source, rel).has_value() ||
           walker::text_column_test_shape(*conjunct.source, rel))) {
        expand.edge_tests.push_back(conjunct);
      }
    }
  }
}

bool edge_tests_enabled() { return core::switch_on("VELKOR_EDGE_TESTS"); }

// Returns one byte per relationship, by its position in the columns: 0 where some test rejects it,
// 1 otherwise. Tests only turn bytes from 1 to 0, so if the first rejects position 1 and the
// second position 2, three relationships end as {1, 0, 0}. No value means that nothing was
// decided, not that nothing passed.
std::optional<std::vector<uint8_t>> edge_test_verdicts(const Pipeline& pipe, const ExpandStage& stage,
                                                       const RelationshipColumns& columns, walker::Walker& w) {
  if (stage.edge_tests.empty()) return std::nullopt;
  const std::string& rel = pipe.vars[stage.rel].name;
  std::vector<uint8_t> pass(columns.size(), 1);
  bool tested = false;
  for (const BExpr& conjunct : stage.edge_tests) {
    std::optional<storage::ColumnTest> test = walker::column_test_of(w, *conjunct.source, rel);
    if (!test) test = walker::text_column_test_of(w, *conjunct.source, rel);
    if (!test) continue;  // its values leave it to the Filter
    const storage::EdgeColumn* column = nullptr;
    // The pipeline may hold a property of the same name for another variable, so both the variable
    // and the name must match.
    for (size_t c = 0; c < pipe.properties.size() && column == nullptr; ++c) {
      if (pipe.properties[c].var == stage.rel && pipe.properties[c].name == test->property()) {
        column = columns.column(c);
      }
    }
    if (column == nullptr) continue;
    tested = true;
    switch (column->kind) {
      case storage::EdgeColumnKind::kInts:
      case storage::EdgeColumnKind::kFloats:
        // Verdicts are matched to relationships by position alone. An array of another length
        // cannot be lined up, so all verdicts are given up, including those of earlier tests.
        if (column->typed->size() != pass.size()) return std::nullopt;
        storage::and_test_over_array(*test, *column->typed, pass.data());
        break;
      case storage::EdgeColumnKind::kAbsent:
        // No relationship has a value in an absent column, so one test against null settles them
        // all.
        if (!storage::column_test_matches(*test, nullptr)) std::fill(pass.begin(), pass.end(), uint8_t{0});
        break;
      case storage::EdgeColumnKind::kValues:
        if (column->values.size() != pass.size()) return std::nullopt;
        for (size_t e = 0; e < pass.size(); ++e) {
          const core::PropertyValue& value = column->values[e];
          // A stored null is tested as a missing value, the same way as in an absent column.
          // Positions already rejected are not tested again.
          if (pass[e] != 0 && !storage::column_test_matches(*test, value.is_null() ? nullptr : &value)) pass[e] = 0;
        }
        break;
    }
  }
  // Without this, a run in which every conjunct was skipped would return all ones as if they were
  // verdicts.
  if (!tested) return std::nullopt;
  core::profile::record("batch::expand.edge_tests", 0);
  return pass;
}

TargetTests::TargetTests(const Pipeline& pipe, const ExpandStage& stage, const storage::ProjectedNodes& scan,
                         const std::vector<std::string>& names)
    : pipe_(pipe), stage_(stage), scan_(scan), scan_column_(pipe.properties.size(), -1),
      verdict_(scan.ids.size(), kPasses) {
  // Maps each pipeline column of the target to its place in `names`, which must follow the order
  // of the scan's value columns. With names {age, name}, the pipeline column for the target's name
  // maps to 1. Other variables' columns and unread names stay at -1.
  for (size_t c = 0; c < pipe.properties.size(); ++c) {
    if (pipe.properties[c].var != stage.target) continue;
    auto it = std::find(names.begin(), names.end(), pipe.properties[c].name);
    if (it != names.end()) scan_column_[c] = static_cast<int>(it - names.begin());
  }
}

// The plan accepted the tests on condition that these patterns compile, and this settles the
// condition for the run. With no patterns the answer is true.
bool TargetTests::usable(const ExpandStage& stage, EvalContext& ctx) {
  return std::all_of(stage.target_test_patterns.begin(), stage.target_test_patterns.end(),
                     [&](const std::string& pattern) { return ctx.regex_cache().compile(pattern).ok(); });
}

// Returns the place of the first target for each distinct value and sets first_of to the place
// whose verdict each target shares. For values A, B, A, C, B the result is {0, 1, 3} and first_of
// is {0, 1, 0, 3, 1}. An empty result means each target must be tested by itself.
std::vector<uint32_t> TargetTests::by_value(std::vector<uint32_t>& first_of) const {
  std::optional<size_t> column;
  for (const BExpr& test : stage_.target_tests) {
    if (!reads_one_column(test, column)) return {};
  }
  if (!column || scan_column_[*column] < 0) return {};
  // A scan's equal values of a coded column share one value: one target
  // per value stands for the rest. A column of many values gives up early.
  const auto& values = scan_.values[static_cast<size_t>(scan_column_[*column])];
  // The limit is a sixteenth of the targets but at least 64: 16000 targets allow 1000 distinct
  // values, 320 allow 64.
  const size_t most = std::max<size_t>(64, values.size() / 16);
  // Keyed by address, not by content. Equal values stored apart are merely tested more than once,
  // while one address cannot stand for two different values.
  std::unordered_map<const core::PropertyValue*, uint32_t> met;
  std::vector<uint32_t> firsts;
  first_of.resize(values.size());
  for (uint32_t at = 0; at < values.size(); ++at) {
    auto [it, fresh] = met.try_emplace(values[at], static_cast<uint32_t>(firsts.size()));
    if (fresh) {
      // Giving up here leaves first_of partly filled, so it may be read only when the returned
      // list is not empty.
      if (firsts.size() >= most) return {};
      firsts.push_back(at);
    }
    first_of[at] = firsts[it->second];
  }
  return firsts;
}

// Fills one verdict per scanned target, testing either one target per distinct value or every
// target. Verdicts are reset first, so a repeated call does not build on the last one.
void TargetTests::decide(EvalContext& ctx) {
  std::fill(verdict_.begin(), verdict_.end(), kPasses);
  core::profile::record("batch::expand.target_tests", 0);
  std::vector<uint32_t> first_of;
  std::vector<uint32_t> unknown = by_value(first_of);
  const bool by_values = !unknown.empty();
  if (by_values) {
    core::profile::record("batch::expand.target_tests_by_value", 0);
  } else {
    unknown.resize(verdict_.size());
    for (uint32_t at = 0; at < unknown.size(); ++at) unknown[at] = at;
  }
  for (size_t first = 0; first < unknown.size(); first += kBatchRows) {
    const std::span<const uint32_t> part =
        std::span<const uint32_t>(unknown).subspan(first, std::min(kBatchRows, unknown.size() - first));
    TargetBatch batch(pipe_, scan_, scan_column_, part);
    Selection sel(part.size());
    for (uint32_t i = 0; i < sel.size(); ++i) sel[i] = i;
    for (const BExpr& test : stage_.target_tests) {
      Selection kept;
      if (!eval_filter(test, batch, sel, ctx, kept)) continue;  // the Filter decides these
      size_t k = 0;
      // Walks sel and kept together, relying on kept being a subsequence of sel in the same order.
      // With sel {0, 1, 2, 3} and kept {1, 3}, rows 0 and 2 fail. part[i] turns the batch row into
      // the target's place in the scan.
      for (uint32_t i : sel) {
        if (k < kept.size() && kept[k] == i) {
          ++k;
        } else {
          verdict_[part[i]] = kFails;
        }
      }
      sel = std::move(kept);
    }
  }
  if (!by_values) return;
  // Copying in place is sound because a first target refers to itself, so its verdict is unchanged
  // whenever a later target reads it.
  for (uint32_t at = 0; at < verdict_.size(); ++at) verdict_[at] = verdict_[first_of[at]];
}

}  // namespace velkor::query::batch
