// File: storage/read/row_aligned_degrees.h
//
// The degrees of one step (an edge type taken one way) laid out by the rows
// of the snapshot's one node table: entry r is the degree of the node of
// row r (0 for a node without any relationship of the type that way). A
// count that tests the table's rows on their columns then sums the degrees
// of the passing rows in one loop over two arrays, with no id made,
// searched or compared per statement:
//
//   auto aligned = row_aligned_degrees(snapshot, "KNOWS", EdgeDirection::kOut);
//   // aligned->degree(r) for each row r that passes
//
// Built once (event "storage::row_aligned_degrees.build" times it) from
// the row-degrees side-car the flush wrote beside the step's table when it
// was made for that table and the node table (sst/edges/row_degrees_file.h,
// event "storage::row_aligned_degrees.stored": four bytes a row, no id
// read), else by walking the rows' ids beside the keys of the step's table
// and of the table read the other way (adjacency_degrees.h), and kept in
// the byte cache under "<step table path>#row-degrees@<node table path>"
// (immutable objects both, so the entry never goes stale). The rows' ids
// are those of the table's label index (partner_label_index.h) when one
// label's entry lists every row (so no row is a tombstone), a raw read of
// 16 bytes an id (event "storage::row_aligned_degrees.listed_ids"); else
// the table's decoded scan rows (node_scan_columns.h).
// The walk of the other table counts the step's partner strays: partners
// that are no live row of the node table (a relationship may name a node
// never stored, or one deleted since).
//
// Answered only when the rows and the degrees alone decide every node: the
// degrees do both ways (read_packed_node_degrees answers), no node lies in
// the memtable or the staged overlay, there is exactly one node table, and
// its ids are strictly ascending. Nothing otherwise (the caller reads ids).
//
// Errors: those of read_packed_node_degrees, read_label_ids and
// node_table_scan.
// Thread safety: reads the snapshot and its caches only.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <functional>
#include <memory>

#include "storage/manifest/sst_descriptor.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/column_predicates.h"
#include "storage/read/edge_record.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

class RowAlignedDegrees {
 public:
  // `bytes`: the partner strays as a uint64_t, then a uint32_t per row, in
  // the machine's byte order (kept in memory only, never stored).
  explicit RowAlignedDegrees(SharedBytes bytes);

  uint64_t partner_strays() const { return strays_; }
  size_t size() const { return size_; }
  uint32_t degree(size_t row) const {
    uint32_t v;
    std::memcpy(&v, degrees_ + row * 4, 4);
    return v;
  }
  // The sum of the degrees of the rows r in [first, end) with pass[r] != 0.
  uint64_t sum_selected(const uint8_t* pass, size_t first, size_t end) const;

 private:
  SharedBytes bytes_;
  uint64_t strays_ = 0;
  size_t size_ = 0;
  const uint8_t* degrees_ = nullptr;
};

StorageResult<std::optional<RowAlignedDegrees>> row_aligned_degrees(const Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    EdgeDirection direction);

// How many partners of the step (the keys of the `edge_type` table read
// the other way) are no live row of the snapshot's one node table, from
// the tables alone, whatever the memtable holds: for a count that weighs
// the memtable's nodes and relationships itself. Kept in the byte cache
// under "<other table path>#partner-strays@<node table path>". Nothing
// when there is not exactly one node table, or the keys' table does not
// alone list them (read_packed_node_keys with tables_only), or the rows'
// ids are not ascending.
StorageResult<std::optional<uint64_t>> table_partner_strays(const Snapshot& snapshot, std::string_view edge_type,
                                                            EdgeDirection direction);

// Whether every relationship of the step (`edge_type` taken `direction`)
// joins two live rows of the snapshot's one node table, its key's row
// carrying each of `key_labels` and its partner's each of
// `partner_labels`, as the row-aligned degrees of both directions tell (no
// partner stray either way) with the table's per-label counts: no id of a
// key or partner is read. False when they do not tell (the caller then
// tests the ends themselves).
StorageResult<bool> step_ends_all_live(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                                       std::span<const std::string> key_labels,
                                       std::span<const std::string> partner_labels);

// The count of one step from the nodes of `label` that pass `tests`, when
// every partner of the step is a live node carrying each of
// `partner_labels`:
//
//   MATCH (a:label)-[:edge_type]->(b:partner_labels) WHERE tests RETURN count(*)
//
// the step's row-aligned degrees summed over select_label_rows(snapshot,
// label, tests) (label_projected_scan.h), which is made while the degrees
// are built. Nothing when those do not decide the count, or when a
// partner is a stray or the table's per-label counts do not show every
// row carrying the partner labels (the caller then goes by ids).
StorageResult<std::optional<uint64_t>> tested_row_degree_sum(const Snapshot& snapshot, std::string_view label,
                                                              std::span<const ColumnTest> tests,
                                                              std::string_view edge_type, EdgeDirection direction,
                                                              std::span<const std::string> partner_labels);

// The relationships of one step laid out by the rows of the snapshot's
// one node table, both ends as row numbers: row r's partners are the rows
// partner_row(e) for e in [first(r), first(r + 1)), kNoRow for a partner
// that is no live row (a node never stored, or deleted). A count that
// compares a property of one end with one of the other then reads both
// ends' typed columns by row, with no id made or searched per statement:
//
//   auto step = row_aligned_step(snapshot, "KNOWS", EdgeDirection::kOut, number);
//   // for r: for e in [step->first(r), step->first(r + 1)): step->partner_row(e)
//
// Built once, the step's keys and its distinct partners each walked once
// beside the rows' ids: where one edge table holds the step, from that
// table's keys and degrees (adjacency_degrees.h) and its partner-ranks
// side-car (sst/edges/partner_ranks_file.h), with no block built (event
// "storage::row_aligned_step.side_cars"; the side-car is taken only when
// it lists exactly the partners, the keys of the table read the other way,
// and ranks each key's partners strictly ascending); else from the step's
// exact adjacency block (Snapshot::exact_partner_block) and its partner
// numbering (`number`, which the adjacency cache keeps with the block;
// event "storage::row_aligned_step.block"). Kept in the byte
// cache's edge arrays (their budget of their own: the whole objects a
// statement reads between two over the step would otherwise push it out,
// and each such statement laid it out again) under "<node table
// path>#step-rows@<the step's tables>" (immutable objects all, so the
// entry never goes stale; a statement that finds it asks nothing of the
// block); event "storage::row_aligned_step.build" times the build.
//
// Answered only when the block and the one node table decide every node:
// no edge of the type in the memtable or the staged overlay, no tombstone
// among the step's tables, no node in memory, exactly one node table with
// ascending ids. Nothing otherwise (the caller goes by ids).
class RowAlignedStep {
 public:
  static constexpr uint32_t kNoRow = UINT32_MAX;
  // `bytes`: the row count and the relationship count as two uint64_t,
  // then rows + 1 uint32_t firsts, then a uint32_t partner row per
  // relationship, in the machine's byte order (kept in memory only).
  explicit RowAlignedStep(SharedBytes bytes);
  // The same bytes held by `owner` at `data`.
  RowAlignedStep(std::shared_ptr<const void> owner, const uint8_t* data);

  size_t rows() const { return rows_; }
  uint64_t relationships() const { return relationships_; }
  uint32_t first(size_t row) const { return load(firsts_ + row * 4); }
  uint32_t partner_row(size_t relationship) const { return load(partners_ + relationship * 4); }

 private:
  static uint32_t load(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  std::shared_ptr<const void> owner_;
  size_t rows_ = 0;
  uint64_t relationships_ = 0;
  const uint8_t* firsts_ = nullptr;
  const uint8_t* partners_ = nullptr;
};

// The numbering of a block's partners (the adjacency cache's, kept with it).
using BlockNumbering = std::function<std::shared_ptr<const CsrPartnerRanks>(const SharedCsr& block)>;

// Reads a caller wants made while the step is laid out: read(k) for each
// k < count runs exactly once during the call, on the scan threads beside
// the step's own reads when those are made (the threads serve one call at
// a time: reads made inside one of them would run one after the other),
// else at the end of the call, whatever it answers.
struct ReadsAlongside {
  size_t count = 0;
  std::function<void(size_t)> read;
};

StorageResult<std::optional<RowAlignedStep>> row_aligned_step(const Snapshot& snapshot, std::string_view edge_type,
                                                              EdgeDirection direction, const BlockNumbering& number,
                                                              const ReadsAlongside& alongside = {});

// The snapshot's one node table when it alone holds every node (no node in
// the memtable or the staged overlay); null otherwise.
const SstDescriptor* sole_node_table(const Snapshot& snapshot);

}  // namespace velkor::storage
