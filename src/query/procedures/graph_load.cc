#include "query/procedures/graph_load.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/profile.h"
#include "graph/edge_chunks.h"
#include "query/exec/row.h"
#include "query/exec/walker/run.h"
#include "query/procedures/graph_edge_chunks.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/snapshot.h"

namespace velkor::query::procedures {
namespace {

using graph::Pos;

constexpr uint32_t kNoLabel = ~uint32_t{0};

ExecError too_many_nodes() { return ExecError::runtime("graph copy holds too many nodes (at most 4294967294)"); }

// A copy as the adjacency cache keeps it, with what tells whether a later
// snapshot shows the same graph.
struct KeptCopy {
  graph::GraphCopy copy;
  std::string tables;                // graph_tables of the snapshot it was built from
  std::vector<std::string> labels;   // the label scans' labels, in order
  std::vector<uint32_t> first_label; // per position: the label it was first met under, or kNoLabel
  graph::PositionMap positions;
  std::array<uint8_t, 32> memtable_edges{};  // memtable_edges digest
  uint64_t memtable_lsn = 0;                 // the greatest memtable LSN

  uint64_t bytes() const {
    const size_t n = copy.node_count();
    return n * (sizeof(core::NodeId) + sizeof(uint64_t) + sizeof(uint32_t)) + copy.edge_count() * (sizeof(Pos) + sizeof(double)) +
           positions.memory_bytes() + tables.size();
  }
};

// What the copy is built from in the tables: the node tables, the schema
// version and each edge type's forward tables.
std::string graph_tables(const storage::Snapshot& snapshot, const std::vector<std::string>& edge_types) {
  std::string text = std::to_string(snapshot.schema().version) + "\n";
  for (size_t position : snapshot.all_node_sst_positions()) text += snapshot.ssts()[position].path + "\n";
  for (const std::string& type : edge_types) {
    text += "\t" + type + "\n";
    for (size_t position :
         storage::manifest_sst_index_lookup(snapshot.sst_index(), storage::SstKind::kEdgesFwd, type)) {
      text += snapshot.ssts()[position].path + "\n";
    }
  }
  return text;
}

// One walk over the memtable view (and staged writes): which edge types it
// holds edges of, a digest of those edges, its node entries and its
// greatest LSN.
struct MemtableGraph {
  std::set<std::string, std::less<>> edge_types;
  std::array<uint8_t, 32> edges{};
  std::vector<std::pair<core::NodeId, const storage::MemEntry*>> nodes;
  uint64_t lsn = 0;
};

storage::StorageResult<MemtableGraph> memtable_graph(const storage::Snapshot& snapshot) {
  MemtableGraph out;
  core::Blake3 digest;
  VELKOR_TRY(snapshot.for_each_mem_entry(
      false, [&](const storage::MemKey& key, const storage::MemEntry& entry) -> storage::StorageResult<void> {
        out.lsn = std::max(out.lsn, entry.lsn);
        if (key.is_node()) {
          out.nodes.emplace_back(key.id, &entry);
          return {};
        }
        const std::string_view type = key.edge_type.str();
        if (out.edge_types.find(type) == out.edge_types.end()) out.edge_types.emplace(type);
        const std::string_view record = entry.value.record();
        const uint64_t sizes[2] = {type.size(), entry.value.is_tombstone() ? ~uint64_t{0} : record.size()};
        digest.update(std::string_view(reinterpret_cast<const char*>(sizes), sizeof(sizes)));
        digest.update(type);
        digest.update(std::string_view(reinterpret_cast<const char*>(key.src().data()), 16));
        digest.update(std::string_view(reinterpret_cast<const char*>(key.dst.data()), 16));
        digest.update(record);
        return {};
      }));
  out.edges = digest.finalize();
  return out;
}

// Whether `kept` is the copy of a snapshot whose tables are `tables` and
// whose memtable is `memtable` (see graph_load.h).
storage::StorageResult<bool> shows_same_graph(const storage::Snapshot& snapshot, const KeptCopy& kept,
                                              const std::string& tables, const MemtableGraph& memtable) {
  // With the same tables, memtables are versions of one history: one at
  // least as new holds every entry the copy was built with.
  if (kept.tables != tables || kept.memtable_edges != memtable.edges || memtable.lsn < kept.memtable_lsn) {
    return false;
  }
  for (const auto& [id, entry] : memtable.nodes) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<storage::NodeRecord> record, snapshot.decode_mem_node(id, *entry));
    std::optional<Pos> pos = kept.positions.find(id);
    const bool labelled_there = pos && kept.first_label[*pos] != kNoLabel;
    if (!record || record->labels.empty()) {
      if (labelled_there) return false;
      continue;
    }
    if (!labelled_there || kept.labels[kept.first_label[*pos]] != *record->labels.begin()) return false;
  }
  return true;
}

core::Result<std::shared_ptr<KeptCopy>, ExecError> build_copy(const storage::Snapshot& snapshot,
                                                                    const std::vector<std::string>& edge_types,
                                                                    const MemtableGraph& memtable) {
  auto kept = std::make_shared<KeptCopy>();
  std::vector<core::NodeId> nodes;
  kept->labels = label_list(snapshot, std::nullopt);
  constexpr size_t kMaxNodes = ~Pos{0} - 1;
  for (uint32_t l = 0; l < kept->labels.size(); ++l) {
    // Ids only: no property is read.
    auto scanned = storage::scan_label_projected(snapshot, kept->labels[l], {});
    if (!scanned.ok()) return core::Err(walker::from_storage(std::move(scanned).error()));
    // Room for the label's nodes at once, growing at least twofold.
    const size_t wanted = nodes.size() + scanned.value().size();
    kept->positions.reserve(wanted);
    if (wanted > nodes.capacity()) {
      nodes.reserve(std::max(wanted, nodes.capacity() * 2));
      kept->first_label.reserve(nodes.capacity());
    }
    for (const core::NodeId& id : scanned.value().ids) {
      if (nodes.size() >= kMaxNodes) {
        if (!kept->positions.find(id)) return core::Err(too_many_nodes());
        continue;
      }
      if (kept->positions.find_or_insert(id, static_cast<Pos>(nodes.size())).second) {
        nodes.push_back(id);
        kept->first_label.push_back(l);
      }
    }
    const uint64_t estimate = nodes.capacity() * (sizeof(core::NodeId) + sizeof(uint32_t)) + kept->positions.memory_bytes();
    if (auto refused = walker::memory_error(estimate, "graph copy")) return core::Err(std::move(*refused));
  }

  std::vector<std::vector<graph::EdgeChunk>> types;
  uint64_t chunk_bytes = 0;
  uint64_t edges = 0;
  for (const std::string& type : edge_types) {
    auto chunks = read_edge_type_chunks(snapshot, type, memtable.edge_types.contains(type), kept->positions);
    if (!chunks.ok()) return core::Err(walker::from_storage(std::move(chunks).error()));
    if (!graph::resolve_unknown_ends(chunks.value(), kept->positions, nodes)) return core::Err(too_many_nodes());
    for (const graph::EdgeChunk& chunk : chunks.value()) {
      chunk_bytes += chunk.bytes();
      edges += chunk.targets.size();
    }
    types.push_back(std::move(chunks).value());
    // What the builder holds, and what the finished copy adds.
    const uint64_t estimate = nodes.capacity() * (sizeof(core::NodeId) + sizeof(uint32_t) + sizeof(uint64_t)) +
                              kept->positions.memory_bytes() + chunk_bytes + edges * (sizeof(Pos) + sizeof(double));
    if (auto refused = walker::memory_error(estimate, "graph copy")) return core::Err(std::move(*refused));
  }
  kept->first_label.resize(nodes.size(), kNoLabel);
  kept->copy = graph::assemble_graph_copy(std::move(nodes), types, [&](size_t count, const std::function<void(size_t)>& task) {
    run_on_scan_threads(snapshot, count, task);
  });
  kept->memtable_edges = memtable.edges;
  kept->memtable_lsn = memtable.lsn;
  return kept;
}

}  // namespace

double edge_weight(const core::PropertyMap& properties) {
  auto it = properties.find("weight");
  if (it == properties.end()) return 1.0;
  if (const double* f = it->second.get_if<double>()) return *f;
  if (const int64_t* i = it->second.get_if<int64_t>()) return static_cast<double>(*i);
  return 1.0;
}

core::Result<std::shared_ptr<const graph::GraphCopy>, ExecError> load_graph_copy(const storage::Snapshot& snapshot) {
  const std::vector<std::string> edge_types = snapshot.edge_type_names();
  auto memtable = memtable_graph(snapshot);
  if (!memtable.ok()) return core::Err(walker::from_storage(std::move(memtable).error()));
  // A copy resting on staged writes is neither kept nor taken: they may
  // yet be rolled back.
  const std::shared_ptr<storage::AdjacencyCache>& cache =
      snapshot.has_staged() || !storage::adjacency_enabled() ? nullptr : snapshot.adjacency_cache();
  const storage::AdjacencyKey key = storage::AdjacencyCache::derived_key("graph copy");
  std::string tables;
  if (cache) {
    tables = graph_tables(snapshot, edge_types);
    if (auto held = std::static_pointer_cast<const KeptCopy>(cache->get_derived(key))) {
      auto same = shows_same_graph(snapshot, *held, tables, memtable.value());
      if (!same.ok()) return core::Err(walker::from_storage(std::move(same).error()));
      if (same.value()) {
        core::profile::record("graph_copy.reused", 0);
        return std::shared_ptr<const graph::GraphCopy>(held, &held->copy);
      }
    }
  }
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<KeptCopy> built, build_copy(snapshot, edge_types, memtable.value()));
  core::profile::record("graph_copy.built", 0);
  if (cache) {
    built->tables = std::move(tables);
    cache->keep_derived(key, built, built->bytes());
  }
  return std::shared_ptr<const graph::GraphCopy>(built, &built->copy);
}

}  // namespace velkor::query::procedures
