// BatchExpandCount from the edge tables' degrees (degree_count.h).
#include "query/exec/batch/degree_count.h"

#include <algorithm>
#include <span>

#include "core/profile.h"
#include "core/switches.h"
#include "query/exec/walker/degree_merges.h"
#include "query/exec/walker/step_degrees.h"

namespace velkor::query::batch {

// Counts how many relationships one step has from a source out of sorted per-node degree lists,
// without listing the partners. DegreeCount::of screens the pipeline stage and hands its step to
// of_step, which loads one list, or both directions and the self-loop nodes for an undirected
// step. Counting by id searches those lists from a remembered cursor; counting by scan place
// switches, after enough searches, to an array merged once for that scan. Counting therefore
// changes the object's state.
bool degrees_by_place_enabled() { return core::switch_on("VELKOR_DEGREES_BY_PLACE"); }

// An ok result holding null means degrees do not answer this stage; an error means loading them
// failed. Callers must tell the two apart.
core::Result<std::unique_ptr<DegreeCount>, ExecError> DegreeCount::of(const storage::Snapshot& snapshot,
                                                                      const ExpandStage& stage) {
  using Made = std::unique_ptr<DegreeCount>;
  const plan::Expand& op = *stage.op;
  if (!stage.by_degrees || !stage.counts_only || !stage.target_tests.empty()) return Made();
  // A degree takes in every relationship of the step, so a stage that holds some apart passes only
  // with degrees_less_bound set.
  if (!stage.apart.empty() && !stage.degrees_less_bound) return Made();
  if (!op.types || op.types->size() != 1) return Made();
  auto made = of_step(snapshot, op.types->front(), op.direction, op.target_labels);
  // of_step records the undirected case under its own name.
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
  // All three parts are needed: if one is absent the result is null, not a partial count.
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
  // With keys 10, 20, 30, source 20 leaves the cursor at 1, and 25 moves it to 2 and returns 0.
  // Source 27 then lies below key 30, so its search starts over at 0.
  at = walker::first_not_below(degrees, from, size, key);
  if (at < size && degrees.key(at) == key) return degrees.degree(at);
  return 0;
}

}  // namespace

// Each direction has its own cursor, as a node can sit at different positions in the two lists.
uint64_t DegreeCount::count(const core::NodeId& source) {
  uint64_t count = degree_of(degrees_, at_, source);
  if (!incoming_) return count;
  count += degree_of(*incoming_, incoming_at_, source);
  // Listed both ways, a self-loop counts once.
  if (std::binary_search(loops_.begin(), loops_.end(), source)) --count;
  return count;
}

namespace {

// Adds each place's degree in `degrees` to `by_place` (ids ascending).
void add_by_place(const storage::PackedNodeDegrees& degrees, std::span<const core::NodeId> ids,
                  std::vector<uint32_t>& by_place) {
  // Both sides ascend, so k never moves back. Ids 3, 5, 9 against degrees 5:2 and 7:4 add 0, 2, 0.
  // Adding, not assigning, lets a second call sum the other direction.
  size_t k = 0;
  for (size_t p = 0; p < ids.size() && k < degrees.size(); ++p) {
    const unsigned __int128 key = walker::key_of(ids[p]);
    while (k < degrees.size() && degrees.key(k) < key) ++k;
    if (k < degrees.size() && degrees.key(k) == key) by_place[p] += degrees.degree(k);
  }
}

}  // namespace

// `place` must be the index of `source` in the scan's ids, since the array is read without looking
// at `source`. The first scan given is the one kept; others are counted by search.
uint64_t DegreeCount::count(const core::NodeId& source, const storage::ProjectedNodes* scan, uint32_t place) {
  if (scan == nullptr || !by_place_on_ || (placed_scan_ != nullptr && placed_scan_ != scan)) return count(source);
  placed_scan_ = scan;
  if (!by_place_.empty()) return by_place_[place];
  // One merge costs about what a sixteenth of the scan's nodes cost by
  // search.
  if (places_made_ || ++searches_ * 16 < scan->ids.size()) return count(source);
  // Set before the order check, so a scan whose ids do not strictly ascend is checked once and
  // searched from then on. With 1600 ids, the 100th call gets here.
  places_made_ = true;
  const std::vector<core::NodeId>& ids = scan->ids;
  for (size_t p = 1; p < ids.size(); ++p) {
    if (!(ids[p - 1] < ids[p])) return count(source);
  }
  std::vector<uint32_t> made(ids.size(), 0);
  add_by_place(degrees_, ids, made);
  if (incoming_) {
    add_by_place(*incoming_, ids, made);
    // Listed both ways, a self-loop counts once.
    size_t j = 0;
    for (size_t p = 0; p < ids.size() && j < loops_.size(); ++p) {
      while (j < loops_.size() && loops_[j] < ids[p]) ++j;
      if (j < loops_.size() && loops_[j] == ids[p]) --made[p];
    }
  }
  core::profile::record("batch::expand_count.degrees_by_place", 0);
  by_place_ = std::move(made);
  return by_place_[place];
}

}  // namespace velkor::query::batch
