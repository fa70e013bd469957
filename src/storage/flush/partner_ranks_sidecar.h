// File: storage/flush/partner_ranks_sidecar.h
//
// The partner-ranks side-car of an edge table at flush
// (sst/edges/partner_ranks_file.h): the rows the table is encoded from,
// sorted by (key, partner) with one row per edge, are numbered by partner
// (a sort of (partner, edge) pairs on the pool, then one pass), so that
// the first whole-graph expansion after open reads the numbering instead
// of hashing five million partners.
//
//   std::optional<std::string> bytes = partner_ranks_bytes(rows, pool);   // before the rows go
//   ... package the table ...
//   attach_partner_ranks(location, std::move(bytes), table);              // one more side-car object
//
// Thread safety: plain functions; the sort runs on `pool` when the caller
// is not one of its threads.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "storage/flush/flush_table.h"
#include "storage/io_pool.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velkor::storage {

// The side-car of a table of `rows`; none for no rows, a tombstone among
// them (such a table's block is not the table as it lies), or more edges
// than 32-bit ranks address.
std::optional<std::string> partner_ranks_bytes(std::span<const EdgeSstRow> rows, IoPool* pool);

// Adds the side-car (when there is one) to `table`'s objects under the name
// made from the table's file name.
void attach_partner_ranks(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table);

}  // namespace velkor::storage
