// File: storage/manifest/table_stats.h
//
// The statistics every table descriptor of the manifest carries, so planning
// needs no table reads: the kind-specific counts (KindSpecificStats, with the
// edge tables' DegreeHistogram), the Bloom side-car description, per-column
// statistics and per-label property statistics, with StatScalar, the typed
// scalar of their minimum and maximum.
//
// JSON (compact, keys in declaration order, every key written):
//   KindSpecificStats  {"kind":"Edges","key_count":..,"tombstone_count":..,
//                       "degree_histogram":{...}} (the tag is a key of the
//                       same object; readers accept it at any position)
//   DegreeHistogram    {"counts":[64 numbers],"max_degree":..,"sum_degree":..}
//   BloomDescriptor    {"path","size_bytes","key_count","bits_per_key",
//                       "block_count","xxhash3_64"}
//   PropertyColumnStats {"name","null_count","min","max","ndv_estimate"}
//   PerLabelPropertyStat {"label_id","property","null_count","min","max",
//                       "ndv_estimate"}
//   StatScalar         {"type":"Int64","value":5}; absent as null
// ndv_estimate is an array of byte values (a HyperLogLog sketch).
//
// A float StatScalar that is not finite has no JSON number; it is written as
// an absent statistic (null) so that the manifest always reads back.
//
// Readers take the reader positioned at the value plus the whole document
// text (internally tagged values are buffered and re-read from it); errors
// are JsonErrors with the texts of the manifest format.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_error.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace velkor::storage {

struct StatScalar {
  // Stored values are never renumbered.
  enum class Type : unsigned char {
    kBool = 0,
    kInt32 = 1,
    kInt64 = 2,
    kFloat32 = 3,
    kFloat64 = 4,
    kUtf8 = 5,
    kLargeUtf8 = 6,
    kBinary = 7,
    kDate32 = 8,
    kTimestampMicrosUtc = 9,
  };
  Type type = Type::kBool;
  bool flag = false;           // kBool
  int64_t integer = 0;         // kInt32, kInt64, kDate32, kTimestampMicrosUtc
  double real = 0;             // kFloat32 (exactly a float), kFloat64
  std::string text;            // kUtf8, kLargeUtf8
  std::vector<uint8_t> bytes;  // kBinary
  friend bool operator==(const StatScalar&, const StatScalar&) = default;
};

struct DegreeHistogram {
  std::array<uint32_t, 64> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;

  // Records one key of degree `degree` (>= 1): bucket floor(log2 degree),
  // counters and the sum saturating.
  void add_key(uint64_t degree);
  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

struct NodesStats {
  uint64_t tombstone_count = 0;
  friend bool operator==(const NodesStats&, const NodesStats&) = default;
};
struct EdgesStats {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  friend bool operator==(const EdgesStats&, const EdgesStats&) = default;
};
struct VectorGraphStats {
  uint32_t dim = 0;
  std::string metric;
  uint64_t point_count = 0;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0;
  uint32_t entry_medoid = 0;
  friend bool operator==(const VectorGraphStats&, const VectorGraphStats&) = default;
};
struct TextIndexStats {
  uint64_t doc_count = 0;
  uint64_t term_count = 0;
  uint64_t total_len = 0;
  friend bool operator==(const TextIndexStats&, const TextIndexStats&) = default;
};
// Case order: Nodes, Edges, VectorGraph, TextIndex.
using KindSpecificStats = std::variant<NodesStats, EdgesStats, VectorGraphStats, TextIndexStats>;

struct BloomDescriptor {
  std::string path;
  uint32_t size_bytes = 0;
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;
  friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;
  friend bool operator==(const PropertyColumnStats&, const PropertyColumnStats&) = default;
};

struct PerLabelPropertyStat {
  uint32_t label_id = 0;
  std::string property;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;
  friend bool operator==(const PerLabelPropertyStat&, const PerLabelPropertyStat&) = default;
};

void write_stat_scalar(core::JsonWriter& w, const std::optional<StatScalar>& value);
void write_kind_specific_stats(core::JsonWriter& w, const KindSpecificStats& stats);
void write_bloom_descriptor(core::JsonWriter& w, const std::optional<BloomDescriptor>& bloom);
void write_property_column_stats(core::JsonWriter& w, const PropertyColumnStats& stats);
void write_per_label_property_stat(core::JsonWriter& w, const PerLabelPropertyStat& stat);

using JsonVoid = core::Result<void, core::JsonError>;
template <class T>
using JsonResult = core::Result<T, core::JsonError>;

JsonResult<std::optional<StatScalar>> read_stat_scalar(core::JsonReader& r, std::string_view doc);
JsonResult<KindSpecificStats> read_kind_specific_stats(core::JsonReader& r, std::string_view doc);
JsonResult<DegreeHistogram> read_degree_histogram(core::JsonReader& r);
JsonResult<std::optional<BloomDescriptor>> read_bloom_descriptor(core::JsonReader& r);
JsonResult<PropertyColumnStats> read_property_column_stats(core::JsonReader& r, std::string_view doc);
JsonResult<PerLabelPropertyStat> read_per_label_property_stat(core::JsonReader& r, std::string_view doc);

// An `alpha` build option as the manifest keeps it: a number beyond the
// 32-bit float range is clamped to the largest finite float of its sign
// (NaN becomes 0), since the JSON form has no number for a non-finite value
// and a manifest must always read back what it wrote.
float finite_alpha(float alpha);
JsonResult<float> read_alpha(core::JsonReader& r);

// Shared by the descriptor readers: an array of byte values 0..255.
JsonResult<std::vector<uint8_t>> read_byte_array(core::JsonReader& r);
void write_byte_array(core::JsonWriter& w, const std::vector<uint8_t>& bytes);

}  // namespace velkor::storage
