// File: storage/read/edge_read_support.h
//
// Pieces shared by the edge reads of a snapshot: the declared property
// names of an edge type, the decoding of a table's property streams, and
// the merge of a node's memtable edges (committed, then staged) and of a
// table's found edges into a partner map. Errors: the Json case for a
// memtable put that is not an edge write record; the stream decoder's
// errors.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "storage/read/edge_property_streams.h"
#include "storage/read/edge_record.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

std::vector<std::string> declared_edge_properties(const core::Schema& schema, std::string_view edge_type);

// The streams of `names` that the table holds, in the order given.
StorageResult<std::vector<DeclaredStream>> read_edge_property_streams(const EdgeSstReader& reader,
                                                                      std::span<const std::string> names);
// The overflow stream and the declared streams of `names`.
StorageResult<EdgePropertyStreams> decode_edge_streams(const EdgeSstReader& reader, std::span<const std::string> names);

StorageResult<void> merge_mem_edges(const Snapshot& snap, const core::NodeId& node, std::string_view edge_type,
                                    EdgeDirection direction, PartnerMerge& merge);

// Merges the edges a table lookup found for `node` into `merge`, with their
// properties from `streams` when given (none otherwise).
StorageResult<void> merge_table_edges(const core::NodeId& node, std::string_view edge_type, EdgeDirection direction,
                                      const EdgeSstLookup& found, const EdgePropertyStreams* streams,
                                      PartnerMerge& merge);

}  // namespace velkor::storage
