/*
 * Packages a table's Bloom filter for upload: the filter is encoded, named by the same level-0
 * helper that gives a file both its store path and its namespace-relative path, and returned as a
 * descriptor paired with the object holding the bytes.
 */
#include "storage/flush/pending_sst.h"

#include <limits>

#include "storage/namespace_paths.h"
#include "storage/sst/bloom_sidecar.h"

namespace velkor::storage {

TableFileName level0_file(const NamespaceStore& ns, const std::string& file_name) {
  // With kFlushLevel 0, "a.bloom" gets the relative path "sst/level0/a.bloom"; both paths must
  // keep the same segments, or a descriptor would point away from its object.
  std::string level = "level" + std::to_string(kFlushLevel);
  return TableFileName{object_path(ns.location, {"sst", level, file_name}), "sst/" + level + "/" + file_name};
}

StorageResult<std::optional<BuiltBloomSidecar>> build_bloom_sidecar(const NamespaceStore& ns, const core::Uuid& id,
                                                                    std::string_view kind, std::string_view name,
                                                                    const std::optional<BloomFilter>& filter) {
  if (!filter) return std::optional<BuiltBloomSidecar>();
  VELKOR_ASSIGN_OR_RETURN(EncodedBloomSidecar encoded, encode_bloom_sidecar(*filter));
  // Checked before the narrowing cast below, which would otherwise record 2^32 + 10 bytes as 10.
  if (encoded.bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("Bloom side-car of " + std::to_string(encoded.bytes.size()) +
                                             " bytes exceeds the descriptor's 32-bit size"));
  }
  TableFileName file = level0_file(
      ns, core::format_node_id(id) + "-" + std::string(kind) + "-" + std::string(name) + ".bloom");
  // Filled in before the bytes are moved into the shared buffer, since their size is read here.
  BloomDescriptor descriptor{file.relative,
                             static_cast<uint32_t>(encoded.bytes.size()),
                             filter->key_count,
                             filter->bits_per_key,
                             static_cast<uint32_t>(filter->blocks.size()),
                             encoded.checksum};
  return std::optional<BuiltBloomSidecar>(
      BuiltBloomSidecar{std::move(descriptor), SstObject{file.path, make_shared_bytes(std::move(encoded.bytes))}});
}

}  // namespace velkor::storage
