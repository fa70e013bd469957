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

// What the pattern asks for, once the plan matched.
struct CycleShape {
  uint32_t steps = 0;
  // Per step, whether it runs against the chain (right to left).
  std::vector<bool> backward;
  std::optional<std::string> label;
  std::vector<std::string> types;  // each once
};

bool same_labels(const std::vector<std::string>& labels, const std::optional<std::string>& label) {
  if (labels.empty()) return !label;
  return labels.size() == 1 && label && labels.front() == *label;
}

// The relationships a uniqueness Filter keeps apart, or nothing when the
// predicate is another test.
std::optional<std::vector<std::string>> uniqueness_group(const Expr& predicate) {
  const auto* call = predicate.as<FunctionCallExpr>();
  if (call == nullptr || call->name.size() != 1 || call->name.front().text != "__distinct_relationships") {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const Expr& arg : call->args) {
    const auto* variable = arg.as<VariableExpr>();
    if (variable == nullptr) return std::nullopt;
    names.push_back(variable->name.text);
  }
  return names;
}

void add_conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  if (const auto* binary = expr.as<BinaryExpr>(); binary != nullptr && binary->op == BinaryOp::kAnd) {
    add_conjuncts(*binary->left, out);
    add_conjuncts(*binary->right, out);
    return;
  }
  out.push_back(&expr);
}

std::optional<CycleShape> match_shape(Walker& w, const plan::Aggregate& op) {
  if (!op.keys.empty() || op.aggregates.empty()) return std::nullopt;
  std::vector<const plan::Expand*> expands;  // last step first
  std::vector<std::pair<std::string, std::string>> apart;
  const plan::LogicalPlan* x = op.input.get();
  while (true) {
    if (const auto* filter = x->as<plan::Filter>()) {
      std::vector<const Expr*> conjuncts;
      add_conjuncts(filter->predicate, conjuncts);
      for (const Expr* conjunct : conjuncts) {
        auto group = uniqueness_group(*conjunct);
        if (!group) return std::nullopt;
        for (const std::string& a : *group) {
          for (const std::string& b : *group) {
            if (a < b) apart.emplace_back(a, b);
          }
        }
      }
      x = filter->input.get();
      continue;
    }
    const auto* expand = x->as<plan::Expand>();
    if (expand == nullptr) break;
    expands.push_back(expand);
    x = expand->input.get();
  }
  const auto* scan = x->as<plan::NodeScan>();
  if (scan == nullptr || !scan->predicates.empty()) return std::nullopt;
  const size_t steps = expands.size();
  if (steps != 3 && steps != 4) return std::nullopt;
  std::reverse(expands.begin(), expands.end());
  CycleShape shape;
  shape.steps = static_cast<uint32_t>(steps);
  shape.label = scan->label;
  const plan::Expand& first = *expands.front();
  std::set<std::string> seen{scan->variable};
  std::vector<std::string> relationships;
  std::set<std::string> types;
  if (first.types) {
    types.insert(first.types->begin(), first.types->end());
  } else {
    const std::vector<std::string>& all = w.all_edge_types();
    types.insert(all.begin(), all.end());
  }
  std::string at = scan->variable;
  for (size_t i = 0; i < steps; ++i) {
    const plan::Expand& e = *expands[i];
    const bool last = i + 1 == steps;
    if (e.range || e.optional || e.shortest != plan::ShortestMode::kNone || e.path_variable ||
        !e.rel_properties.empty() || !e.target_properties.empty() || e.direction == plan::Direction::kBoth ||
        e.types.has_value() != first.types.has_value() || e.source != at) {
      return std::nullopt;
    }
    if (e.types && std::set<std::string>(e.types->begin(), e.types->end()) != types) return std::nullopt;
    if (!e.rel_variable) return std::nullopt;
    relationships.push_back(*e.rel_variable);
    shape.backward.push_back(e.direction == plan::Direction::kIncoming);
    if (last) {
      // Back to the source; a label on it here is a test of the source.
      if (!e.target_bound || e.target != scan->variable) return std::nullopt;
      if (!e.target_labels.empty() && !same_labels(e.target_labels, shape.label)) return std::nullopt;
    } else {
      if (e.target_bound || !seen.insert(e.target).second || !same_labels(e.target_labels, shape.label)) {
        return std::nullopt;
      }
    }
    at = e.target;
  }
  // Every two relationships kept apart.
  for (size_t i = 0; i < relationships.size(); ++i) {
    for (size_t j = i + 1; j < relationships.size(); ++j) {
      const auto pair = std::minmax(relationships[i], relationships[j]);
      if (pair.first == pair.second) return std::nullopt;
      if (std::find(apart.begin(), apart.end(), std::pair(pair.first, pair.second)) == apart.end()) {
        return std::nullopt;
      }
    }
  }
  // Counts of rows, or of a chain node (never null in a row).
  for (const plan::AggregateEntry& entry : op.aggregates) {
    if (entry.function != plan::AggregateFunction::kCount || entry.distinct) return std::nullopt;
    if (!entry.argument) continue;
    const auto* variable = entry.argument->as<VariableExpr>();
    if (variable == nullptr || !seen.contains(variable->name.text)) return std::nullopt;
  }
  // Steps that turn are taken for a triangle only (each pair of its nodes
  // one relationship).
  const bool turns = std::find(shape.backward.begin(), shape.backward.end(), !shape.backward.front()) !=
                     shape.backward.end();
  if (turns && steps != 3) return std::nullopt;
  shape.types.assign(types.begin(), types.end());
  return shape;
}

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

std::optional<RowsResult> cycle_count(Walker& w, const plan::Aggregate& op) {
  if (!special_path_on("cycle_count")) return std::nullopt;
  if (current_row_cap()) return std::nullopt;
  std::optional<CycleShape> shape = match_shape(w, op);
  if (!shape) return std::nullopt;
  core::profile::ProfileSpan span("walker::cycle_count");
  if (auto stop = deadline_error()) return RowsResult(core::Err(std::move(*stop)));
  HeldMemory held("CycleCount");
  auto view = read_view(w.snapshot(), shape->label, shape->types, held);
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

std::optional<uint64_t> clique_count(Walker& w, const plan::MultiwayJoin& join, std::optional<ExecError>& error) {
  if (!special_path_on("clique_count")) return std::nullopt;
  if (current_row_cap() || join.vars.size() != 4 || join.relations.size() != 6) return std::nullopt;
  const std::optional<std::string>& label = join.vars.front().label;
  for (const plan::MultiwayVar& var : join.vars) {
    if (!var.predicates.empty() || var.label != label) return std::nullopt;
  }
  const plan::MultiwayRelation& first = join.relations.front();
  std::set<std::string> types;
  if (first.types) {
    types.insert(first.types->begin(), first.types->end());
  } else {
    const std::vector<std::string>& all = w.all_edge_types();
    types.insert(all.begin(), all.end());
  }
  CycleCountGraph::Placements placements;
  bool pairs[4][4] = {};
  for (size_t r = 0; r < 6; ++r) {
    const plan::MultiwayRelation& rel = join.relations[r];
    if (rel.direction == plan::Direction::kBoth || rel.from >= 4 || rel.to >= 4 || rel.from == rel.to ||
        rel.types.has_value() != first.types.has_value() ||
        (rel.types && std::set<std::string>(rel.types->begin(), rel.types->end()) != types)) {
      return std::nullopt;
    }
    const uint32_t lo = std::min(rel.from, rel.to), hi = std::max(rel.from, rel.to);
    if (pairs[lo][hi]) return std::nullopt;
    pairs[lo][hi] = true;
    // A right-to-left relationship runs from `to` to `from`.
    const bool forward = rel.direction == plan::Direction::kOutgoing;
    placements[r] = {static_cast<uint8_t>(forward ? rel.from : rel.to), static_cast<uint8_t>(forward ? rel.to : rel.from)};
  }
  core::profile::ProfileSpan span("walker::clique_count");
  HeldMemory held("CliqueCount");
  auto view = read_view(w.snapshot(), label, std::vector<std::string>(types.begin(), types.end()), held);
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

}  // namespace velkor::query::walker
