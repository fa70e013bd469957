// File: storage/read/partner_presence.h
//
// Whether storage holds a live node of a given id, told without reading the
// node: for expansions whose target is bound by its id alone (read only as
// count(v), or not at all). The memtable view decides the ids it holds
// (unless a table could hold a newer version); a node table whose Bloom
// side-car rules the id out does not hold it, nor does a small one
// written without a side-car whose label index lists every row under one
// label and not the id (those ids kept in the byte cache under "<table
// path>#listed-row-ids"), nor a small one without Bloom side-car or label index whose
// rows (read whole, kept by the scan cache) do not hold it; a row of such a table
// that is the id's newest version decides a deletion, and a live node
// when no label is asked; and when exactly one node table may hold it, or
// the newest of those that may is newer than all the others, that table's
// label-index side-car holds the id under the asked label (or under any
// label) only for a live row. Whatever these
// cannot decide is looked up (partners_present), so an id is never taken
// for a node that storage does not hold.
//
// The label index of a table is not kept whole (partner_label_index.h);
// the ids of one call are tested with one ranged read per table, or with
// the side-car read whole when they are very many. A call of many ids
// finds each table's Bloom side-car once.
//
// Errors: the reads' own (store, Bloom side-car, memtable record); a label
// index that is not its documented shape is corrupted, naming its path.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// For `ids` (ascending, unique): true or false when decided, nothing when
// only a lookup can tell.
StorageResult<std::vector<std::optional<bool>>> partner_presence(const Snapshot& snap,
                                                                 std::span<const core::NodeId> ids,
                                                                 std::optional<std::string_view> label);

// partner_presence with the undecided ids looked up (under `label`, or any
// label): exactly whether the node lookup finds each id.
StorageResult<std::vector<bool>> partners_present(const Snapshot& snap, std::span<const core::NodeId> ids,
                                                  std::optional<std::string_view> label);

// partners_present of one id: for a walk that tests the nodes it meets one
// at a time, where a lookup would decode the node's whole page.
StorageResult<bool> node_present(const Snapshot& snap, const core::NodeId& id, std::optional<std::string_view> label);

}  // namespace velkor::storage
