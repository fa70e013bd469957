/*
 * Groups a manifest's SSTs by kind and scope and finds those whose key range can hold a given key.
 * build_loaded_manifest fills the index with positions in manifest.ssts, sorted by min_key, and
 * the lookups rely on that order. Callers must pass the same ssts vector the index was built from.
 */
#include "storage/manifest/loaded_manifest.h"

#include <algorithm>

namespace velkor::storage {

LoadedManifest build_loaded_manifest(ManifestPointer pointer, std::optional<std::string> pointer_e_tag,
                                     std::optional<std::string> pointer_version, Manifest manifest) {
  auto index = std::make_shared<SstIndex>();
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    const SstDescriptor& d = manifest.ssts[i];
    (*index)[SstIndexKey{d.kind, d.scope}].push_back(i);
  }
  for (auto& [key, positions] : *index) {
    // Must run before the manifest is moved below, as the comparator reads it. Equal min_keys keep
    // their manifest order.
    std::stable_sort(positions.begin(), positions.end(),
                     [&](size_t a, size_t b) { return manifest.ssts[a].min_key < manifest.ssts[b].min_key; });
  }
  return LoadedManifest{std::move(pointer), std::move(manifest), std::move(pointer_e_tag),
                        std::move(pointer_version), std::move(index)};
}

std::vector<size_t> sst_candidates_for_key(const SstIndex& index, const std::vector<SstDescriptor>& ssts,
                                           SstKind kind, std::string_view scope, const SstKey& key) {
  std::span<const size_t> list = manifest_sst_index_lookup(index, kind, scope);
  // Entries from `end` on have min_key > key and cannot hold it.
  auto end = std::partition_point(list.begin(), list.end(), [&](size_t pos) { return ssts[pos].min_key <= key; });
  std::vector<size_t> out;
  // max_key follows no order, so each entry before `end` is tested. With ranges [a,f], [c,d],
  // [e,k] at positions 0 to 2 and key e, the result is 2, 0: highest min_key first.
  for (auto it = end; it != list.begin();) {
    --it;
    if (key <= ssts[*it].max_key) out.push_back(*it);
  }
  return out;
}

std::vector<size_t> node_sst_candidates(const SstIndex& index, const std::vector<SstDescriptor>& ssts,
                                        const SstKey& key) {
  std::vector<size_t> out;
  for (const auto& [entry, positions] : index) {
    if (entry.kind != SstKind::kNodes) continue;
    // Groups are appended one after another, so the result is ordered by min_key only within a
    // scope.
    std::vector<size_t> group = sst_candidates_for_key(index, ssts, SstKind::kNodes, entry.scope, key);
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

// The span points into the index, so it is valid only while that index lives unchanged. An unknown
// kind and scope gives an empty span.
std::span<const size_t> manifest_sst_index_lookup(const SstIndex& index, SstKind kind, std::string_view scope) {
  auto it = index.find(SstIndexKey{kind, std::string(scope)});
  if (it == index.end()) return {};
  return it->second;
}

}  // namespace velkor::storage
