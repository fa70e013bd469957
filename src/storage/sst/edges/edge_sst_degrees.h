// File: storage/sst/edges/edge_sst_degrees.h
//
// The per-key degrees of an edge table from its Keys, Offsets and Partners
// sections alone, for counts that need how many partners each key has and
// not which: a key's degree is the count that leads its partner block, so
// the Lsn and Tombstones sections and the property streams are never read.
// Keys and Offsets are given whole, so their checksums are verified as
// the whole-table reader verifies them; the Partners section is read in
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
// Checks: the Keys and Offsets checksums and lengths, each offset inside
// the Partners section with the next one where its block ends (when
// decoded), the degrees summing to the footer's edge count, the keys
// strictly ascending. Errors: corrupted "<edges>" or invariant, as the
// whole-table reader reports them.
//
// Thread safety: a pure function over immutable bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/id_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// The bytes [start, end) of the Partners section (offsets within it).
using ReadPartnerPiece = std::function<StorageResult<std::string>(uint64_t start, uint64_t end)>;

struct EdgeSstDegrees {
  std::vector<IdBytes> keys;        // ascending
  std::vector<uint32_t> degrees;    // per key
  // With decode_partners: the ordinals of the keys among their own
  // partners, and whether some key lists one partner twice.
  bool partners_decoded = false;
  std::vector<uint32_t> self_loop_keys;
  bool repeated_partner = false;
};

// `frame` is the table's checked frame (open_ranged_edge_table); `keys`
// and `offsets` its whole Keys and Offsets sections.
StorageResult<EdgeSstDegrees> read_edge_sst_degrees(const EdgeSstReader& frame, std::string_view keys,
                                                    std::string_view offsets, const ReadPartnerPiece& read_partners,
                                                    bool decode_partners);

}  // namespace velkor::storage
