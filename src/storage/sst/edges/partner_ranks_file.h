// File: storage/sst/edges/partner_ranks_file.h
//
// The partner-ranks side-car of an edge table: the table's partners
// numbered in ascending id order, i.e. what numbering the partners of an
// adjacency block built from that one table yields (CsrPartnerRanks):
// every distinct partner once, ascending, and per edge (in edge-ordinal
// order) the position of its partner in that list. A cold whole-graph
// expansion reads it in place of hashing and sorting every partner.
//
// Derived data: written beside its table at flush under a name made from
// the table's (<uuid>-edges-fwd-T.ranks.bin for <uuid>-edges-fwd-T.csr),
// never listed in the manifest, never the only copy of anything. A reader
// that finds it missing, damaged or not matching its table numbers the
// partners itself.
//
// Layout (little-endian): magic "QVRANKS1" | edge_count u64 |
// distinct_count u64 | distinct ids (16 bytes each) | ranks (u32 each) |
// XXH3-64 of everything before it (u64).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/id_bytes.h"

namespace velkor::storage {

// The side-car's file name for an edge table's file name; none for a name
// that is not an edge table's.
std::optional<std::string> partner_ranks_file_name(std::string_view table_file_name);
// The same for a relative or object path (the folder kept).
std::optional<std::string> partner_ranks_path(std::string_view table_path);

// The bytes of a side-car: `distinct` strictly ascending, every rank below
// its size.
std::string encode_partner_ranks(std::span<const IdBytes> distinct, std::span<const uint32_t> ranks);

// A side-car read back: views into the bytes given to decode (valid while
// they live).
struct PartnerRanksView {
  uint64_t edge_count = 0;
  uint64_t distinct_count = 0;
  const uint8_t* distinct = nullptr;  // distinct_count * 16 bytes
  const uint8_t* ranks = nullptr;     // edge_count * 4 bytes, little-endian
  uint32_t rank(uint64_t edge) const {
    const uint8_t* p = ranks + edge * 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
};

// The side-car's frame, its checksum, counts and lengths checked and the
// ids strictly ascending; none when any of that fails. Whether every rank
// is below distinct_count and names its edge's partner, and every listed
// id is used, is the caller's check (made on as many threads as it has).
std::optional<PartnerRanksView> decode_partner_ranks(std::string_view bytes);

}  // namespace velkor::storage
