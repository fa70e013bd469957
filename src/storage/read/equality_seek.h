// File: storage/read/equality_seek.h
//
// Equality seeks through the seek directories of node tables
// (sst/equality_seek_index.h): the nodes of a label whose property equals a
// value, found by reading one directory and one block per table instead of
// decoding each table's whole equality index.
//
// A directory is read by ranges: the object's tail (trailer, and the
// directory when it lies within the tail), then the directory if not, then
// the one block that may hold the key. The checked directory and each
// checked block (with where each of its entries starts) are kept in the
// snapshot's byte cache (its seek pieces) under "<object path>#seek-dir" and
// "#seek-block@<offset>", within its one budget;
// a directory found missing or damaged is remembered there as empty bytes,
// so later seeks go straight to the fallback. Within one snapshot (one
// statement) a table's directory is worked out once, however many seeks
// and frequency checks read it.
//
// Candidates come from the memtable (and the staged overlay), decoded and
// matched, and from each table's directory under the label's key (or, for
// a text value, from a table's equality index when its directory is
// unusable). A candidate is then fetched as the snapshot sees it and kept
// only when it still has the label and the property holds the value: the
// same kind with equal contents (an I64 1 never equals an F64 1.0; NaN
// equals nothing). Asked for ids only, a candidate found in one table's
// directory is taken without the fetch when nothing newer can hold the node:
// no memtable entry of its id, and no other node table whose key range and
// Bloom side-car admit it.
//
// Thread safety: as the snapshot's reads.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/read/node_lsn.h"
#include "storage/read/node_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// The matching nodes in ascending id order; none when the seek cannot
// serve: no node table, a value of a kind the directories do not hold, or
// a table with neither a usable directory nor (for a text value) an
// equality index of the property. Errors: those of the memtable decode,
// of an equality index read as fallback, and of the node fetches.
// With NodeLsn::kOmitted a record's LSN may be any value (node_lsn.h).
StorageResult<std::optional<std::vector<NodeRecord>>> seek_nodes_by_value(const Snapshot& snap,
                                                                          std::string_view label,
                                                                          std::string_view property,
                                                                          const core::PropertyValue& value,
                                                                          NodeLsn lsn = NodeLsn::kExact);

// The ids (ascending) of the nodes seek_nodes_by_value would answer, each
// confirmed without reading the node where storage allows.
StorageResult<std::optional<std::vector<core::NodeId>>> seek_node_ids_by_value(const Snapshot& snap,
                                                                               std::string_view label,
                                                                               std::string_view property,
                                                                               const core::PropertyValue& value);

// seek_nodes_by_value's answer holding of each node only the properties
// of `names` it holds, and `label` as its one label. A node that one
// table's directory listed, and that no newer version can override, is
// read from that table's typed-columns side-car at its row (which its
// node_id page gives) rather than fetched whole, so that a seek reads a
// few values instead of decoding a page of whole rows per node; any other
// node, or one the side-car cannot answer for, is fetched as
// seek_nodes_by_value fetches it. Errors: as seek_nodes_by_value.
StorageResult<std::optional<std::vector<NodeRecord>>> seek_node_properties_by_value(
    const Snapshot& snap, std::string_view label, std::string_view property, const core::PropertyValue& value,
    std::span<const std::string> names);

// seek_nodes_by_value's answer for each of `values` (one list per
// position), with the candidates of all values fetched in one batch: each
// table's pages of them are read together on the scan threads, where value
// by value each waited for its own. None when the seek cannot serve one of
// the values. Errors: as seek_nodes_by_value.
StorageResult<std::optional<std::vector<std::vector<NodeRecord>>>> seek_nodes_by_values(
    const Snapshot& snap, std::string_view label, std::string_view property,
    std::span<const core::PropertyValue> values);

// Whether the node tables' seek directories list the value for so many
// nodes (more than a 32nd of the tables' rows, and more than 1,024) that
// reading the label's columns costs less than reading those nodes one by
// one. Read from the directories, and the blocks only when they are large
// enough to tell; false when a table has no usable directory (the memtable
// is not counted).
StorageResult<bool> seek_value_is_frequent(const Snapshot& snap, std::string_view label, std::string_view property,
                                           const core::PropertyValue& value);

// Whether a stored value equals the sought one: same kind, equal contents.
bool seek_value_equals(const core::PropertyValue& stored, const core::PropertyValue& sought);

}  // namespace velkor::storage
