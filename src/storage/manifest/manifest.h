// File: storage/manifest/manifest.h
//
// The two documents that publish a namespace's state:
//   manifest/vN.json          the Manifest of version N (schema, tables, WAL
//                             segments to replay, label dictionary, declared
//                             indexes, version, epoch, writer id, time);
//   manifest/pointer/pN.json  the ManifestPointer that publishes version N by
//                             naming its body; manifest/current.json holds the
//                             very bytes of the newest pointer.
//
// JSON: compact, keys in declaration order, every key written. A Manifest
// is {"version","epoch","writer_id","created_at","schema","ssts",
// "wal_segments","label_dict","vector_indexes","text_indexes"}; a pointer
// {"version","epoch","manifest_path"}. The same value always gives the same
// bytes. Reading: keys in any order, unknown keys skipped (and dropped), the
// five lists of the Manifest default to empty (null is refused), an array of
// the values is read positionally (5 to 10 for a Manifest, 3 for a pointer),
// only whitespace may follow, nesting deeper than 127 is refused.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/name_interner.h"
#include "core/node_id.h"
#include "core/result.h"
#include "core/rfc3339.h"
#include "core/schema.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

struct Manifest {
  uint64_t version = 0;
  uint64_t epoch = 0;
  core::Uuid writer_id;
  core::UtcTimestamp created_at;
  core::Schema schema;
  std::vector<SstDescriptor> ssts;
  std::vector<WalSegmentDescriptor> wal_segments;
  // The label dictionary; written as its names in id order.
  core::NameInterner label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ManifestPointer {
  uint64_t version = 0;
  uint64_t epoch = 0;
  // Full store path of the body (store prefix and namespace included).
  std::string manifest_path;
  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

std::string encode_manifest(const Manifest& manifest);
core::Result<Manifest, core::JsonError> decode_manifest(std::string_view text);
std::string encode_manifest_pointer(const ManifestPointer& pointer);
core::Result<ManifestPointer, core::JsonError> decode_manifest_pointer(std::string_view text);

}  // namespace velkor::storage
