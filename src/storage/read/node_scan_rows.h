// File: storage/read/node_scan_rows.h
//
// The decoded rows a whole-label scan merges, and its answer by reference.
//
// DecodedNodeRows: every row of one row group of a node table in table
// order, decoded once (declared columns, the overflow object, the labels)
// and kept beside the group's Arrow arrays in the decoded-group cache, so
// that later scans merge the rows without parsing them again.
//
// NodeScanRows: the live nodes of one scan in ascending id order, pointing
// into the cached rows (kept alive by `keep`) or into the scan's own
// records (`owned`: memtable versions, and rows of tables the cache does
// not hold). Moving it keeps every pointer valid.
//
// Thread safety: immutable once built; shared between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/node_id.h"
#include "storage/read/node_record.h"

namespace velkor::storage {

// A tombstone row has no record.
struct DecodedNodeRow {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;
};

struct DecodedNodeRows {
  std::vector<DecodedNodeRow> rows;
  uint64_t weight = 0;  // bytes charged against the cache budget
};

struct NodeScanRows {
  std::vector<const NodeRecord*> nodes;
  std::deque<NodeRecord> owned;
  std::vector<std::shared_ptr<const DecodedNodeRows>> keep;
};

}  // namespace velkor::storage
