// BatchExpandCount from the edge tables' degrees (degree_count.h).
#include "query/exec/batch/degree_count.h"

#include <algorithm>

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
  if (!op.types || op.types->size() != 1) return Made();
  auto made = of_step(snapshot, op.types->front(), op.direction, op.target_labels);
  if (made.ok() && made.value() && op.direction != plan::Direction::kBoth) {
    core::profile::record("batch::expand_count.degrees", 0);
  }
  return made;
}

core::Result<std::unique_ptr<DegreeCount>, ExecError> DegreeCount::of_step(
    const storage::Snapshot& snapshot, const std::string& type, plan::Direction direction,
    const std::vector<std::string>& target_labels) {
  using Made = std::unique_ptr<DegreeCount>;
  if (target_labels.size() > 1) return Made();
  if (direction == plan::Direction::kBoth) {
    if (!walker::undirected_degrees_enabled()) return Made();
    auto outgoing = walker::step_degrees(snapshot, type, plan::Direction::kOutgoing, target_labels);
    if (!outgoing.ok()) return core::Err(std::move(outgoing).error());
    if (!outgoing.value()) return Made();
    auto incoming = walker::step_degrees(snapshot, type, plan::Direction::kIncoming, target_labels);
    if (!incoming.ok()) return core::Err(std::move(incoming).error());
    if (!incoming.value()) return Made();
    auto loops = walker::self_loop_nodes(snapshot, type);
    if (!loops.ok()) return core::Err(std::move(loops).error());
    if (!loops.value()) return Made();
    core::profile::record("batch::expand_count.both_degrees", 0);
    return std::make_unique<DegreeCount>(std::move(*outgoing.value()), std::move(*incoming.value()),
                                         std::move(*loops.value()));
  }
  auto degrees = walker::step_degrees(snapshot, type, direction, target_labels);
  if (!degrees.ok()) return core::Err(std::move(degrees).error());
  if (!degrees.value()) return Made();
  return std::make_unique<DegreeCount>(std::move(*degrees.value()));
}

namespace {

// `source`'s degree in `degrees` (0 when it has none), `at` the cursor of
// the last one found.
uint64_t degree_of(const storage::PackedNodeDegrees& degrees, size_t& at, const core::NodeId& source) {
  const size_t size = degrees.size();
  const unsigned __int128 key = walker::key_of(source);
  // A source below the last one found is searched for from the start.
  const size_t from = at < size && degrees.key(at) <= key ? at : 0;
  at = walker::first_not_below(degrees, from, size, key);
  if (at < size && degrees.key(at) == key) return degrees.degree(at);
  return 0;
}

}  // namespace

uint64_t DegreeCount::count(const core::NodeId& source) {
  uint64_t count = degree_of(degrees_, at_, source);
  if (!incoming_) return count;
  count += degree_of(*incoming_, incoming_at_, source);
  // Listed both ways, a self-loop counts once.
  if (std::binary_search(loops_.begin(), loops_.end(), source)) --count;
  return count;
}

}  // namespace velkor::query::batch
