// File: query/exec/batch/all_nodes_source.h
//
// A pipeline's source over every live node: a pattern node without a
// label. Its rows are the merged view's live nodes, each once whatever
// its labels (none, one or several), across every node table, the
// memtable and the deletions, read with the pushed column tests as a
// label scan's (storage/read/label_projected_scan.h with no label), so a
// Filter over it narrows the scan before any row is made. Everything above
// (Filters, Expands from or to it, sinks) runs as over a label scan's rows;
// EXPLAIN shows it as BatchAllNodesScan.
//
// A chain may also be met from an unlabelled far end (physical_plan.h's
// reversed chains): its scan is then this source.
//
// VELKOR_BATCH_ALL_NODES=0 keeps this source out of the plan (the row
// executor scans every node); the switch is part of the plan cache's key.
//
// Internal to the executor. Thread safety: reads the environment only.
#pragma once

#include "query/plan/logical_plan.h"

namespace velkor::query::batch {

// Whether a scan of every node may be a pipeline's source
// (VELKOR_BATCH_ALL_NODES, default on).
bool all_node_scans_enabled();

// Whether `scan` may be a pipeline's source: a labelled scan, or one of
// every node with the switch on.
bool batch_scan_source(const plan::NodeScan& scan);

// EXPLAIN's name of the source that reads `scan`'s nodes.
const char* scan_source_name(const plan::NodeScan& scan);

}  // namespace velkor::query::batch
