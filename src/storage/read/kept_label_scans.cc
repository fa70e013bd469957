/*
 * Builds the cache key of a label scan, looks up a kept result under it, and stores a new one.
 * kept_scan_key runs first, and its empty answer means the scan is neither looked up nor kept. The
 * key spells out everything the result depends on, so a changed table list or memtable view leads
 * to another key instead of an invalidation.
 */
#include "storage/read/kept_label_scans.h"

#include <memory>

#include "core/profile.h"
#include "core/switches.h"
#include "storage/read/memory_view_name.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Names, each with its length first, so no two lists spell one key.
void append_named(std::string& key, std::string_view name) {
  // Names "ab", "c" give "2:ab1:c", while "a", "bc" give "1:a2:bc".
  key += std::to_string(name.size());
  key += ':';
  key.append(name);
}

bool view_merges(const Snapshot& snapshot) {
  const ReadView& view = snapshot.view();
  if (view.memtable && !view.memtable->empty()) return true;
  return snapshot.all_node_sst_positions().size() > 1;
}

// Counts capacities, since spare room is held too. For values only the pointers are counted; the
// id index is charged by row count, before it is built.
uint64_t held_bytes(const ProjectedNodes& nodes) {
  uint64_t bytes = nodes.ids.capacity() * sizeof(core::NodeId) + nodes.label_set.capacity() * sizeof(uint32_t) +
                   nodes.placements.capacity() * sizeof(ProjectedNodes::Placement);
  for (const auto& values : nodes.values) bytes += values.capacity() * sizeof(const core::PropertyValue*);
  return bytes + ScanIdIndex::bytes_for(nodes.ids.size());
}

}  // namespace

std::optional<AdjacencyKey> kept_scan_key(const Snapshot& snapshot, std::optional<std::string_view> label,
                                          std::span<const std::string> properties) {
  if (!core::switch_on("VELKOR_KEPT_SCANS") || !view_merges(snapshot)) return std::nullopt;
  // A kept scan holds the table pieces its values point into: a reader that
  // asked for no table cache keeps none of them either.
  if (snapshot.sst_cache() == nullptr || snapshot.sst_cache()->capacity() == 0) return std::nullopt;
  const std::optional<std::string> view = memory_view_name(snapshot);
  if (!view) return std::nullopt;
  // This first line marks the kind of value: find_kept_scan casts what it finds to ProjectedNodes
  // unchecked.
  std::string key = "kept label scan\n";
  if (label) append_named(key, *label);
  else key += "(every node)";
  key += '\n';
  // Order matters: the same properties asked in another order make another key.
  for (const std::string& name : properties) append_named(key, name);
  key += '\n';
  key += *view;
  key += '\n';
  for (const SstDescriptor& table : snapshot.ssts()) {
    key += table.path;
    key += '\n';
  }
  return AdjacencyCache::derived_key(key);
}

std::optional<ProjectedNodes> find_kept_scan(const Snapshot& snapshot, const AdjacencyKey& key) {
  auto held = std::static_pointer_cast<const ProjectedNodes>(snapshot.adjacency_cache()->get_derived(key));
  if (held == nullptr) return std::nullopt;
  core::profile::record("storage::scan_label_projected.kept", 0);
  return *held;
}

void keep_scan(const Snapshot& snapshot, const AdjacencyKey& key, ProjectedNodes& nodes, uint64_t held_beside) {
  if (nodes.ids.size() >= core::IdIndex::kMissing) return;
  // Set before the copy below, so the caller's nodes and the kept copy point to one index.
  nodes.id_index = std::make_shared<const ScanIdIndex>();
  auto kept = std::make_shared<const ProjectedNodes>(nodes);
  snapshot.adjacency_cache()->keep_derived(key, kept, held_bytes(*kept) + held_beside);
}

}  // namespace velkor::storage
