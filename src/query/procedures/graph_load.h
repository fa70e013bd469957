// File: query/procedures/graph_load.h
//
// load_graph_copy: the whole graph that a snapshot shows, as the
// GraphCopy the algorithms run on (graph/graph_copy.h). Nodes first: the
// label scans, label by label in byte order of the names, each in scan
// order (a node of several labels keeps its first place); then the edges,
// edge type by edge type in byte order, each in scan order, adding an
// endpoint no scan returned (source before target). Every edge is one
// out-entry weighted by its `weight` property: an F64 as it is, an I64
// converted, anything else (or nothing) 1.0.
//
// Errors: a failed scan (Storage, or Timeout for the read deadline); the
// statement's memory guard, tested after every scan against the copy's
// estimated size; a graph of more than 2^32 - 2 nodes.
#pragma once

#include "core/result.h"
#include "core/property_value.h"
#include "graph/graph_copy.h"
#include "query/exec/exec_error.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::procedures {

core::Result<graph::GraphCopy, ExecError> load_graph_copy(const storage::Snapshot& snapshot);

// The weight an edge property map gives.
double edge_weight(const core::PropertyMap& properties);

}  // namespace velkor::query::procedures
