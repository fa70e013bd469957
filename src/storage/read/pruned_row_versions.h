// File: storage/read/pruned_row_versions.h
//
// The (id, LSN) of every row in the row groups of a node table that the
// predicates' statistics prune. A label scan merges them as versions that
// hide older ones: a pruned row cannot match, but it may be the newest
// version of its node. Only the node_id and lsn columns of those groups are
// read. This is an Arrow / Parquet adapter: library failures become
// invariant "parquet read: {}".
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/sst/property_predicate.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

StorageResult<std::vector<std::pair<core::NodeId, uint64_t>>> pruned_row_versions(
    const SharedBytes& table, std::span<const core::PropertyDefRepr> properties,
    std::span<const PropertyPredicate> predicates);

}  // namespace velkor::storage
