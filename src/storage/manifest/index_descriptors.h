// File: storage/manifest/index_descriptors.h
//
// The leaf records of the published state: the side-car index descriptors
// of a node table (unique-property, equality, label index), the WAL segments
// still to replay, and the declared vector and full-text indexes (carried
// unchanged from version to version).
//
// JSON (compact, keys in declaration order, every key written):
//   UniquePropertyIndexDescriptor {"property","path","size_bytes","entry_count"[,"xxhash3_64"]}
//   EqualityIndexDescriptor       {"property","path","size_bytes","distinct_values"[,"xxhash3_64"]}
//   LabelIndexDescriptor          {"path","size_bytes","label_count","posting_count",
//                                  "per_label_counts":[[id,count],...]}
//   WalSegmentDescriptor          {"seq","path","last_lsn"}
//   VectorIndexDescriptor         {"name","label","property","dim","metric","r","l_build","alpha"}
//   TextIndexDescriptor           {"name","label","properties"}
// Every field is required on read except per_label_counts (empty when
// absent) and the property indexes' xxhash3_64 (the XXH3-64 of the side-car
// object, written by newer writers only, so absent in older manifests: the
// object is then checked by its shape alone); records are also read from an
// array of their values.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "storage/manifest/table_stats.h"

namespace velkor::storage {

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  std::optional<uint64_t> xxhash3_64;  // of the whole object; absent in older manifests
  friend bool operator==(const UniquePropertyIndexDescriptor&, const UniquePropertyIndexDescriptor&) = default;
};

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  std::optional<uint64_t> xxhash3_64;  // of the whole object; absent in older manifests
  friend bool operator==(const EqualityIndexDescriptor&, const EqualityIndexDescriptor&) = default;
};

struct LabelIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;
  friend bool operator==(const LabelIndexDescriptor&, const LabelIndexDescriptor&) = default;
};

struct WalSegmentDescriptor {
  uint64_t seq = 0;
  std::string path;  // full store path (namespace root included)
  uint64_t last_lsn = 0;
  friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

enum class VectorMetric : unsigned char { kCosine = 0, kDot = 1, kEuclidean = 2 };

struct VectorIndexDescriptor {
  std::string name;
  std::string label;
  std::string property;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::kCosine;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0;
  friend bool operator==(const VectorIndexDescriptor&, const VectorIndexDescriptor&) = default;
};

struct TextIndexDescriptor {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  friend bool operator==(const TextIndexDescriptor&, const TextIndexDescriptor&) = default;
};

void write_unique_index(core::JsonWriter& w, const UniquePropertyIndexDescriptor& d);
void write_equality_index(core::JsonWriter& w, const EqualityIndexDescriptor& d);
void write_label_index(core::JsonWriter& w, const std::optional<LabelIndexDescriptor>& d);  // null when absent
void write_wal_segment(core::JsonWriter& w, const WalSegmentDescriptor& d);
void write_vector_index(core::JsonWriter& w, const VectorIndexDescriptor& d);
void write_text_index(core::JsonWriter& w, const TextIndexDescriptor& d);

JsonResult<UniquePropertyIndexDescriptor> read_unique_index(core::JsonReader& r);
JsonResult<EqualityIndexDescriptor> read_equality_index(core::JsonReader& r);
JsonResult<std::optional<LabelIndexDescriptor>> read_label_index(core::JsonReader& r);  // null: absent
JsonResult<WalSegmentDescriptor> read_wal_segment(core::JsonReader& r);
JsonResult<VectorIndexDescriptor> read_vector_index(core::JsonReader& r);
JsonResult<TextIndexDescriptor> read_text_index(core::JsonReader& r);

}  // namespace velkor::storage
