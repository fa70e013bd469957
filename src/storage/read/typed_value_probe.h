// File: storage/read/typed_value_probe.h
//
// probe_typed_values: the committed nodes that may hold any of a set of
// values under one property, found by one pass over that property's typed
// column in each node table's side-car (typed_scan_columns.h), testing
// every row against the set without making a value per row, plus the
// memtable's kept value index (mem_seek_index.h). For a statement that
// looks up the values of all its rows where no seek directory or equality
// index serves: one read of one column, no index of the label built.
//
//   const core::PropertyValue values[] = {core::PropertyValue("ann"), core::PropertyValue(int64_t{7})};
//   auto probed = probe_typed_values(snapshot, "Person", "name", values);
//   // (*probed)[1]: the ids that may hold 7 (or 7.0) under name.
//
// Values compare as value keys do (staged_value_index.h): texts by their
// bytes, an integer and a float holding the same integer alike, booleans
// by value; a value of another kind (a list, a map, null) is listed with
// no ids. The answer is a superset: a table row's node may have another
// version since, or another label; the caller reads each id in its view
// and compares there. Memtable ids are those of the label.
//
// Errors: those of the memtable index's build. No answer (nullopt) when a
// node table's side-car gives none for the property or holds no row ids,
// when the snapshot has a staged overlay or no table cache, or when it has
// no node table.
//
// Thread safety: as the snapshot's reads; the chunks are tested on the scan
// threads.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

// Per value of `values` (same order), the ids that may hold it, ascending
// and distinct.
using ProbedIds = std::vector<std::vector<core::NodeId>>;

// The forms a value's equals may be stored in, as MERGE and unique checks
// compare: the value and, for a number, the other numeric kind holding the
// same number exactly (the memtable index and the seek directories key
// each kind apart; value keys already give both forms one key).
std::vector<core::PropertyValue> stored_forms(const core::PropertyValue& value);

StorageResult<std::optional<ProbedIds>> probe_typed_values(const Snapshot& snapshot, std::string_view label,
                                                           std::string_view property,
                                                           std::span<const core::PropertyValue> values);

}  // namespace velkor::storage
