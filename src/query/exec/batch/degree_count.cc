// BatchExpandCount from the edge tables' degrees (degree_count.h).
#include "query/exec/batch/degree_count.h"

#include "core/profile.h"
#include "query/exec/walker/degree_merges.h"
#include "query/exec/walker/step_degrees.h"

namespace velkor::query::batch {

core::Result<std::unique_ptr<DegreeCount>, ExecError> DegreeCount::of(const storage::Snapshot& snapshot,
                                                                      const ExpandStage& stage) {
  using Made = std::unique_ptr<DegreeCount>;
  const plan::Expand& op = *stage.op;
  if (!stage.by_degrees || !stage.counts_only || !stage.target_tests.empty()) return Made();
  if (!stage.apart.empty() && !stage.degrees_less_bound) return Made();
  if (!op.types || op.types->size() != 1 || op.direction == plan::Direction::kBoth || op.target_labels.size() > 1) {
    return Made();
  }
  auto degrees = walker::step_degrees(snapshot, op.types->front(), op.direction, op.target_labels);
  if (!degrees.ok()) return core::Err(std::move(degrees).error());
  if (!degrees.value()) return Made();
  core::profile::record("batch::expand_count.degrees", 0);
  return std::make_unique<DegreeCount>(std::move(*degrees.value()));
}

uint64_t DegreeCount::count(const core::NodeId& source) {
  const size_t size = degrees_.size();
  const unsigned __int128 key = walker::key_of(source);
  // A source below the last one found is searched for from the start.
  const size_t from = at_ < size && degrees_.key(at_) <= key ? at_ : 0;
  at_ = walker::first_not_below(degrees_, from, size, key);
  if (at_ < size && degrees_.key(at_) == key) return degrees_.degree(at_);
  return 0;
}

}  // namespace velkor::query::batch
