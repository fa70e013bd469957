// File: query/exec/walker/cycle_count.h
//
// The count of a directed triangle or four-cycle over a whole label:
//
//   MATCH (a:V)-[:E]->(b:V)-[:E]->(c:V)-[:E]->(a) RETURN count(*)
//   MATCH (a)<-[:E|F]-(b)<-[:E|F]-(c)<-[:E|F]-(d)<-[:E|F]-(a) RETURN count(*)
//
// The path count walks a cycle's first steps from every source, which on
// a graph with hubs meets the hubs' neighbourhoods over and over. Here the
// label's nodes and the steps' relationships are read once into an
// undirected view ordered by degree (cycle_count_graph.h), and the cycles
// are counted by intersecting neighbour lists on the scan threads.
//
// Chosen when the physical plan is made (cycle_count_plan.h, "CycleCount"
// and "CliqueCount" in EXPLAIN): an Aggregate of count(*) (or count of a
// chain node), without
// keys, sits over a chain of 3 or 4 single-hop Expands from a bare
// NodeScan that returns to its source, every step of the same types and
// direction (not undirected; a triangle's steps may turn, and then it is
// counted per triangle of distinct nodes by the placements its
// relationships allow, left to the path count when the view holds a
// self-loop), every node of the scan's label (or none),
// no property tested, and the clause keeps every two of the relationships
// apart (the uniqueness Filters, the only Filters allowed). Anything else,
// a row cap, or more than 255 relationships between two nodes leaves the
// query to the path count. What it reads and builds is charged to the
// statement's memory account; the deadline and the cancellation flag are
// tested every few thousand steps on every thread.
//
// A view that rests on tables alone (no staged write, no node and no
// relationship of its types in the memtable) is kept in the session's
// adjacency cache, charged to its budget as the algorithms' graph copy
// is, keyed by its label and types and tagged with the tables it was read
// from: a later statement whose snapshot lists the same node tables and
// forward tables of those types takes it instead of reading and building
// it again, and charges it to its own account while it counts. Records
// "walker::cycle_count.view_reused" when it does.
//
// Records "walker::cycle_count.ran" when it answers.
//
// clique_count: the rows of a count(*) MultiwayJoin of four nodes with one
// relationship between every two (the comma-separated 4-clique), from the
// same view, each 4-clique found once and weighed by the placements of its
// nodes that the pattern's directions allow. Taken when the nodes share
// one label (or none) and no predicate, every relationship has the same
// types, and the view holds no self-loop (then no node repeats); else
// nothing, and `error` stays empty, for the join to count. Records
// "walker::clique_count.ran" when it answers; a failed read or a stop
// sets `error`.
#pragma once

#include <optional>

#include "query/exec/walker/cycle_count_plan.h"
#include "query/exec/walker/run.h"

namespace velkor::query::walker {

// `plan`: cycle_count_of(op), made with the physical plan.
std::optional<RowsResult> cycle_count(Walker& w, const plan::Aggregate& op, const CycleCountPlan& plan);
// `plan`: clique_count_of of the join under the count.
std::optional<uint64_t> clique_count(Walker& w, const CliqueCountPlan& plan, std::optional<ExecError>& error);

}  // namespace velkor::query::walker
