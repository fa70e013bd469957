// File: storage/sst/edges/row_degrees_file.h
//
// The row-degrees side-car of an edge table: the table's degrees laid out
// by the rows of the node table written in the same flush (entry r: the
// degree of row r's node, 0 for a node the table does not list), and how
// many of the table's partners are no live row of that node table. A
// count of one step from the rows that pass column tests then reads four
// bytes a row, and neither the table's Keys section nor the node table's
// ids (storage/read/row_aligned_degrees.h).
//
// Derived data: written beside its table at flush under a name made from
// the table's (<uuid>-edges-fwd-T.rowdeg.bin for <uuid>-edges-fwd-T.csr),
// never listed in the manifest, never the only copy of anything. A reader
// that finds it missing, damaged or made for other tables lays the degrees
// out itself.
//
// It names the tables it was made from: the edge table by its key and edge
// counts and the checksums its footer records for the Keys, Offsets and
// Partners sections (as the degrees side-car does), and the node table by
// its path (a table's name is never reused) and row count.
//
// Layout (little-endian): magic "QVROWDG1" | key_count u64 | edge_count
// u64 | keys, offsets and partners checksums (u64 each) | row_count u64 |
// partner_strays u64 | node table path length u64 | node table path |
// degrees (u32 per row) | XXH3-64 of everything before it (u64).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/sst/edges/edge_degrees_file.h"

namespace velkor::storage {

// The side-car's path for an edge table's relative or object path (the
// folder kept); none for a name that is not an edge table's, or whose
// side-car name would pass the stores' segment limit once percent-encoded.
std::optional<std::string> row_degrees_path(std::string_view table_path);

std::string encode_row_degrees(const EdgeDegreesBinding& edges, std::string_view node_table_path,
                               uint64_t partner_strays, std::span<const uint32_t> degrees);

// A side-car read back: views into the bytes given to decode (valid while
// they live).
struct RowDegreesView {
  EdgeDegreesBinding edges;
  std::string_view node_table_path;
  uint64_t row_count = 0;
  uint64_t partner_strays = 0;
  const uint8_t* degrees = nullptr;  // row_count * 4 bytes, little-endian
};

// The side-car's frame: magic, checksum and lengths checked; none when any
// of that fails. Whether it matches the tables is the caller's check.
std::optional<RowDegreesView> decode_row_degrees(std::string_view bytes);

}  // namespace velkor::storage
