// ExpandRunner grouping by type(r) from the degrees: a counting Expand
// from the scan's own nodes under an aggregation keyed by the type alone
// hands each row on once per type, weighed by its degree in that type
// (physical_plan.h's ExpandStage::type_degrees).
#include "core/profile.h"
#include "query/exec/batch/degree_count.h"
#include "query/exec/batch/expand.h"
#include "query/exec/batch/pipeline.h"

namespace velkor::query::batch {

// Prepares one degree count per type, the snapshot's types standing in where the step names none.
// It is all or nothing: a single type without a count clears the list and gives false, as a
// partial list would lose that type's group.
core::Result<bool, ExecError> ExpandRunner::count_types_by_degrees() {
  const std::vector<std::string> types = op_.types ? *op_.types : w_.snapshot().edge_type_names();
  type_degrees_.clear();
  for (const std::string& type : types) {
    auto made = DegreeCount::of_step(w_.snapshot(), type, op_.direction, op_.target_labels);
    if (!made.ok()) return core::Err(std::move(made).error());
    if (!made.value()) {
      type_degrees_.clear();
      return false;
    }
    type_degrees_.emplace_back(type, std::move(made).value());
  }
  core::profile::record("batch::expand_count.type_degrees", 0);
  return true;
}

// Emits each selected row once for every type in which its source has a degree above zero,
// gathered into batches. Degrees of 3, 0 and 2 in three types make two rows, weighed by 3 and 2.
std::optional<ExecError> ExpandRunner::emit_by_types(BatchData& in, const Selection& sel, const Emit& emit) {
  std::vector<uint32_t> parents;
  std::vector<uint32_t> types;
  std::vector<uint64_t> counts;
  Selection all;
  auto hand_on = [&]() -> std::optional<ExecError> {
    const size_t n = parents.size();
    if (n == 0) return std::nullopt;
    keyed_out_.extend_from(in, parents, stage_.live_slots);
    all.resize(n);
    std::vector<core::RuntimeValue> names;
    names.reserve(n);
    for (uint32_t j = 0; j < n; ++j) {
      all[j] = j;
      names.emplace_back(type_degrees_[types[j]].first);
    }
    keyed_out_.slot_mut(stage_.keyed.front().slot) = vec_from_values(std::move(names), all);
    std::vector<uint64_t>& weights = keyed_out_.weights_mut();
    for (uint32_t j = 0; j < n; ++j) {
      const uint64_t times = in.weight(parents[j]);
      // A row of weight 2 with degree 3 goes on with weight 6, or with 2 where only existence
      // matters.
      weights[j] = stage_.exists_only ? times : times * counts[j];
    }
    keyed_out_.set_carried(nullptr);
    std::optional<ExecError> failed = emit(keyed_out_, all);
    // The three lists run in parallel, one entry per emitted row, so they are cleared together.
    parents.clear();
    types.clear();
    counts.clear();
    return failed;
  };
  for (uint32_t row : sel) {
    const core::NodeId& source = in.id_at(stage_.source, row);
    for (uint32_t t = 0; t < type_degrees_.size(); ++t) {
      const uint64_t count = type_degrees_[t].second->count(source);
      if (count == 0) continue;
      parents.push_back(row);
      types.push_back(t);
      counts.push_back(count);
      if (parents.size() < kBatchRows) continue;
      if (auto failed = hand_on()) return failed;
    }
  }
  // Hands on the last partial batch; with nothing gathered it emits nothing.
  return hand_on();
}

}  // namespace velkor::query::batch
