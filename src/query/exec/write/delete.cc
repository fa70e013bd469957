// DELETE and DETACH DELETE: tombstones for the targets of one row. A plain
// DELETE of a node is checked when the statement ends: a node that still
// has a relationship then fails the statement (the relationship may well be
// deleted by a later target or row of the same statement).
#include "core/node_id.h"
#include "query/exec/value_semantics.h"
#include "query/exec/walker/run.h"
#include "query/exec/write/write_ops.h"

namespace velkor::query::write {
namespace {

constexpr size_t kDeadlineStride = 1024;

CheckResult stage_staged(storage::StorageResult<uint64_t> lsn) {
  if (!lsn.ok()) return core::Err(ExecError::storage(lsn.error()));
  return kDone;
}

// Tombstones every relationship of `node`, one edge type at a time, over
// every edge type the staged view knows (staged-only types included).
CheckResult detach_relationships(WriteRun& run, const core::NodeId& node) {
  std::vector<std::string> edge_types = run.ws.staged_snapshot()->edge_type_names();
  for (const std::string& edge_type : edge_types) {
    VELKOR_TRY(deadline_check());
    std::vector<std::pair<core::NodeId, core::NodeId>> pairs;
    {
      auto snapshot = run.ws.staged_snapshot();
      auto out = snapshot->out_edges(edge_type, node);
      if (!out.ok()) return core::Err(walker::from_storage(out.error()));
      auto in = snapshot->in_edges(edge_type, node);
      if (!in.ok()) return core::Err(walker::from_storage(in.error()));
      for (const auto& edge : out.value()) pairs.emplace_back(edge.src, edge.dst);
      for (const auto& edge : in.value()) {
        if (edge.src == edge.dst) continue;  // the self-loop is already listed
        pairs.emplace_back(edge.src, edge.dst);
      }
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i % kDeadlineStride == 0) VELKOR_TRY(deadline_check());
      VELKOR_TRY(stage_staged(run.ws.session.stage_edge_tombstone(edge_type, pairs[i].first, pairs[i].second)));
    }
  }
  return kDone;
}

}  // namespace

CheckResult write_delete(WriteRun& run, const plan::Delete& op, const Row& row) {
  for (const Expr& target : op.targets) {
    VELKOR_ASSIGN_OR_RETURN(core::RuntimeValue value, eval_expr(run, target, row));
    if (value.is_null()) continue;
    if (const auto* rel = value.get_if<core::RelValue>()) {
      VELKOR_TRY(stage_staged(run.ws.session.stage_edge_tombstone(rel->edge_type, rel->src, rel->dst)));
    } else if (const auto* node = value.get_if<core::NodeValue>()) {
      if (op.detach) {
        VELKOR_TRY(detach_relationships(run, node->id));
      } else {
        run.deleted_nodes.push_back(node->id);
      }
      VELKOR_TRY(stage_staged(run.ws.session.stage_node_tombstone(node->id)));
    } else if (const auto* path = value.get_if<core::Path>()) {
      // A path deletes its relationships, then its nodes.
      for (const core::RuntimeValue& element : path->elements) {
        if (const auto* r = element.get_if<core::RelValue>()) {
          VELKOR_TRY(stage_staged(run.ws.session.stage_edge_tombstone(r->edge_type, r->src, r->dst)));
        }
      }
      for (const core::RuntimeValue& element : path->elements) {
        if (const auto* n = element.get_if<core::NodeValue>()) {
          if (op.detach) {
            VELKOR_TRY(detach_relationships(run, n->id));
          } else {
            run.deleted_nodes.push_back(n->id);
          }
          VELKOR_TRY(stage_staged(run.ws.session.stage_node_tombstone(n->id)));
        }
      }
    } else {
      return core::Err(ExecError::runtime(std::string("DELETE target must be a Node, Relationship or NULL, got ") +
                                          type_name(value)));
    }
  }
  return kDone;
}

CheckResult check_deleted_nodes_detached(WriteRun& run) {
  if (run.deleted_nodes.empty()) return kDone;
  auto snapshot = run.ws.staged_snapshot();
  std::vector<std::string> edge_types = snapshot->edge_type_names();
  for (const core::NodeId& node : run.deleted_nodes) {
    for (const std::string& edge_type : edge_types) {
      auto out = snapshot->out_edges(edge_type, node, false);
      if (!out.ok()) return core::Err(walker::from_storage(out.error()));
      auto in = snapshot->in_edges(edge_type, node, false);
      if (!in.ok()) return core::Err(walker::from_storage(in.error()));
      if (!out.value().empty() || !in.value().empty()) {
        return core::Err(ExecError::runtime("cannot delete node " + core::format_node_id(node) +
                                            ": it still has relationships (use DETACH DELETE)"));
      }
    }
  }
  return kDone;
}

}  // namespace velkor::query::write
