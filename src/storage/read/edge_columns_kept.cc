// The adjacency cache's keeping of an edge type's merges (edge_columns_kept.h).
#include "storage/read/edge_columns_kept.h"

#include "storage/read/memory_view_name.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {
namespace {

// Ends and columns are separate cache entries, so a scan can reuse the ends with properties it has
// not asked before. The word "column" and its newline keep a property named "ends" from landing on
// the ends' key.
AdjacencyKey kept_ends_key(const std::string& merge) { return AdjacencyCache::derived_key(merge + "ends"); }
AdjacencyKey kept_column_key(const std::string& merge, const std::string& property) {
  return AdjacencyCache::derived_key(merge + "column\n" + property);
}

uint64_t column_bytes(const EdgeColumn& column) {
  uint64_t bytes = sizeof(KeptColumn) + column.values.size() * sizeof(core::PropertyValue);
  // A typed array weighs nine bytes per row, so 1000 rows add 9000 bytes to the entry's weight.
  if (column.typed) bytes += column.typed->size() * 9;
  return bytes;
}

}  // namespace

// Everything that changes the merge's result has to be part of this key, since a hit is served
// without looking at the sources again.
std::optional<std::string> kept_merge_key(const Snapshot& snapshot, std::string_view edge_type,
                                          EdgeDirection direction, std::span<const size_t> positions) {
  std::optional<std::string> memory = memory_view_name(snapshot);
  if (!memory) return std::nullopt;
  std::string key = "edge columns\n" + *memory + std::string(edge_type) +
                    (direction == EdgeDirection::kOut ? "\nout\n" : "\nin\n");
  // The newline ends each path, so that two lists of paths cannot run together into one key. The
  // order of `positions` counts too: the same tables in another order make another key.
  for (size_t position : positions) key += snapshot.ssts()[position].path + "\n";
  return key;
}

// Must spell type, direction and paths exactly as kept_merge_key does. If one of the two changes
// alone, merges kept with an empty memtable are no longer found here.
std::string tables_merge_key(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                             std::span<const size_t> positions) {
  // The name memory_view_name gives an empty map: a merge kept while
  // nothing was in memory is this one.
  std::string key = "edge columns\n\x01no memory\n" + std::string(edge_type) +
                    (direction == EdgeDirection::kOut ? "\nout\n" : "\nin\n");
  for (size_t position : positions) key += snapshot.ssts()[position].path + "\n";
  return key;
}

std::optional<KeptParts> kept_parts(AdjacencyCache& cache, const std::string& merge,
                                    std::span<const std::string> properties) {
  KeptParts parts;
  // The cast is unchecked: the key alone says which type the entry has, so nothing else may be
  // kept under an ends or column key.
  parts.ends = std::static_pointer_cast<const KeptEnds>(cache.get_derived(kept_ends_key(merge)));
  if (!parts.ends) return std::nullopt;
  for (const std::string& name : properties) {
    auto held = std::static_pointer_cast<const KeptColumn>(cache.get_derived(kept_column_key(merge, name)));
    // The parts are looked up one by one and may stem from different calls. A column of 4 edges
    // beside ends of 5 would give edges the wrong values, so a differing count is a miss for the
    // whole merge.
    if (!held || held->edge_count != parts.ends->edge_count) return std::nullopt;
    parts.columns.push_back(std::move(held));
  }
  return parts;
}

KeptParts keep_parts(AdjacencyCache& cache, const std::string& merge, EdgeTypeColumns out,
                     std::span<const std::string> properties) {
  KeptParts parts;
  // The vectors are moved out of `out`, but edge_count is a plain number and stays readable for
  // the columns below.
  auto ends = std::make_shared<KeptEnds>(
      KeptEnds{std::move(out.keys), std::move(out.offsets), std::move(out.partners), out.edge_count});
  const uint64_t bytes = sizeof(KeptEnds) + (ends->keys.size() + ends->partners.size()) * sizeof(core::NodeId) +
                         ends->offsets.size() * sizeof(uint64_t);
  // The result takes its share before the pointer is moved into the cache, so the caller has the
  // parts whatever the cache does with them.
  parts.ends = ends;
  cache.keep_derived(kept_ends_key(merge), std::move(ends), bytes);
  for (size_t p = 0; p < properties.size() && p < out.columns.size(); ++p) {
    auto column = std::make_shared<KeptColumn>(KeptColumn{std::move(out.columns[p]), out.edge_count});
    // Weighed ahead of the call, because `column` is moved from in the call's argument list and
    // the order in which arguments are evaluated is not fixed.
    const uint64_t weight = column_bytes(column->column);
    parts.columns.push_back(column);
    cache.keep_derived(kept_column_key(merge, properties[p]), std::move(column), weight);
  }
  return parts;
}

std::optional<EdgeTypeColumns> from_kept_merge(AdjacencyCache& cache, const std::string& merge,
                                               std::span<const std::string> properties, bool ends,
                                               bool share_ends) {
  EdgeTypeColumns out;
  std::optional<uint64_t> edge_count;
  for (const std::string& name : properties) {
    auto held = std::static_pointer_cast<const KeptColumn>(cache.get_derived(kept_column_key(merge, name)));
    if (!held) return std::nullopt;
    edge_count = held->edge_count;
    out.columns.push_back(held->column);
  }
  // Without any property there is no column to tell the edge count, so the ends are read for it
  // even when the caller does not want them.
  if (ends || !edge_count) {
    auto held = std::static_pointer_cast<const KeptEnds>(cache.get_derived(kept_ends_key(merge)));
    if (!held || (edge_count && *edge_count != held->edge_count)) return std::nullopt;
    edge_count = held->edge_count;
    if (ends && share_ends) {
      // The caller then has to read the ends through shared_ends; keys, offsets and partners stay
      // empty.
      out.shared_ends = std::move(held);
    } else if (ends) {
      out.keys = held->keys;
      out.offsets = held->offsets;
      out.partners = held->partners;
    }
  }
  out.ends = ends;
  // Set by now in every case: by a column, or by the ends when no property was asked.
  out.edge_count = *edge_count;
  return out;
}

// For callers that go on using `out`, at the cost of a copy; keep_parts is the moving form. The
// ends are taken from keys, offsets and partners, not from shared_ends, so `out` must carry its
// own.
void keep_merge(AdjacencyCache& cache, const std::string& merge, const EdgeTypeColumns& out,
                std::span<const std::string> properties) {
  auto ends = std::make_shared<KeptEnds>(KeptEnds{out.keys, out.offsets, out.partners, out.edge_count});
  const uint64_t bytes = sizeof(KeptEnds) + (ends->keys.size() + ends->partners.size()) * sizeof(core::NodeId) +
                         ends->offsets.size() * sizeof(uint64_t);
  cache.keep_derived(kept_ends_key(merge), std::move(ends), bytes);
  for (size_t p = 0; p < properties.size() && p < out.columns.size(); ++p) {
    auto column = std::make_shared<KeptColumn>(KeptColumn{out.columns[p], out.edge_count});
    const uint64_t weight = column_bytes(column->column);
    cache.keep_derived(kept_column_key(merge, properties[p]), std::move(column), weight);
  }
}

}  // namespace velkor::storage
