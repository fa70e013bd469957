// File: storage/read/edge_type_columns.h
//
// scan_edge_type_columns: every live edge of one edge type over the merged
// view, as columns: the edges' keys (sources for kOut, targets for kIn) as
// runs, their partners, and the values of the properties asked for, each
// made only when asked. It is what a whole-graph read of relationships
// (an aggregate over every relationship of a type) needs, without a record
// or a property map per edge.
//
// Versions merge as every edge read does: per (source, target) the greatest
// LSN wins, equal LSNs keeping the version met first (the memtable, its
// staged writes, then the type's tables in manifest order); a tombstone
// hides the pair. kOut reads the forward tables, kIn the inverse ones,
// which hold the same edges under their targets. Edges come out by key
// ascending, each key's partners ascending (for kOut the order of
// Snapshot::scan_edge_type_edges). Ends are not checked for a live node:
// the caller that needs them live tests them.
//
// Property values: a table's declared stream of the property wins over its
// overflow map, as decode_edge_properties builds an edge's map. Streams
// written as frames are decoded and parsed in place, a run of frames per
// task on the client's scan threads, so a large stream is never held
// decompressed whole; a table without frames (written before them) has
// its streams decoded whole, and streams that the byte cache holds decoded
// are read from there. A column is a flat array of integers or of floats
// when every value it holds is of that kind, and a list of values
// otherwise. A table's column that is such an array is kept in the byte
// cache's edge arrays (by table and property), so a later scan of the
// same table parses nothing; a scan whose edges are one table's rows as
// they lie hands that array on as its column.
//
// Several sources' merge is kept for the commit it read (edge_columns_kept.h).
// After a commit, when every memtable version of the type is newer than
// every row of its tables, the memtable's versions are folded over the
// tables' merge, itself kept across commits that leave the tables alone
// (edge_columns_fold.h): a copy of the columns, not a sort of every
// version (VELKOR_EDGE_FOLD=0: the full merge each time).
//
// Errors: the reads' own (store, table checks, memtable records, the
// read deadline, checked between the phases on the calling thread); a
// value that does not decode is reported as decode_edge_properties
// reports it. Thread safety: as the snapshot's reads; the result is plain
// data.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/edge_record.h"
#include "storage/read/node_scan_columns.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

enum class EdgeColumnKind : uint8_t {
  kAbsent,  // no edge holds the property
  kInts,
  kFloats,
  kValues,  // kinds mixed, or not a number
};

struct EdgeColumn {
  std::string name;
  EdgeColumnKind kind = EdgeColumnKind::kAbsent;
  // kInts, kFloats: per edge (words of int64 values or of doubles' bits);
  // may be the byte cache's array of a table, shared.
  std::shared_ptr<const TypedScanArray> typed;
  std::vector<core::PropertyValue> values;  // kValues: per edge, Null for none

  // Edge i's value (Null for none).
  core::PropertyValue value_at(size_t i) const;
};

struct KeptEnds;

struct EdgeTypeColumns {
  EdgeDirection direction = EdgeDirection::kOut;
  // Whether the keys, offsets and partners are given (see `ends` below).
  bool ends = true;
  uint64_t edge_count = 0;
  std::vector<core::NodeId> keys;  // ascending, each with at least one edge
  std::vector<uint64_t> offsets;   // keys.size() + 1: key k's edges are [offsets[k], offsets[k + 1])
  std::vector<core::NodeId> partners;  // per edge
  std::vector<EdgeColumn> columns;     // in the order asked
  // With a scan that shares kept ends: the adjacency cache's keys, offsets
  // and partners (edge_columns_kept.h) in place of the three vectors above,
  // which are then empty.
  std::shared_ptr<const KeptEnds> shared_ends;

  size_t size() const { return static_cast<size_t>(edge_count); }
};

// With `ends` false the scan may leave the keys and partners out (`ends`
// of the result says), reading nothing of the tables but their heads: when
// the type is one table without tombstones, nothing of it in memory, and
// every column asked is a kept array. The edges are then that table's rows,
// in the order a scan with ends gives them.
//
// The keys and partners of a type read whole are kept in the adjacency
// cache for later scans of the same sources; with `share_ends` a scan that
// finds them kept hands them on as `shared_ends`, not copied.
StorageResult<EdgeTypeColumns> scan_edge_type_columns(const Snapshot& snapshot, std::string_view edge_type,
                                                      EdgeDirection direction,
                                                      std::span<const std::string> properties, bool ends = true,
                                                      bool share_ends = false);

}  // namespace velkor::storage
