// File: storage/flush/edge_degrees_sidecar.h
//
// The degrees side-car of an edge table at flush
// (sst/edges/edge_degrees_file.h): counted from the rows the table is
// encoded from, sorted by (key, partner) with one row per edge, in one pass
// before the rows go; named after its table and tied to it by the encoded
// table's section checksums once it is encoded.
//
//   std::optional<EdgeDegreeCounts> counts = count_edge_degrees(rows);   // before the rows go
//   ... encode the table ...
//   std::optional<std::string> bytes = edge_degrees_bytes(counts, encoded);
//   ... package the table ...
//   attach_edge_degrees(location, std::move(bytes), table);               // one more side-car object
//
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/flush/flush_table.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velkor::storage {

struct EdgeDegreeCounts {
  std::vector<uint32_t> degrees;     // per key, in key order
  std::vector<uint32_t> self_loops;  // ordinals of the keys among their own partners
  bool repeated_partner = false;     // a key lists one partner twice
};

// The counts of a table of `rows`; none for no rows, a tombstone among them
// (such a table is not answered by degrees), or more keys or edges per key
// than 32 bits hold.
std::optional<EdgeDegreeCounts> count_edge_degrees(std::span<const EdgeSstRow> rows);

// The side-car's bytes for the table encoded from the counted rows; none
// without counts or when the encoded table's frame cannot be read or does
// not agree with them.
std::optional<std::string> edge_degrees_bytes(const std::optional<EdgeDegreeCounts>& counts,
                                              const EncodedEdgeSst& encoded);

// Adds the side-car (when there is one) to `table`'s objects under the name
// made from the table's file name (none for a name past the segment limit).
void attach_edge_degrees(const NamespaceLocation& location, std::optional<std::string> bytes, FlushTable& table);

}  // namespace velkor::storage
