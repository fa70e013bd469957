// File: storage/sst/edges/edge_sst_writer.h
//
// The edge table writer: turns the sorted edges of one edge type, seen from
// one side, into the bytes of one edge table (layout in edge_sst_format.h),
// with the statistics the manifest records and the Bloom filter of its keys.
//
// Input records must be sorted by key, then partner (unsigned byte order),
// with no (key, partner) pair twice; the writer checks this as it goes.
// Every failure is an invariant violation; nothing is kept on failure.
// Synchronous, in memory, no shared state: safe to run several at once.
// A large table may fan its work out to a pool it is given: its property
// streams, and its keys read and its sections written in key ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/schema.h"
#include "storage/io_pool.h"
#include "storage/manifest/table_stats.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/id_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// One edge handed to the writer.
struct EdgeSstRecord {
  // One entry per declared property of the edge type, in declaration order.
  std::vector<std::optional<std::string>> properties;
  // The JSON text of the properties the schema does not declare.
  std::optional<std::string> overflow_json;
  IdBytes key{};      // source in a forward table, destination in an inverse one
  IdBytes partner{};  // the other end
  uint64_t lsn = 0;
  bool tombstone = false;
};

// One edge as a caller that keeps its texts elsewhere hands it to the
// writer (encode_edge_sst_rows): 48 bytes, no allocation of its own. What
// few edges have (an overflow text) lies in a list of the caller's beside
// the rows, found by the row's origin, so that millions of rows without
// one do not carry its room.
struct EdgeSstRow {
  IdBytes key{};
  IdBytes partner{};
  uint64_t lsn = 0;
  // Not read by the writer: a number the caller carries with the row
  // through its own sorts (the flush carries the row's forward key rank
  // through the sort that turns forward rows into inverse ones).
  uint32_t carried = 0;
  // The row's place in the caller's lists: its texts of the k declared
  // properties are property_texts[origin * k, origin * k + k), and its
  // overflow text is overflow[origin]. It moves with the row through sorts.
  uint32_t origin : 31 = 0;
  uint32_t tombstone : 1 = 0;
};
static_assert(sizeof(EdgeSstRow) == 48);
// Rows a caller's lists can place: origins have 31 bits.
inline constexpr size_t kMaxEdgeSstRows = size_t{1} << 31;

// The overflow JSON text of the row of some origin, when it has one.
struct EdgeSstOverflow {
  const char* data = nullptr;
  uint32_t size = 0;
  bool present = false;
};

// What the header and the property streams of one table are made of.
struct EdgeSstLayout {
  std::string edge_type;
  // First 16 bytes of the BLAKE3 digests of the edge type name and of the
  // declared source and destination label names ("_" without a declaration).
  IdBytes edge_type_hash{};
  IdBytes src_label_hash{};
  IdBytes dst_label_hash{};
  // Names of the declared properties, in declaration order.
  std::vector<std::string> property_names;
  bool inverse = false;
};

struct EncodedEdgeSst {
  std::string bytes;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  IdBytes min_key{};
  IdBytes max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  DegreeHistogram degree_histogram;
  bool inverse = false;
  // Kept only for tables of at least kBloomMinTableBytes bytes.
  std::optional<BloomFilter> bloom;
};

// Tables smaller than this get no Bloom filter (and no side-car).
inline constexpr uint64_t kBloomMinTableBytes = 262144;

// The first 16 bytes of the BLAKE3 hash of a name, as the header stores it.
IdBytes edge_name_digest(std::string_view name);

// The layout of the table of `edge_type` under its declaration `def` (null
// when the schema declares none: both label digests are then of "_").
EdgeSstLayout edge_sst_layout(std::string_view edge_type, const core::EdgeTypeDef* def,
                              bool inverse);

// Encodes the table of `edge_type` (edge_sst_layout, then encode_edge_sst).
StorageResult<EncodedEdgeSst> write_edge_sst(std::string_view edge_type,
                                             const core::EdgeTypeDef* def,
                                             std::span<const EdgeSstRecord> records, bool inverse);

// Encodes one edge table. Errors (invariant): "edge SST record carries {}
// declared properties; writer expects {} (edge_type {})", "edge SST records
// must be sorted by key_id ascending", "edge SST partners within a key must
// be sorted ascending and unique", "section name '{}' exceeds 255 bytes",
// the property-stream failures, and sizes the format cannot represent.
// With a `pool` of two threads or more (and a call made off its threads),
// a large table's keys are read in ranges, its property streams written in
// parts and its large sections written into the file in parts, each on the
// pool and this thread at once; the bytes, and the error of a faulty input
// (the first fault in row order), are the same either way.
StorageResult<EncodedEdgeSst> encode_edge_sst(const EdgeSstLayout& layout, std::span<const EdgeSstRecord> records,
                                              IoPool* pool = nullptr);

// encode_edge_sst of the records that `rows` describe: row r's texts of
// the k declared properties are property_texts[r.origin * k, + k) and its
// overflow text overflow[r.origin] (none for any row when `overflow` is
// empty). The same bytes as encode_edge_sst gives for records with the
// same fields. Errors: those of encode_edge_sst, and an invariant
// violation when a row's origin lies outside the lists.
StorageResult<EncodedEdgeSst> encode_edge_sst_rows(const EdgeSstLayout& layout, std::span<const EdgeSstRow> rows,
                                                   std::span<const std::optional<std::string>> property_texts,
                                                   std::span<const EdgeSstOverflow> overflow = {},
                                                   IoPool* pool = nullptr);

}  // namespace velkor::storage
