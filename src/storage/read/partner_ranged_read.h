// File: storage/read/partner_ranged_read.h
//
// The partners of one node from one large edge table, read by byte ranges
// (sst/edges/edge_sst_ranged.h) rather than by fetching the whole table:
// a table of many megabytes costs one node two rounds of small reads. The
// table's head (header, footer, fence index) is read once and kept in the
// snapshot's byte cache beside the objects, inside its one budget.
//
// Only tables of at least the snapshot's ranged-read threshold that have a
// fence index and no tombstone are read this way; for any other the answer
// is kNotServed and the caller reads the table whole. No LSN is read: the
// edges found are live versions whose LSNs lie in [min_lsn, max_lsn].
// A caller that wants the edges' properties as well asks for tables
// without property streams only: the partner reads here do not learn the
// edges' ordinals, where their values sit (ranged_edge_properties.h reads
// a node's edges with their ordinals, LSNs and values).
//
// Errors: the store's error for a failed read; corrupted "<edges>" for
// bytes that fail a check (edge_sst_ranged.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/edge_record.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct RangedPartners {
  enum class Answer { kNotServed, kAbsent, kFound };
  Answer answer = Answer::kNotServed;
  std::vector<core::NodeId> partners;  // ascending, when found
  uint64_t min_lsn = 0;                // the table's LSN range
  uint64_t max_lsn = 0;
};

// Whether `table` is large enough to be read by ranges at all.
bool ranged_read_candidate(const Snapshot& snap, const SstDescriptor& table);

// Partner id -> (LSN, live) of the newest exact version seen (memtable
// entries and tables read with their LSNs).
using LivePartners = std::map<core::NodeId, std::pair<uint64_t, bool>>;

// The live partners, ascending and unique, of exact versions and the found
// answers of ranged tables. A ranged table holds only live versions, each
// with an LSN somewhere in the table's range: against an exact tombstone of
// LSN l it wins when its range lies above l and loses when below. Nothing
// when a range holds l (only the table's own LSNs could order them).
std::optional<std::vector<core::NodeId>> resolve_ranged_partners(const LivePartners& exact,
                                                                 const std::vector<RangedPartners>& ranged);

// The head (header, footer, fence: edge_sst_ranged.h) of the edge table
// `table` at `path`, from the byte cache or read by ranges, checked against
// `table` (and then cached).
StorageResult<SharedBytes> table_head(const Snapshot& snap, const std::string& path, const SstDescriptor& table);

// With `without_property_streams`, a table holding any property stream is
// not served.
StorageResult<RangedPartners> ranged_table_partners(const Snapshot& snap, const SstDescriptor& table,
                                                    const core::NodeId& node, bool without_property_streams = false);

// Visits the edge tables of `edge_type` and `direction` that may hold
// `node`, in position order, each the cheapest way it allows: where small
// reads are cheap, a ranged read tells an absent node for less than the
// table's Bloom side-car costs to load; a table the ranged read does not
// serve is probed before it is read whole. `found` takes what a ranged read
// found, `whole` reads a table whole.
StorageResult<void> visit_edge_tables(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                      EdgeDirection direction, bool without_property_streams,
                                      const std::function<void(const SstDescriptor&, RangedPartners)>& found,
                                      const std::function<StorageResult<void>(const SstDescriptor&)>& whole);

}  // namespace velkor::storage
