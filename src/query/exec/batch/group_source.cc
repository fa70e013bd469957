// group_source: running a pipeline over an aggregation's groups
// (group_pipes.h): the aggregation's pipeline into its sink, its groups as
// columns, then batches of them through the stages above into the sink.
#include <algorithm>
#include <deque>

#include "core/profile.h"
#include "query/exec/batch/group_pipes.h"
#include "query/exec/batch/pipeline.h"
#include "query/exec/stop_poll.h"
#include "query/exec/walker/partner_values.h"
#include "storage/read/snapshot.h"

namespace velkor::query::batch {
namespace {

// A batch of groups: the key node is variable 0, its properties read by id
// when an expression first reads them, for the rows it reads them at.
class GroupBatch final : public BatchData {
 public:
  GroupBatch(const storage::ProjectedNodes& nodes, const std::vector<ColumnSource>& sources, const Pipeline& pipe,
             walker::Walker& w)
      : BatchData(nodes, sources, pipe), w_(w), pipeline_(pipe), read_columns_(pipe.properties.size()) {
    for (const PropertyRef& ref : pipe.properties) names_.push_back(ref.name);
  }

  // The groups [first, first + n), their columns' slices in the slots.
  void start(size_t first, size_t n, const std::vector<Vec>& columns) {
    reset(first, n);
    read_.assign(n, nullptr);
    asked_.assign(n, 0);
    reads_.clear();
    for (Column& c : read_columns_) c.made = false;
    std::vector<uint32_t> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(first + i);
    for (size_t s = 0; s < columns.size(); ++s) slot_mut(s) = gather_vec(columns[s], rows);
  }

  const Vec& property(size_t column, const Selection& sel) override {
    fetch(sel);
    Column& c = read_columns_[column];
    if (c.made && std::all_of(sel.begin(), sel.end(), [&](uint32_t i) { return c.have[i] != 0; })) return c.vec;
    if (!c.made) c.have.assign(n_, 0);
    for (uint32_t i : sel) c.have[i] = 1;
    Selection rows;
    std::vector<core::RuntimeValue> values(n_);
    const std::string& name = pipeline_.properties[column].name;
    for (uint32_t i = 0; i < n_; ++i) {
      if (c.have[i] == 0) continue;
      rows.push_back(i);
      if (read_[i] == nullptr) continue;
      auto it = read_[i]->properties.find(name);
      if (it != read_[i]->properties.end()) values[i] = it->second;
    }
    c.vec = vec_from_values(std::move(values), rows);
    c.made = true;
    return c.vec;
  }

  std::span<const core::PropertyValue* const> property_values(size_t) const override { return {}; }

  core::RuntimeValue entity_at(size_t var, uint32_t i) const override {
    fetch(Selection{i});
    core::NodeValue node;
    node.id = id_at(var, i);
    if (const core::NodeValue* read = read_[i]) {
      node.labels = read->labels;
      for (const std::string& name : names_) {
        auto it = read->properties.find(name);
        if (it != read->properties.end()) node.properties.emplace(name, it->second);
      }
    }
    return core::RuntimeValue(std::move(node));
  }

  // The first failure of a read since the last call.
  std::optional<ExecError> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  struct Column {
    bool made = false;
    std::vector<uint8_t> have;
    Vec vec;
  };

  // Reads the key nodes of the selected rows not read yet.
  void fetch(const Selection& sel) const {
    if (failure_) return;
    std::vector<core::NodeId> ids;
    for (uint32_t i : sel) {
      if (asked_[i] == 0) ids.push_back(id_at(0, i));
    }
    if (ids.empty()) return;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    core::profile::record("batch::group_pipe.nodes_read", 0);
    walker::PartnerValues& values = reads_.emplace_back();
    std::optional<std::string_view> label;
    if (pipeline_.vars[0].label) label = *pipeline_.vars[0].label;
    if (auto failed = values.read(w_.snapshot(), label, ids, names_, nullptr, &w_.typed_columns())) {
      failure_ = std::move(failed);
      return;
    }
    for (uint32_t i : sel) {
      if (asked_[i] != 0) continue;
      asked_[i] = 1;
      read_[i] = values.find(id_at(0, i));
    }
  }

  walker::Walker& w_;
  const Pipeline& pipeline_;
  std::vector<std::string> names_;  // the property columns' names
  // Read as expressions (or the row evaluator's rows) reach the rows.
  mutable std::vector<const core::NodeValue*> read_;  // per row, its node as read (null: none)
  mutable std::vector<uint8_t> asked_;
  mutable std::deque<walker::PartnerValues> reads_;
  mutable std::optional<ExecError> failure_;
  std::vector<Column> read_columns_;
};

}  // namespace

walker::RowsResult run_group_pipeline(walker::Walker& w, const Pipeline& pipe) {
  const Pipeline& lower = *pipe.groups;
  record_pipeline_events(lower);
  core::profile::record("batch::group_pipe.ran", 0);
  if (pipe.groups_in_key_order) core::profile::record("batch::group_pipe.in_key_order", 0);
  EvalContext& ctx = w.eval();
  PipelineRun run{w, pipe, ctx};
  std::optional<ExecError> failed;
  std::unique_ptr<Sink> sink = make_sink(run, failed);
  if (failed) return core::Err(std::move(*failed));
  if (sink->done()) return sink->finish();
  GroupColumns groups;
  {
    PipelineRun lower_run{w, lower, ctx};
    std::unique_ptr<Sink> grouping = make_aggregate_sink(lower_run, lower.estimated_rows);
    if ((failed = feed_pipeline(w, lower, *grouping))) return core::Err(std::move(*failed));
    if ((failed = grouping->take_groups(pipe.group_node_key, pipe.groups_in_key_order, groups))) {
      return core::Err(std::move(*failed));
    }
  }
  storage::ProjectedNodes nodes;
  nodes.ids = std::move(groups.ids);
  const std::vector<ColumnSource> sources(pipe.properties.size());
  GroupBatch batch(nodes, sources, pipe, w);
  Selection sel;
  StopPoll poll;
  const size_t total = nodes.size();
  for (size_t first = 0; first < total && !sink->done(); first += kBatchRows) {
    if (auto stop = poll.steps(kBatchRows)) return core::Err(std::move(*stop));
    const size_t n = std::min(kBatchRows, total - first);
    batch.start(first, n, groups.columns);
    sel.resize(n);
    for (size_t i = 0; i < n; ++i) sel[i] = static_cast<uint32_t>(i);
    failed = run_stages(pipe, batch, sel, {}, ctx);
    if (!failed) failed = batch.take_failure();
    if (!failed && !sel.empty()) {
      batch.set_scope(&pipe.sink_names);
      failed = sink->consume(batch, sel);
      if (!failed) failed = batch.take_failure();
    }
    if (failed) return core::Err(std::move(*failed));
  }
  return sink->finish();
}

}  // namespace velkor::query::batch
