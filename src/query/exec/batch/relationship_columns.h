// File: query/exec/batch/relationship_columns.h
//
// RelationshipColumns: every relationship of one edge type in one
// direction over the merged view (memtable, staged writes, deletions,
// every table of the type), read once as columns by
// storage/read/edge_type_columns.h with the properties a pipeline reads of
// one relationship variable. An Expand over many sources whose
// relationship's properties are read lists each source's relationships
// from here (key ascending, partners ascending: the order a per-node read
// gives) and binds each row to its relationship's position, so a
// property column of a batch is read at those positions instead of from
// one record with its whole property map per relationship and row.
//
// The values are those of the per-node read: the same merge of versions,
// a table's declared stream winning over its overflow map, Null where an
// edge holds none.
//
// Also the batch's property column of a relationship variable, made from
// each row's RelRow: at its position in such columns, or from its record's
// map.
//
// Internal to the executor. Thread safety: immutable once read; a batch
// binding positions borrows the columns for as long as it is in use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/exec/batch/batch_data.h"
#include "query/exec/exec_error.h"
#include "storage/read/edge_record.h"
#include "storage/read/edge_type_columns.h"

namespace velkor::storage {
class Snapshot;
}

namespace velkor::query::batch {

class RelationshipColumns {
 public:
  // The relationships of `edge_type` keyed by their sources (kOut) or
  // targets (kIn), with the pipeline's property columns of variable `var`;
  // with `ends` false perhaps without keys and partners (has_ends), as
  // scan_edge_type_columns leaves them out.
  static core::Result<std::unique_ptr<RelationshipColumns>, ExecError> read(const storage::Snapshot& snapshot,
                                                                          std::string_view edge_type,
                                                                          storage::EdgeDirection direction,
                                                                          const Pipeline& pipe, size_t var,
                                                                          bool ends = true);

  // The positions [first, end) of the relationships of `key` (empty when
  // it has none).
  std::pair<uint64_t, uint64_t> edges_of(const core::NodeId& key) const;
  // The keys, ascending, and the positions of key `k`'s relationships.
  std::span<const core::NodeId> keys() const { return keys_; }
  // Whether the keys, their positions and the partners were read.
  bool has_ends() const { return edges_.ends; }
  std::pair<uint64_t, uint64_t> edges_at(size_t k) const { return {offsets_[k], offsets_[k + 1]}; }
  const core::NodeId& partner(uint64_t edge) const { return partners_[edge]; }
  size_t size() const { return edges_.ends ? partners_.size() : edges_.size(); }
  // The column of the pipeline's property column `column`; null when it is
  // not one of the variable's.
  const storage::EdgeColumn* column(size_t column) const {
    return of_pipe_[column] < 0 ? nullptr : &edges_.columns[static_cast<size_t>(of_pipe_[column])];
  }
  // What the columns hold, for the statement's memory account.
  uint64_t held_bytes() const;

 private:
  storage::EdgeTypeColumns edges_;
  // The ends: edges_'s own, or the adjacency cache's it shares.
  std::span<const core::NodeId> keys_;
  std::span<const uint64_t> offsets_;
  std::span<const core::NodeId> partners_;
  std::vector<int> of_pipe_;  // per pipeline property column: its column in edges_, -1 none
};

// The pipeline's property column `column`, named `name`, of the
// relationships `rels` at the selected rows: typed where every value is one
// kind, values otherwise.
Vec relationship_property_vec(std::span<const RelRow> rels, size_t column, const std::string& name,
                              std::span<const uint32_t> sel);

// One relationship's value of that column (Null for none).
core::RuntimeValue relationship_property_value(const RelRow& rel, size_t column, const std::string& name);

// The pipeline's property column `column` of the relationships of
// `columns` at positions `edges` (row i the one at edges[i]): typed where
// every value is one kind, values otherwise.
Vec edge_property_vec(const RelationshipColumns& columns, size_t column, std::span<const uint32_t> edges);

// The value of that column of the relationship at position `edge` (Null
// for none).
core::RuntimeValue edge_property_value(const RelationshipColumns& columns, size_t column, uint32_t edge);

}  // namespace velkor::query::batch
