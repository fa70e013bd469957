// File: storage/manifest/sst_descriptor.h
//
// SstDescriptor: one sorted table of a namespace as the manifest records it
// (kind, scope, object path, size, key and LSN ranges, schema versions,
// creation time, statistics and side-cars), with the JSON forms it shares
// with the manifest: a 16-byte key as 24 characters of padded standard
// Base64, and a UTC timestamp as RFC 3339 text ending in "Z".
//
// JSON: one object with the 21 keys in declaration order, every key written,
// then "footer_xxhash3_64" only when present; `bloom` and `label_index` null
// when absent. Reading accepts the keys in any order; property_stats,
// unique_property_indices, equality_property_indices and
// per_label_property_stats default to empty, bloom, label_index and
// footer_xxhash3_64 to absent (null too); an array of 16 to 22 values is
// read positionally.
// Nothing ties one field to another on read.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/rfc3339.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/manifest/table_stats.h"

namespace velkor::storage {

// Stored values are never renumbered.
enum class SstKind : unsigned char { kNodes = 0, kEdgesFwd = 1, kEdgesInv = 2, kVectorGraph = 3, kTextIndex = 4 };

// "Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex".
std::string_view sst_kind_name(SstKind kind);

using SstKey = std::array<uint8_t, 16>;

struct SstDescriptor {
  core::Uuid id;
  SstKind kind = SstKind::kNodes;
  std::string scope;  // edge type of an edge table; empty for node tables
  uint32_t level = 0;
  std::string path;   // relative to the namespace root: sst/level<N>/<file>
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  core::UtcTimestamp created_at;
  SstKey min_key{};
  SstKey max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  std::vector<EqualityIndexDescriptor> equality_property_indices;
  std::optional<LabelIndexDescriptor> label_index;
  std::vector<PerLabelPropertyStat> per_label_property_stats;
  // XXH3-64 of a node table's footer metadata as Parquet serialises it
  // (node_table_footer_hash): what a reader holds the footer it parsed
  // against. Written by newer writers only; absent in older manifests.
  std::optional<uint64_t> footer_xxhash3_64;
  friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

// Appends the descriptor's JSON object.
void encode_sst_descriptor(core::JsonWriter& w, const SstDescriptor& d);
// Reads one descriptor at the reader's next token; `doc` is the whole
// document the reader reads.
JsonResult<SstDescriptor> decode_sst_descriptor(core::JsonReader& r, std::string_view doc);

// Key text: 24 characters of padded standard Base64.
std::string encode_key_base64(const SstKey& key);
// Fails with "base64 decode: {}" or "expected 16 bytes, got {}".
core::Result<SstKey, std::string> decode_key_base64(std::string_view text);

// Writes `"created_at":"<timestamp>"` (key and value).
void encode_utc_timestamp(core::JsonWriter& w, const core::UtcTimestamp& time);
// Reads a timestamp string value.
JsonResult<core::UtcTimestamp> decode_utc_timestamp(core::JsonReader& r);
// Reads a UUID string value in any of the four text forms.
JsonResult<core::Uuid> decode_uuid(core::JsonReader& r);

}  // namespace velkor::storage
