// File: storage/manifest/loaded_manifest.h
//
// LoadedManifest: one published manifest version in memory (the pointer it
// was reached through, the body, the entity tag and object version the
// store reported for the pointer object) with an immutable index of its
// tables by (kind, scope). Each (kind, scope) lists positions into
// manifest.ssts ordered by min_key (unsigned bytes), equal keys by position.
//
// The index is built once by build_loaded_manifest and shared by every copy
// (copies duplicate the documents, not the index); it is never changed, so
// any number of threads read it without a lock. Positions are only valid
// against the ssts list of the same LoadedManifest.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/manifest/manifest.h"

namespace velkor::storage {

struct SstIndexKey {
  SstKind kind = SstKind::kNodes;
  std::string scope;
  friend bool operator==(const SstIndexKey&, const SstIndexKey&) = default;
};

struct SstIndexKeyHash {
  size_t operator()(const SstIndexKey& key) const {
    return std::hash<std::string>()(key.scope) * 31 + static_cast<size_t>(key.kind);
  }
};

using SstIndex = std::unordered_map<SstIndexKey, std::vector<size_t>, SstIndexKeyHash>;

struct LoadedManifest {
  ManifestPointer pointer;
  Manifest manifest;
  std::optional<std::string> pointer_e_tag;
  std::optional<std::string> pointer_version;
  std::shared_ptr<const SstIndex> sst_index;
};

LoadedManifest build_loaded_manifest(ManifestPointer pointer, std::optional<std::string> pointer_e_tag,
                                     std::optional<std::string> pointer_version, Manifest manifest);

// Positions of the (kind, scope) tables whose [min_key, max_key] holds `key`,
// by descending min_key (equal min_key: higher position first).
std::vector<size_t> sst_candidates_for_key(const SstIndex& index, const std::vector<SstDescriptor>& ssts,
                                           SstKind kind, std::string_view scope, const SstKey& key);

// The candidates of every Nodes scope (groups in unspecified order).
std::vector<size_t> node_sst_candidates(const SstIndex& index, const std::vector<SstDescriptor>& ssts,
                                        const SstKey& key);

// The sorted positions of (kind, scope); empty when absent. The view lives
// as long as the index.
std::span<const size_t> manifest_sst_index_lookup(const SstIndex& index, SstKind kind, std::string_view scope);

}  // namespace velkor::storage
