/*
 * Compares the fields an opened edge table carries with the ones its descriptor lists, working
 * from identity (type hash, direction) to contents (counts, then key and LSN ranges). The first
 * difference ends the check, so a table that differs in several ways reports just the earliest
 * one. Each failing branch turns both values into text and passes them to one helper that builds
 * the corrupted error.
 */
#include "storage/sst/edges/edge_table_check.h"

#include <string>

#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velkor::storage {
namespace {

// Two lowercase digits per byte, high nibble first, so byte 0x0A prints as "0a".
std::string hex(const IdBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

StorageResult<void> differs(const SstDescriptor& table, std::string_view what, const std::string& found,
                            const std::string& listed) {
  return core::Err(StorageError::corrupted(table.path, "edge table " + std::string(what) + " " + found +
                                                           " differs from the descriptor's " + listed));
}

}  // namespace

StorageResult<void> check_edge_table(const SstDescriptor& table, const EdgeSstReader& frame) {
  // The descriptor holds the type's name and the table just a hash, so the name is hashed to make
  // them comparable.
  if (frame.edge_type_hash != edge_name_digest(table.scope)) {
    return differs(table, "type hash", hex(frame.edge_type_hash), hex(edge_name_digest(table.scope)));
  }
  const bool inverse = (frame.flags & edge_flags::kInverse) != 0;
  if (inverse != (table.kind == SstKind::kEdgesInv)) {
    return differs(table, "direction", inverse ? "inverse" : "forward",
                   std::string(sst_kind_name(table.kind)));
  }
  if (frame.edge_count != table.row_count) {
    return differs(table, "edge count", std::to_string(frame.edge_count), std::to_string(table.row_count));
  }
  // A descriptor whose variant holds something other than EdgesStats has no key count to compare,
  // and this step is skipped.
  if (const auto* edges = std::get_if<EdgesStats>(&table.kind_specific); edges && frame.key_count != edges->key_count) {
    return differs(table, "key count", std::to_string(frame.key_count), std::to_string(edges->key_count));
  }
  if (frame.min_key != table.min_key || frame.max_key != table.max_key) {
    return differs(table, "key range", hex(frame.min_key) + ".." + hex(frame.max_key),
                   hex(table.min_key) + ".." + hex(table.max_key));
  }
  if (frame.min_lsn != table.min_lsn || frame.max_lsn != table.max_lsn) {
    return differs(table, "LSN range", std::to_string(frame.min_lsn) + ".." + std::to_string(frame.max_lsn),
                   std::to_string(table.min_lsn) + ".." + std::to_string(table.max_lsn));
  }
  return {};
}

}  // namespace velkor::storage
