// File: storage/read/typed_scan_columns.h
//
// Scan columns (NodeTableColumn) read from a node table's typed-columns
// side-car (storage/sst/typed_columns.h) instead of being parsed out of
// the rows' overflow objects: a cold scan of a flushed table then decodes
// typed columns, not one JSON text per row.
//
// A side-car of the chunked layout is read by ranges through the byte
// cache: its tail (the directory, kept as checked, or as unusable), then
// the bytes of each column asked for, several on the scan threads; one of
// the former layout is fetched and checked whole.
//
// The side-car is derived data: when it is missing, unreadable, damaged
// (a checksum fails) or does not match the table's row count, or when it
// lists a property as untyped, that property has no answer here and the
// caller decodes the table as before. A damaged chunk loses only its own
// column. A store failure is likewise no answer: the table's own read
// reports it if it persists.
//
// Thread safety: reads the store and builds fresh values; no shared state.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/node_scan_columns.h"

namespace velkor::storage {

class Snapshot;

// Per name of `names`, its column from the side-car of `table`, or null
// where the side-car gives no answer. A name that the side-car knows no
// row to hold gets a column of no values.
std::vector<std::shared_ptr<const NodeTableColumn>> typed_scan_columns(const Snapshot& snapshot,
                                                                       const SstDescriptor& table,
                                                                       std::span<const std::string> names);

// The column of `name` in `table` as a flat typed array, when the side-car
// holds it as 64-bit integers or floats (or knows no row to hold it), kept
// in the snapshot's scan cache (charged its exact size) when it fits; null
// where the side-car gives no answer or holds another kind.
std::shared_ptr<const TypedScanArray> typed_scan_array(const Snapshot& snapshot, const SstDescriptor& table,
                                                       const std::string& name);

// The ids of `rows` (row numbers of `table`, in any order) from the
// side-car's id chunks that hold them, each chunk fetched once by a ranged
// read through the byte cache and checked; none where the side-car holds
// no ids or gives no answer (the table's own id column then answers).
std::optional<std::vector<core::NodeId>> typed_scan_ids(const Snapshot& snapshot, const SstDescriptor& table,
                                                        std::span<const uint32_t> rows);

}  // namespace velkor::storage
