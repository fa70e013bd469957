// File: storage/sst/edges/edge_sst_degrees.h
//
// The per-key degrees of an edge table from its Keys, Offsets and Partners
// sections alone, for counts that need how many partners each key has and
// not which: a key's degree is the count that leads its partner block, so
// the Lsn and Tombstones sections and the property streams are never read.
// Keys and Offsets are given whole: the Keys checked by the caller
// (check_edge_sst_keys: length, checksum, order), the Offsets checksum
// verified here, as the whole-table reader verifies them; the Partners section is read in
// pieces, one per range of keys, on several threads (each piece read and
// then counted by the same thread), so its checksum, which covers the
// whole section, is not: each block is bounds-checked against its piece
// instead, as the ranged partner reads check them.
//
// With `decode_partners` every block is decoded as well (on several
// threads), to tell the keys with a relationship to themselves and whether
// any key repeats a partner (two versions of one pair, which only the
// LSNs would order).
//
// Checks: the Keys length, the Offsets checksum and length, each offset
// inside the Partners section with the next one where its block ends (when
// decoded), the degrees summing to the footer's edge count. Errors:
// corrupted "<edges>" or invariant, as the
// whole-table reader reports them.
//
// edge_degrees_sidecar_matches tells whether the table's degrees side-car
// (sst/edges/edge_degrees_file.h) holds the same, with the Keys and
// Offsets sections, never reading the Partners section. It matches when it
// names the table (its key
// and edge counts and the section checksums of the table's footer), its
// degrees sum to the edge count, and each degree fits the byte length the
// Offsets give its partner block: a block of d partners takes the count,
// the tag, and 9 to 16 bytes per partner (16 dense; 9 or more each split,
// chosen only when shorter than dense).
//
// Thread safety: pure functions over immutable bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/id_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// The bytes [start, end) of the Partners section (offsets within it).
using ReadPartnerPiece = std::function<StorageResult<std::string>(uint64_t start, uint64_t end)>;

struct EdgeSstDegrees {
  // The Keys section given (a view: valid while the caller's bytes live),
  // 16 bytes per key, strictly ascending.
  std::string_view keys;
  std::vector<uint32_t> degrees;  // per key
  // With decode_partners: the ordinals of the keys among their own
  // partners, and whether some key lists one partner twice.
  bool partners_decoded = false;
  std::vector<uint32_t> self_loop_keys;
  bool repeated_partner = false;
};

// `frame` is the table's checked frame (open_ranged_edge_table); `keys`
// (checked by check_edge_sst_keys) and `offsets` its whole Keys and Offsets
// sections.
StorageResult<EdgeSstDegrees> read_edge_sst_degrees(const EdgeSstReader& frame, std::string_view keys,
                                                    std::string_view offsets, const ReadPartnerPiece& read_partners,
                                                    bool decode_partners);

// The checks of a table's whole Keys section: its length and checksum as
// the footer records them, and the keys strictly ascending.
StorageResult<void> check_edge_sst_keys(const EdgeSstReader& frame, std::string_view keys);

// What a degrees side-car of the table of `frame` must name.
EdgeDegreesBinding edge_degrees_binding(const EdgeSstReader& frame);

// Whether a partner block of `degree` partners can take `length` bytes.
bool partner_block_length_fits(uint64_t degree, uint64_t length);

// Whether the side-car's `sidecar` bytes hold the degrees of the table
// whose Keys (checked by check_edge_sst_keys) and Offsets sections are
// given. Errors are the table's (the Offsets section failing its checks).
StorageResult<bool> edge_degrees_sidecar_matches(const EdgeSstReader& frame, std::string_view keys,
                                                 std::string_view offsets, std::string_view sidecar);

}  // namespace velkor::storage
