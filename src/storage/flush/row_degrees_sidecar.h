// File: storage/flush/row_degrees_sidecar.h
//
// The row-degrees side-cars of a flush's edge tables
// (sst/edges/row_degrees_file.h), written when the flush's node table will
// be the only one and its edge tables the only ones of their type: each
// table's degrees laid out by the node table's rows, counted from the rows
// the table is encoded from, in one pass beside the node rows' ids.
//
//   SharedNodeRows nodes(flush_node_rows(grouped.nodes), 2);  // before the node rows go
//   RowStepCounts forward = *nodes.count(forward_rows);
//   RowStepCounts inverse = *nodes.count(inverse_rows);       // the ids go with the last count
//   // the forward table's partners are the inverse table's keys:
//   std::string bytes = row_degrees_bytes(forward, inverse.keys_not_live, binding, node_table_path);
//
// Thread safety: plain functions; SharedNodeRows::count may run on several
// threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/node_sst_record.h"

namespace velkor::storage {

// The node table's rows as the flush writes them: ids ascending, and
// whether each is a live node (not a tombstone).
struct FlushNodeRows {
  std::vector<IdBytes> ids;
  std::vector<uint8_t> live;
};

FlushNodeRows flush_node_rows(std::span<const NodeSstRecord> nodes);

// One table's rows counted by node row: per row its degree, and how many
// of the table's distinct keys are no live row.
struct RowStepCounts {
  std::vector<uint32_t> degrees;
  uint64_t keys_not_live = 0;
};

// Of `rows` sorted by key (one row per edge, as count_edge_degrees takes
// them); none for a tombstone among them, rows not sorted by key, or a
// degree past 32 bits.
std::optional<RowStepCounts> count_row_degrees(std::span<const EdgeSstRow> rows, const FlushNodeRows& nodes);

// The node rows that the counts of a flush's tables share, given back as
// soon as the last expected count is made (before the larger working sets
// of the tables' encodings that follow it).
class SharedNodeRows {
 public:
  SharedNodeRows(FlushNodeRows rows, size_t counts) : rows_(std::move(rows)), pending_(counts) {}

  // count_row_degrees of `rows`; the last of the expected counts frees
  // the node rows. REQUIRES: at most the expected number of calls.
  std::optional<RowStepCounts> count(std::span<const EdgeSstRow> rows);

 private:
  FlushNodeRows rows_;
  std::atomic<size_t> pending_;
};

// The side-car's bytes of the table whose rows gave `counts`, whose
// partners (the keys of the table read the other way) include
// `partner_strays` that are no live row.
std::string row_degrees_bytes(const RowStepCounts& counts, uint64_t partner_strays, const EdgeDegreesBinding& table,
                              const std::string& node_table_path);

}  // namespace velkor::storage
