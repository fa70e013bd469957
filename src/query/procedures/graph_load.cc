#include "query/procedures/graph_load.h"

#include <string>
#include <vector>

#include "query/exec/row.h"
#include "query/procedures/graph_edge_scan.h"
#include "query/exec/walker/run.h"
#include "storage/read/snapshot.h"

namespace velkor::query::procedures {
namespace {

std::optional<ExecError> guard(const graph::GraphCopyBuilder& builder) {
  return walker::memory_error(builder.estimated_bytes(), "graph copy");
}

ExecError too_many_nodes() { return ExecError::runtime("graph copy holds too many nodes (at most 4294967294)"); }

}  // namespace

double edge_weight(const core::PropertyMap& properties) {
  auto it = properties.find("weight");
  if (it == properties.end()) return 1.0;
  if (const double* f = it->second.get_if<double>()) return *f;
  if (const int64_t* i = it->second.get_if<int64_t>()) return static_cast<double>(*i);
  return 1.0;
}

core::Result<graph::GraphCopy, ExecError> load_graph_copy(const storage::Snapshot& snapshot) {
  graph::GraphCopyBuilder builder;
  // Only ids are kept: ask for no properties at all.
  const storage::Projection ids_only{std::vector<std::string>{}};
  for (const std::string& label : label_list(snapshot, std::nullopt)) {
    auto records = snapshot.scan_label_nodes(label, ids_only, {});
    if (!records.ok()) return core::Err(walker::from_storage(std::move(records).error()));
    for (const storage::NodeRecord& record : records.value()) {
      if (!builder.add_node(record.id)) return core::Err(too_many_nodes());
    }
    if (auto refused = guard(builder)) return core::Err(std::move(*refused));
  }
  for (const std::string& edge_type : snapshot.edge_type_names()) {
    bool full = false;
    auto scanned = scan_edge_type_weights(
        snapshot, edge_type,
        [&](const core::NodeId& src, std::span<const core::NodeId> dsts, std::span<const double> weights) {
          if (!full && !builder.add_edges(src, dsts, weights)) full = true;
        });
    if (!scanned.ok()) return core::Err(walker::from_storage(std::move(scanned).error()));
    if (full) return core::Err(too_many_nodes());
    if (auto refused = guard(builder)) return core::Err(std::move(*refused));
  }
  return std::move(builder).finish();
}

}  // namespace velkor::query::procedures
