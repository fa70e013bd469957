// File: storage/read/label_nodes_in_place.h
//
// The live nodes carrying every one of some labels, taken as the
// snapshot's one node table lists them (its cached scan rows,
// node_scan_columns.h) without a copy: whole-graph counts test a million
// ids for membership, and a scan that builds its own list of them costs
// more than the count.
//
// Answered only when no node is in the memtable or the staged overlay and
// exactly one node table holds them. When that table's descriptor says
// every row is live and carries one label alone, its ids come from its
// typed-columns side-car (storage/read/typed_scan_columns.h: 16 bytes an
// id, checked, no column decoded; event "label_nodes_in_place.typed_ids").
// Otherwise the table's scan rows are the answer when they lie as needed:
// ascending, none a tombstone, and every row listing the same labels.
// Either way the nodes are all the table's rows when those labels hold
// every one asked, none otherwise. Nothing when any of that fails (the
// caller scans instead).
//
// Errors: the StorageError values of node_table_scan.
// Thread safety: reads the snapshot and its caches only.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct NodesInPlace {
  std::span<const core::NodeId> ids;  // ascending
  std::shared_ptr<const void> holder;  // what `ids` points into
};

// Whether no node lies in the snapshot's memtable or staged overlay: every
// live node is then as the node tables list it.
bool nodes_only_in_tables(const Snapshot& snapshot);

// Whether every row of `table` is a live node carrying each of `labels`,
// as its label index's descriptor counts them (a label's entry listing
// every row); true for no label. False when the descriptor does not tell.
bool every_row_carries(const Snapshot& snapshot, const SstDescriptor& table, std::span<const std::string> labels);

StorageResult<std::optional<NodesInPlace>> label_nodes_in_place(const Snapshot& snapshot,
                                                                std::span<const std::string> labels);

// Every row of `table` in row order, when its descriptor says each row is
// live and carries `label` alone (a label the dictionary names): the ids
// of its typed-columns side-car, so that a batch finds its rows with no
// column of the table decoded. Nothing otherwise.
struct RowsInPlace {
  NodesInPlace ids;
  uint32_t label = 0;
};
std::optional<RowsInPlace> every_row_in_place(const Snapshot& snapshot, const SstDescriptor& table);

}  // namespace velkor::storage
