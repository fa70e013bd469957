// File: storage/read/partner_properties.h
//
// fetch_partner_properties: a batch of nodes by id (an expansion's partners)
// with their labels and the values of only the named properties, for plans
// that read a few properties of the nodes they reach. It answers what
// fetch_partner_nodes answers (which ids storage holds under the label, and
// each one's newest version), reading no more of each node than asked:
//   - a batch that is a good part of the label is read from the label's
//     cached scan columns (scan_label_projected), so an overflow object is
//     never parsed for keys nobody reads; a text column not already cached
//     is read from the tables' typed side-cars at the batch's rows instead
//     of decoded whole;
//   - a smaller one of a large table from the table's rows and its typed
//     side-car's columns at the rows asked (typed_scan_columns.h), where a
//     record read would decode the table whole; rows that are a small
//     share of the table are read in place in the chunks holding them;
//   - a few ids from the nodes' records, one batch lookup.
// Where one table holds every node (none in memory), each row live and of
// one label, the rows are found among the ids of its typed side-car, so a
// cold batch decodes none of the table's id, LSN and label columns (event
// "fetch_partner_properties.listed_rows"); rows a scan has already made
// serve instead. VELKOR_PARTNER_READS=at_rows|in_place|listed_rows forces
// a batch of any size onto the tables' rows (and the named reading there).
//
//   auto read = fetch_partner_properties(snap, "Person", ascending_ids, {"name"});
//   if (read->held[k]) ... read->value(0, k) ...   // name of ascending_ids[k], or null
//
// A stored Null and a missing key both come back as no value, as from
// scan_label_projected. Errors: those of the reads named above.
// Thread safety: as the snapshot's reads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;
class TypedColumnMemo;

struct PartnerProperties {
  std::vector<uint8_t> held;        // per asked id: 1 when storage holds it (under the label)
  std::vector<uint32_t> label_set;  // per asked id that is held, into label_sets
  std::vector<std::vector<std::string>> label_sets;  // each ascending, no repeats
  // values[i][k]: property i of asked id k, null for none (or not held).
  std::vector<std::vector<const core::PropertyValue*>> values;
  const core::PropertyValue* value(size_t i, size_t k) const { return values[i][k]; }
  // What the pointers point into; kept as long as the result.
  std::vector<std::shared_ptr<const void>> holders;
};

// `ascending`: distinct ids in ascending order. `label`: the label the
// nodes must carry (any node when absent).
// `memo`: keeps the side-car columns read at rows for later calls with it
// (typed_scan_columns.h).
StorageResult<PartnerProperties> fetch_partner_properties(const Snapshot& snapshot,
                                                          std::optional<std::string_view> label,
                                                          std::span<const core::NodeId> ascending,
                                                          std::span<const std::string> properties,
                                                          TypedColumnMemo* memo = nullptr);

}  // namespace velkor::storage
