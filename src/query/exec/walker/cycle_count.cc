#include "query/exec/walker/cycle_count.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/profile.h"
#include "graph/edge_chunks.h"
#include "graph/graph_copy.h"
#include "query/exec/batch/physical_plan.h"
#include "query/exec/limits.h"
#include "query/exec/limits_held.h"
#include "query/exec/walker/aggregate_state.h"
#include "query/exec/walker/cycle_count_graph.h"
#include "query/exec/walker/special_paths.h"
#include "query/procedures/graph_edge_chunks.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/snapshot.h"
#include "storage/sst/scan_threads.h"

namespace velkor::query::walker {
namespace {

// What the memtable (committed or staged) holds: the edge types it holds
// edges of, and whether it holds any node.
struct MemtableHolds {
  std::set<std::string, std::less<>> edge_types;
  bool nodes = false;
};

storage::StorageResult<MemtableHolds> memtable_holds(const storage::Snapshot& snapshot) {
  MemtableHolds out;
  VELKOR_TRY(snapshot.for_each_mem_entry(
      false, [&](const storage::MemKey& key, const storage::MemEntry&) -> storage::StorageResult<void> {
        if (key.is_node()) {
          out.nodes = true;
          return {};
        }
        const std::string_view type = key.edge_type.str();
        if (out.edge_types.find(type) == out.edge_types.end()) out.edge_types.emplace(type);
        return {};
      }));
  return out;
}

CycleTaskRunner scan_tasks(const storage::Snapshot& snapshot) {
  return [&snapshot](size_t count, const std::function<void(size_t)>& task) {
    procedures::run_on_scan_threads(snapshot, count, task);
  };
}

RowsResult counted_rows(const plan::Aggregate& op, uint64_t rows) {
  auto row = present_rows_row(op, rows);
  if (!row.ok()) return RowsResult(core::Err(std::move(row).error()));
  Rows out;
  out.push_back(std::move(row).value());
  return RowsResult(std::move(out));
}

// The undirected view of the relationships of `types` between nodes of
// `label` (every node when none), built from the snapshot; nothing when
// more than 255 relationships join two nodes (the caller then leaves the
// statement to another path). What it reads and builds is charged to
// `held` as it grows.
core::Result<std::optional<CycleCountGraph>, ExecError> build_view(const storage::Snapshot& snapshot,
                                                                  const std::optional<std::string>& label_name,
                                                                  const std::vector<std::string>& types,
                                                                  const MemtableHolds& in_memtable,
                                                                  HeldMemory& held) {
  // The nodes: ids only, no property read.
  std::optional<std::string_view> label;
  if (label_name) label = *label_name;
  auto scanned = storage::scan_label_projected(snapshot, label, {});
  if (!scanned.ok()) return core::Err(from_storage(std::move(scanned).error()));
  std::vector<core::NodeId> ids = std::move(scanned.value().ids);
  if (ids.size() >= std::numeric_limits<uint32_t>::max()) return std::optional<CycleCountGraph>();
  const auto nodes = static_cast<uint32_t>(ids.size());
  graph::PositionMap positions(ids);
  uint64_t base_bytes = ids.capacity() * sizeof(core::NodeId) + positions.memory_bytes();
  if (auto error = held.hold(base_bytes)) return core::Err(std::move(*error));
  // The relationships between two of those nodes; an end that is not one
  // (absent, or of another label) drops the relationship.
  std::vector<CycleCountGraph::Edge> edges;
  for (const std::string& type : types) {
    auto chunks = procedures::read_edge_type_chunks(snapshot, type, in_memtable.edge_types.contains(type), positions);
    if (!chunks.ok()) return core::Err(from_storage(std::move(chunks).error()));
    uint64_t chunk_bytes = 0, listed = 0;
    for (const graph::EdgeChunk& chunk : chunks.value()) {
      chunk_bytes += chunk.bytes();
      listed += chunk.targets.size();
    }
    if (auto error = held.hold(base_bytes + chunk_bytes + (edges.size() + listed) * sizeof(CycleCountGraph::Edge))) {
      return core::Err(std::move(*error));
    }
    edges.reserve(edges.size() + listed);
    for (const graph::EdgeChunk& chunk : chunks.value()) {
      size_t at = 0;
      for (size_t s = 0; s < chunk.sources.size(); ++s) {
        const graph::Pos src = chunk.sources[s];
        for (uint32_t d = 0; d < chunk.degrees[s]; ++d, ++at) {
          const graph::Pos dst = chunk.targets[at];
          if (src == graph::kUnknownPos || dst == graph::kUnknownPos) continue;
          edges.push_back(CycleCountGraph::Edge{src, dst});
        }
      }
    }
    if (auto stop = deadline_error()) return core::Err(std::move(*stop));
  }
  std::vector<core::NodeId>().swap(ids);
  positions = graph::PositionMap();
  base_bytes = edges.capacity() * sizeof(CycleCountGraph::Edge);
  if (auto error = held.set(base_bytes + CycleCountGraph::build_bytes(nodes, edges.size()))) {
    return core::Err(std::move(*error));
  }
  std::optional<CycleCountGraph> view = CycleCountGraph::build(nodes, edges, scan_tasks(snapshot));
  if (auto stop = deadline_error()) return core::Err(std::move(*stop));
  return view;
}

// A view kept for later statements, with the tables it was built from.
struct KeptView {
  std::string tables;
  CycleCountGraph view;
};

// The tables a view of `types` is built from when the memtable adds
// nothing to it: the node tables and the types' forward tables, each path
// naming one immutable object, under the schema's version.
std::string view_tables(const storage::Snapshot& snapshot, const std::vector<std::string>& types) {
  std::string text = std::to_string(snapshot.schema().version) + "\n";
  for (size_t position : snapshot.all_node_sst_positions()) text += snapshot.ssts()[position].path + "\n";
  for (const std::string& type : types) {
    text += "\t" + type + "\n";
    for (size_t position :
         storage::manifest_sst_index_lookup(snapshot.sst_index(), storage::SstKind::kEdgesFwd, type)) {
      text += snapshot.ssts()[position].path + "\n";
    }
  }
  return text;
}

// The view, taken from the session's adjacency cache when a statement
// before built it from the same tables, else built (and kept there when it
// rests on tables alone: no staged write, no node and no relationship of
// the types in the memtable). Charged to `held` while the statement uses
// it, the counting threads' scratch included; null when the view cannot
// hold the relationships.
core::Result<std::shared_ptr<const CycleCountGraph>, ExecError> read_view(
    const storage::Snapshot& snapshot, const std::optional<std::string>& label,
    const std::vector<std::string>& types, HeldMemory& held) {
  auto in_memtable = memtable_holds(snapshot);
  if (!in_memtable.ok()) return core::Err(from_storage(std::move(in_memtable).error()));
  bool from_tables = !snapshot.has_staged() && !in_memtable.value().nodes;
  for (const std::string& type : types) from_tables = from_tables && !in_memtable.value().edge_types.contains(type);
  const std::shared_ptr<storage::AdjacencyCache>& cache =
      from_tables && storage::adjacency_enabled() ? snapshot.adjacency_cache() : nullptr;
  std::string name = "cycle view\n" + label.value_or("") + "\n";
  for (const std::string& type : types) name += type + "\t";
  const storage::AdjacencyKey key = storage::AdjacencyCache::derived_key(name);
  std::string tables;
  std::shared_ptr<const KeptView> kept;
  if (cache) {
    tables = view_tables(snapshot, types);
    kept = std::static_pointer_cast<const KeptView>(cache->get_derived(key));
    if (kept && kept->tables != tables) kept = nullptr;
    if (kept) core::profile::record("walker::cycle_count.view_reused", 0);
  }
  if (!kept) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<CycleCountGraph> built, build_view(snapshot, label, types,
                                                                             in_memtable.value(), held));
    if (!built) return std::shared_ptr<const CycleCountGraph>();
    auto made = std::make_shared<KeptView>(KeptView{std::move(tables), std::move(*built)});
    if (cache) cache->keep_derived(key, made, made->view.bytes());
    kept = std::move(made);
  }
  // Each counting thread keeps two words per node.
  const uint64_t task_bytes = uint64_t{kept->view.node_count()} * 2 * sizeof(uint64_t) * storage::kScanThreads;
  if (auto error = held.set(kept->view.bytes() + task_bytes)) return core::Err(std::move(*error));
  return std::shared_ptr<const CycleCountGraph>(kept, &kept->view);
}

// The error of a count that the stop check ended.
ExecError stopped_error() {
  if (auto stopped = deadline_error()) return std::move(*stopped);
  return ExecError::runtime("cycle count stopped");
}

const CycleStop kStopCheck = [] { return check_deadline().has_value(); };

}  // namespace

std::optional<RowsResult> cycle_count(Walker& w, const plan::Aggregate& op, const CycleCountPlan& plan) {
  if (!special_path_on("cycle_count")) return std::nullopt;
  if (current_row_cap()) return std::nullopt;
  const CycleCountPlan* shape = &plan;
  const std::vector<std::string>& types = plan.types ? *plan.types : w.all_edge_types();
  core::profile::ProfileSpan span("walker::cycle_count");
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  HeldMemory held("CycleCount");
  auto view = read_view(w.snapshot(), shape->label, types, held);
  if (!view.ok()) return RowsResult(core::Err(std::move(view).error()));
  if (view.value() == nullptr) return std::nullopt;  // parallel relationships past what the view holds
  const bool turns = std::find(shape->backward.begin(), shape->backward.end(), !shape->backward.front()) !=
                     shape->backward.end();
  std::optional<uint64_t> rows;
  if (turns) {
    // Not a directed cycle: per triangle of distinct nodes, the placements
    // its relationships allow. A self-loop lets nodes repeat: the path
    // count counts those.
    if (view.value()->has_loops()) return std::nullopt;
    CycleCountGraph::TrianglePlacements placements;
    for (uint8_t i = 0; i < 3; ++i) {
      const auto next = static_cast<uint8_t>((i + 1) % 3);
      placements[i] = shape->backward[i] ? std::pair(next, i) : std::pair(i, next);
    }
    rows = view.value()->count_triangles(placements, scan_tasks(w.snapshot()), kStopCheck);
  } else {
    rows = view.value()->count_cycles(shape->steps, scan_tasks(w.snapshot()), kStopCheck);
  }
  if (!rows) return RowsResult(core::Err(stopped_error()));
  core::profile::record("walker::cycle_count.ran", 0);
  return counted_rows(op, *rows);
}

std::optional<uint64_t> clique_count(Walker& w, const CliqueCountPlan& plan, std::optional<ExecError>& error) {
  if (!special_path_on("clique_count") || current_row_cap()) return std::nullopt;
  const std::optional<std::string>& label = plan.label;
  const CycleCountGraph::Placements& placements = plan.placements;
  const std::vector<std::string>& types = plan.types ? *plan.types : w.all_edge_types();
  core::profile::ProfileSpan span("walker::clique_count");
  HeldMemory held("CliqueCount");
  auto view = read_view(w.snapshot(), label, types, held);
  if (!view.ok()) {
    error = std::move(view).error();
    return std::nullopt;
  }
  // With self-loops nodes may repeat: the join counts those.
  if (view.value() == nullptr || view.value()->has_loops()) return std::nullopt;
  std::optional<uint64_t> rows = view.value()->count_four_cliques(placements, scan_tasks(w.snapshot()), kStopCheck);
  if (!rows) {
    error = stopped_error();
    return std::nullopt;
  }
  core::profile::record("walker::clique_count.ran", 0);
  return rows;
}

const CycleCountPlan* Walker::cycle_count_for(const void* op) const {
  if (physical_ == nullptr) return nullptr;
  auto it = physical_->cycle_counts.find(op);
  return it == physical_->cycle_counts.end() ? nullptr : &it->second;
}

const CliqueCountPlan* Walker::clique_count_for(const void* op) const {
  if (physical_ == nullptr) return nullptr;
  auto it = physical_->clique_counts.find(op);
  return it == physical_->clique_counts.end() ? nullptr : &it->second;
}

}  // namespace velkor::query::walker
