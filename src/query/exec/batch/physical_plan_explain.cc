// physical_plan_explain: EXPLAIN's rows of the physical operators
// (physical_plan.h).
#include <algorithm>

#include "query/cost/cardinality.h"
#include "query/exec/batch/all_nodes_source.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/batch/relationship_scan.h"
#include "query/exec/batch/seek_source.h"

namespace velkor::query::batch {
namespace {

// Turns a physical plan into the flat rows that EXPLAIN shows, each with an operator name, a depth
// and an estimated row count. Pipeline::operators lists one pipeline from its sink down through
// its stages to its source, and where the source is another pipeline's groups it calls itself on
// that pipeline. explain_physical walks the plan's pipelines and makes a row of each listed
// operator, its place in the list being its depth. Nothing here changes the plan, so the names and
// details depend on flags set before, when the stages were fitted.
Row explain_row(const std::string& op, int64_t depth, double rows) {
  Row row;
  row.emplace("operator", op);
  row.emplace("depth", depth);
  row.emplace("estimated_rows", rows);
  return row;
}

// The scanned node, the columns its tests alone read, and whether it
// takes text tests.
std::string scan_detail(const Pipeline& pipe) {
  std::string detail = cost::explained_node(pipe.scan->variable, pipe.scan->label);
  // Bounded by tested_only, so an empty one adds nothing; each index in it must also exist in
  // properties, which is read at the same place.
  for (size_t c = 0; c < pipe.tested_only.size(); ++c) {
    if (pipe.tested_only[c] != 0) detail += ", " + pipe.properties[c].name + " tested only";
  }
  return pipe.scan_text_tests ? detail + ", text tests" : detail;
}

}  // namespace

std::vector<Pipeline::Explained> Pipeline::operators() const {
  std::vector<Explained> out;
  auto add = [&out](std::string name, double rows, std::string detail = {}) {
    out.push_back(Explained{std::move(name), rows, std::move(detail)});
  };
  switch (sink) {
    case SinkKind::kAggregate: {
      const auto& bits = aggregate->distinct_bits;
      // One aggregate marked 1 is enough for the text; which of them it was is not told.
      std::string detail = std::find(bits.begin(), bits.end(), 1) != bits.end() ? "distinct nodes as bits" : "";
      if (aggregate->top != nullptr) detail += std::string(detail.empty() ? "" : ", ") + "leading groups";
      add("BatchHashAggregate", estimated_rows, std::move(detail));
      break;
    }
    case SinkKind::kTopK:
      add(top_k->keys.empty() ? "BatchLimit" : top_k->distinct ? "BatchDistinctTopK" : "BatchTopK",
                       estimated_rows);
      break;
    case SinkKind::kDistinct: add("BatchDistinct", estimated_rows); break;
    case SinkKind::kRows: add("BatchProject", estimated_rows); break;
  }
  // Stages are stored from the source up, so they are walked backwards to keep each operator above
  // the one that feeds it.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    if (it->filter) {
      add("BatchFilter", it->estimated_rows);
    } else if (it->expand) {
      // In the name's chain the first match wins, so its order matters: a counting step with both
      // keyed values and a range is BatchExpandGroupFold, and folds() is asked after both. Each
      // detail piece brings its own leading comma, so pieces can be added or dropped
      // independently.
      const ExpandStage& e = *it->expand;
      // A closed step is named so whether it binds, counts or tests
      // existence (its detail tells which of the last two).
      add(e.closing_step ? (e.closing_anti ? "BatchExpandNotClosing" : "BatchExpandClosing")
          : !e.counts_only ? (e.target_tests.empty() ? "BatchExpand" : "BatchExpandTested")
                       : e.optional    ? (e.exists_only ? "BatchOptionalExpandExists" : "BatchOptionalExpandCount")
                       : e.exists_only ? "BatchExpandExists"
                       : !e.keyed.empty() ? "BatchExpandGroupFold"
                       : e.range       ? "BatchExpandRangeFold"
                       : e.folds()     ? "BatchExpandFold"
                                       : "BatchExpandCount",
                       it->estimated_rows,
          cost::explained_step(*e.op) + (e.live_ends ? ", ends by tables" : "") +
              (e.late_columns ? ", columns when many" : "") + (e.by_rows ? ", by rows" : "") +
              (e.first_hit ? ", first hit" : "") +
              (e.target_tests_in_scan ? ", tests in the scan"
               : e.counts_only && !e.target_tests.empty() ? ", targets tested"
                                                          : "") +
              (e.slice_fold ? ", slices" : "") + (e.degrees_less_bound ? ", degrees less bound" : "") +
              (e.rows_listing ? ", relationships by rows" : "") + (e.type_degrees ? ", type degrees" : "") +
              (e.edge_tests.empty() ? "" : ", relationship tests") +
              (e.less_met_below ? ", less those met below" : "") +
              (e.closing_step != nullptr ? (e.closing_anti ? ", not closed by " : ", closed by ") +
                                               cost::explained_step(*e.closing_step)
                                         : std::string()) +
              (e.closing_step == nullptr || !e.counts_only ? ""
               : e.exists_only                             ? ", existence"
                                                           : ", counted"));
      // A second row for the same stage, with its own estimate, so depths below it no longer match
      // stage positions.
      if (e.fold_below) add("BatchNodeFold", e.fold_below->estimated_rows, vars[e.fold_below->node].name);
    } else if (it->var_expand) {
      add(it->var_expand->counts_walks ? "BatchVarExpandWalkCount"
          : it->var_expand->per_row    ? "BatchVarExpandRowEnds"
                                       : "BatchVarExpandDistinct",
          it->estimated_rows,
          cost::explained_step(*it->var_expand->op));
    } else if (it->link_test) {
      const LinkTestStage& link = *it->link_test;
      // The step is dereferenced for the detail of a binding link alone, and decided_below is
      // asked before that.
      add(link.binds                ? "BatchExpandIntoBind"
          : link.op == nullptr      ? "BatchExpandIntoTest"
          : link.anti               ? "BatchAntiLinkTest"
                                    : "BatchSemiLinkTest",
          it->estimated_rows,
          link.decided_below ? std::string("answered by the step below")
          : link.binds       ? cost::explained_step(*link.step)
                             : std::string());
    } else if (it->row_aggregate) {
      add("BatchRowAggregate", it->estimated_rows);
    } else {
      // Whatever the tests above did not claim is shown as a projection, so a new kind of stage
      // needs its own branch before this one.
      add("BatchProject", it->estimated_rows);
    }
  }
  // The rows of the nested pipeline end with its own source, so this returns before a scan is
  // named for the outer one.
  if (groups) {
    // The aggregation's operators below, its sink handing on columns.
    std::vector<Explained> below = groups->operators();
    // The front is the nested sink, since the switch adds its row before any stage's. Its estimate
    // and detail stay as they were.
    below.front().name = "BatchHashAggregateColumns";
    out.insert(out.end(), below.begin(), below.end());
    return out;
  }
  // The scan is dereferenced when there is neither a seek nor a relationship scan, here and for
  // the detail.
  add(seek            ? seek->operator_name
                   : relationships ? "BatchRelationshipScan"
                                   : scan_source_name(*scan),
                   estimated_scan_rows,
      seek || relationships ? std::string() : scan_detail(*this));
  return out;
}

std::vector<Row> explain_physical(const PhysicalPlan& physical) {
  std::vector<Row> rows;
  // One row however many entries the container holds, as for the two below.
  if (!physical.cycle_counts.empty()) rows.push_back(explain_row("CycleCount", 0, 1.0));
  if (!physical.clique_counts.empty()) rows.push_back(explain_row("CliqueCount", 0, 1.0));
  if (!physical.closing_counts.empty()) rows.push_back(explain_row("ClosingCount", 0, 1.0));
  for (const auto& pipe : physical.pipelines) {
    std::vector<Pipeline::Explained> ops = pipe->operators();
    // Depth starts again at 0 for each pipeline: a sink, one filter and a scan give 0, 1 and 2.
    for (size_t i = 0; i < ops.size(); ++i) {
      rows.push_back(explain_row(ops[i].name, static_cast<int64_t>(i), ops[i].rows));
      // An operator without detail has no such key at all, rather than an empty string.
      if (!ops[i].detail.empty()) rows.back().emplace("detail", ops[i].detail);
    }
  }
  // In a fixed order (by name), whatever the map's.
  std::vector<std::pair<std::string, double>> fused;
  for (const auto& [op, choices] : physical.fused) {
    for (const FusedChoice& choice : choices) {
      fused.emplace_back(std::string(fused_operator_name(choice.op)), choice.estimated_rows);
    }
  }
  // Pairs compare by name and then by estimate, so two choices of one name with estimates 5 and 2
  // come out as 2, 5.
  std::sort(fused.begin(), fused.end());
  for (const auto& [name, rows_estimate] : fused) rows.push_back(explain_row(name, 0, rows_estimate));
  return rows;
}

}  // namespace velkor::query::batch
