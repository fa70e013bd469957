// File: query/procedures/graph_load.h
//
// load_graph_copy: the whole graph that a snapshot shows, as the
// GraphCopy the algorithms run on (graph/graph_copy.h). Nodes first: the
// label scans (ids only, no property read), label by label in byte order
// of the names, each in scan
// order (ids ascending; a node of several labels keeps its first place);
// then the edges, edge type by edge type in byte order, each in scan order,
// adding an endpoint no scan returned (source before target). Every edge
// is one out-entry weighted by its `weight` property: an F64 as it is, an
// I64 converted, anything else (or nothing) 1.0. Edge types are read as
// graph_edge_chunks.h says, large tables in ranges on the scan threads.
//
// The copy is kept in the session's adjacency cache (charged to its
// budget) for later calls of a snapshot that shows the same graph: the
// same node and forward edge tables, no staged writes, the memtable's
// edges unchanged, and every memtable node where the copy has it (a live
// node of the same first label, or no labelled node for a tombstone or a
// node without labels). So a commit that only sets node properties, or
// touches no node or edge, keeps the copy; events "graph_copy.built" and
// "graph_copy.reused" count the two outcomes.
//
// Errors: a failed scan (Storage, or Timeout for the read deadline); the
// statement's memory guard, tested after the node scans and after every
// edge type against the copy's estimated size; a graph of more than
// 2^32 - 2 nodes.
#pragma once

#include <memory>

#include "core/property_value.h"
#include "core/result.h"
#include "graph/graph_copy.h"
#include "query/exec/exec_error.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

core::Result<std::shared_ptr<const graph::GraphCopy>, ExecError> load_graph_copy(const storage::Snapshot& snapshot);

// The weight an edge property map gives.
double edge_weight(const core::PropertyMap& properties);

}  // namespace velkor::query::procedures
