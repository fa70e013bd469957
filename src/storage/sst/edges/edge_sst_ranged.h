// File: storage/sst/edges/edge_sst_ranged.h
//
// The partners of one key of an edge table read by byte ranges instead of
// whole: for tables too large to fetch for one node. The table's head (its
// 64-byte header, footer and fence index) is read once and kept as one byte
// string; each key then costs two rounds of small reads: the fence stride of
// Keys with the matching Offsets entries, then the key's partner block.
//
//   head = edge_head_ranges(size) -> read -> build_edge_table_head(...)
//   table = open_ranged_edge_table(head)       // cheap: no section is hashed
//   window = ranged_key_window(table, key)     // round 1: keys + offsets
//   block = ranged_partner_block(table, window, keys, offsets, key)
//   partners = decode_ranged_partners(block bytes)  // round 2
//
// Only tables with a fence index and without tombstones are read this way
// (serves_ranged_partners): every edge is then a live put, and a key's
// versions carry LSNs within the table's [min_lsn, max_lsn], which is what a
// caller merges with when it does not read the Lsn section.
//
// Checks: the head is checked as open_edge_sst checks it (header, footer
// checksum, section layout, mandatory kinds and lengths), and the fence
// section's checksum and order are verified when the head is built. The
// Keys, Offsets and Partners sections are read in pieces, so their section
// checksums, which cover whole sections, cannot be verified; instead every
// piece is bounds-checked against its section, the offsets must rise inside
// the Partners section, and a block must fill its bytes exactly with
// strictly ascending partners. Damage these cannot see goes unnoticed here,
// as it would not on the whole-table path.
//
// Errors: corrupted "<edges>" or invariant, like the whole-table reader.
// Thread safety: pure functions over immutable bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/id_bytes.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// A byte range [start, end) of the table object.
struct TableRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const TableRange&, const TableRange&) = default;
};

// The first read of a head: the header and a tail window that holds the
// footer (and, for most tables, the fence index just before it).
inline constexpr uint64_t kEdgeHeadTailWindow = 128 * 1024;
std::vector<TableRange> edge_head_ranges(uint64_t file_size);

// The frame a head read yields, and the fence range when it lies outside the
// tail window already read (nullopt when inside or absent).
struct EdgeHeadFrame {
  EdgeSstReader frame;
  std::optional<TableRange> fence_to_read;
};
StorageResult<EdgeHeadFrame> read_edge_head_frame(std::string_view header, std::string_view tail,
                                                  uint64_t file_size);

// Checks the fence (from the tail window or its own read; empty when the
// table has none) and packs header, footer and fence into one byte string.
StorageResult<SharedBytes> build_edge_table_head(const EdgeHeadFrame& head, std::string_view header,
                                                 std::string_view tail, std::string_view fence,
                                                 uint64_t file_size);

// A table opened from its head: the frame and the fence bytes (a view into
// `head`, checked when the head was built).
struct RangedEdgeTable {
  EdgeSstReader frame;
  std::string_view fence;
  SharedBytes head;
  uint64_t file_size = 0;
};
StorageResult<RangedEdgeTable> open_ranged_edge_table(SharedBytes head);

// A fence index and no tombstone.
bool serves_ranged_partners(const EdgeSstReader& frame);

// Round 1 of a key: the key ordinals the fence leaves, and the byte ranges
// of their keys and of their offsets (one more entry). Nothing when the key
// lies outside the table's key range.
struct KeyWindow {
  uint64_t lo = 0;
  uint64_t hi = 0;
  TableRange keys;
  TableRange offsets;
};
StorageResult<std::optional<KeyWindow>> ranged_key_window(const RangedEdgeTable& table, const IdBytes& key);

// Round 2: the range of the key's partner block, from the bytes round 1
// read; nothing when the table does not hold the key.
StorageResult<std::optional<TableRange>> ranged_partner_block(const RangedEdgeTable& table, const KeyWindow& window,
                                                              std::string_view keys, std::string_view offsets,
                                                              const IdBytes& key);

// The partners of one block read alone (the whole of `block`).
StorageResult<std::vector<IdBytes>> decode_ranged_partners(std::string_view block);

}  // namespace velkor::storage
