// run_link_test: a pattern predicate between two bound nodes, over a batch.
#include "query/exec/batch/link_filter.h"

#include <cstdlib>
#include <string_view>

#include "core/switches.h"
#include "query/exec/limits.h"
#include "query/exec/walker/expand_into.h"

namespace velkor::query::batch {

bool link_tests_enabled() { return core::switch_on("VELKOR_BATCH_LINKS"); }

const plan::Expand* link_test_step(const plan::SemiApply& op) {
  if (!walker::looks_up_link(*op.subplan)) return nullptr;
  return op.subplan->as<plan::Expand>();
}

namespace {

// Whether one of the relationships of `stage.apart` the row binds is the
// step's (of `type`, in its direction from source to target).
bool bound_below(const LinkTestStage& stage, const std::string& type, const BatchData& in, uint32_t row) {
  const bool incoming = stage.step->direction == plan::Direction::kIncoming;
  const core::NodeId& src = in.id_at(incoming ? stage.target : stage.source, row);
  const core::NodeId& dst = in.id_at(incoming ? stage.source : stage.target, row);
  for (size_t var : stage.apart) {
    const RelRow& rel = in.rel_at(var, row);
    if (rel.src == src && rel.dst == dst && *rel.type == type) return true;
  }
  return false;
}

}  // namespace

std::optional<ExecError> run_link_test(walker::Walker& w, const LinkTestStage& stage, const BatchData& in,
                                       Selection& sel) {
  if (stage.decided_below) return std::nullopt;
  const plan::Expand& step = *stage.step;
  const std::vector<std::string>& types = step.types ? *step.types : w.all_edge_types();
  walker::BoundLinks& links = w.bound_links();
  Selection kept;
  kept.reserve(sel.size());
  for (uint32_t row : sel) {
    const core::NodeId& from = in.id_at(stage.source, row);
    const core::NodeId& to = in.id_at(stage.target, row);
    bool linked = false;
    for (size_t t = 0; t < types.size() && !linked; ++t) {
      if (step.direction != plan::Direction::kIncoming) {
        auto found = links.linked(from, types[t], to);
        if (!found.ok()) return std::move(found).error();
        linked = found.value();
      }
      if (!linked && step.direction != plan::Direction::kOutgoing) {
        auto found = links.linked(to, types[t], from);
        if (!found.ok()) return std::move(found).error();
        linked = found.value();
      }
    }
    // A relationship of the pattern the row binds already is no link
    // for another of its steps.
    if (linked && !stage.apart.empty() && bound_below(stage, types.front(), in, row)) linked = false;
    if (linked != stage.anti) kept.push_back(row);
  }
  sel.swap(kept);
  return std::nullopt;
}

}  // namespace velkor::query::batch
