// File: storage/flush/partner_ranks_sidecar.h
//
// The partner-ranks side-cars of an edge type's two tables at flush
// (sst/edges/partner_ranks_file.h). A forward table's partners are the
// inverse table's keys and the other way round, so both numberings come
// out of the sort that turns the forward rows into the inverse ones,
// without a sort of their own: each forward row carries its key's rank
// through that sort (EdgeSstRow::carried), which is then the inverse
// row's partner rank; and the inverse keys, met in ascending order, are
// the forward partners' ranks, written back to each edge's forward place
// (a key's forward rows lie in partner order, which is the order in which
// the inverse rows meet them).
//
//   ForwardKeyNumbering keys = number_forward_keys(rows);   // rows sorted forward
//   ... turn the rows around (key and partner exchanged, sorted again) ...
//   PartnerRanksSidecars bytes = partner_ranks_sidecars(std::move(keys), rows);
//   attach_partner_ranks(location, std::move(bytes.inverse), inverse_table);
//
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/flush/flush_table.h"
#include "storage/io_pool.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/id_bytes.h"

namespace velkor::storage {

// The distinct keys of forward rows, ascending, and the first row of each
// key's run. Unusable (no side-cars are made) for no rows, a tombstone
// among them (such a table's block is not the table as it lies), or more
// edges than 32-bit ranks address.
struct ForwardKeyNumbering {
  bool usable = false;
  size_t rows = 0;
  std::vector<IdBytes> keys;
  std::vector<uint32_t> starts;  // one per key
};

// Numbers the keys of `rows` (sorted by key, then partner) and writes each
// row's key rank into its `carried` field.
ForwardKeyNumbering number_forward_keys(std::span<EdgeSstRow> rows);

// The side-car bytes of the forward and of the inverse table.
struct PartnerRanksSidecars {
  std::optional<std::string> forward;
  std::optional<std::string> inverse;
};

// Both side-cars, from the numbered forward rows turned around: key and
// partner exchanged, sorted by (key, partner), `carried` moved with each
// row. None when the numbering is unusable or the rows are not as many.
// With a `pool` (and a call made off its threads), the two are made at
// once, the forward one in parts of the rows on the pool too; the bytes are
// the same.
PartnerRanksSidecars partner_ranks_sidecars(ForwardKeyNumbering numbering, std::span<const EdgeSstRow> inverse_rows,
                                            IoPool* pool = nullptr);

// The side-car object of `table` (named from the table's file name); none
// without bytes or for a name that is not an edge table's.
std::optional<SstObject> partner_ranks_object(const NamespaceLocation& location, std::optional<std::string> bytes,
                                              const FlushTable& table);

// The same for the table whose file will be `table_file_name`.
std::optional<SstObject> partner_ranks_object(const NamespaceLocation& location, std::optional<std::string> bytes,
                                              std::string_view table_file_name);

// Adds the side-car (when there is one) to `table`'s objects.
void attach_partner_ranks(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table);

}  // namespace velkor::storage
