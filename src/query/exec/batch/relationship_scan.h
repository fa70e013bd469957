// File: query/exec/batch/relationship_scan.h
//
// The relationship scan, a source of batch pipelines: a node scan and one
// expansion of given types over it, `MATCH (a:A)-[r:T]->(b:B)`, where
// nothing above reads `a` or `b` (the pipeline's expressions compile only
// over `r` and the slots they make). Instead of expanding node by node, it
// reads every relationship of each type over the merged view
// (storage/read/edge_type_columns.h), both ends' liveness tested once per
// distinct node (an end whose node is deleted, or lacks the scan's label
// or the target's, takes no row), and hands the relationships on in the
// row executor's order: by the scanned node ascending, then per type as
// listed, outgoing before incoming, partners ascending; an undirected
// expansion lists a relationship once from each end and a self-loop once.
// Which keys and partners are live is decided by the tables and the
// committed memtable map, and that verdict is kept in the byte cache for
// the next scan of the same tables and map (none while staged writes are
// read).
// Property columns of `r` are read only when an expression reads them,
// typed where every value is one kind of number.
//
// Chosen by the physical plan (physical_plan.h) when the expansion is a
// plain one-hop step (no range, not optional, no target bound earlier, no
// property map of its own, at most one target label), of listed types,
// over a node scan without predicates of at most one label.
//
// Thread safety: the source is immutable once planned; a run is one
// thread's (the storage scans spread their own work).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/batch/pipeline.h"

namespace velkor::query::batch {

struct RelationshipScanSource {
  const plan::NodeScan* scan = nullptr;  // the scanned nodes (`a`)
  const plan::Expand* expand = nullptr;
  std::optional<std::string> variable;  // the relationship's name, when it has one
  std::vector<std::string> types;       // as listed
  plan::Direction direction = plan::Direction::kOutgoing;
  std::optional<std::string> source_label;
  std::optional<std::string> target_label;
};

// The source answering `expand`, or none when it does not fit.
std::shared_ptr<const RelationshipScanSource> relationship_source(const plan::Expand& expand);

// Whether the sink of a pipeline over a relationship scan can take its
// rows: a top-k that would hand the relationship itself on cannot.
bool relationship_sink_fits(const Pipeline& pipe);

// The rows of a pipeline whose source is a relationship scan.
std::optional<walker::RowsResult> run_relationship_pipeline(walker::Walker& w, const Pipeline& pipe);

}  // namespace velkor::query::batch
