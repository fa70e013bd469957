// File: storage/read/ranged_edge_properties.h
//
// The edges of one node from one large edge table with their LSNs and
// property values, read by byte ranges instead of whole: a table of many
// megabytes costs one node a few rounds of small reads, and decodes only
// the property frames holding the node's rows.
//
// Served only for tables of at least the snapshot's ranged-read threshold
// that have a fence index with its ordinals section, no tombstone, and a
// frames section beside every property stream read; for any other table,
// and when a frames or ordinals section fails its footer checksum (the
// whole-table read then verifies and answers, or reports the damage), the
// answer is kNotServed and the caller reads the table whole. The ordinals
// and frames sections are kept in the byte cache once read. A table whose
// streams the byte cache holds decoded, or from which the snapshot has
// already read an eighth of its size by ranges (a statement walking many
// nodes), is not served either: reading it whole decodes its streams once
// for every later node.
//
// Checks: what edge_sst_ranged.h checks for partner blocks; the blocks
// before the node's within its fence stride must fill their bytes
// exactly; each property frame is checked by its own checksum before it
// is decompressed (a damaged frame is a storage error, never values). The
// Lsn bytes are read in part, so their section checksum is not verified,
// as the ranged partner reads do not verify theirs.
//
// Errors: the store's error; corrupted "<edges>" for bytes that fail a
// check. Thread safety: as the snapshot's reads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/edge_property_streams.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

struct RangedEdges {
  enum class Answer { kNotServed, kAbsent, kFound };
  Answer answer = Answer::kNotServed;
  // When found: the node's edges (first_edge 0) and their values, row i
  // of each stream being edge i.
  EdgeSstLookup edges;
  EdgePropertyStreams streams;
};

// `names`: the declared properties whose streams are wanted (the overflow
// stream always is).
StorageResult<RangedEdges> ranged_table_edges(const Snapshot& snap, const SstDescriptor& table,
                                              const core::NodeId& node, std::span<const std::string> names);

}  // namespace velkor::storage
