// File: storage/sst/edges/edge_degrees_file.h
//
// The degrees side-car of an edge table: per key (in key order) how many
// partners it lists, the keys listed among their own partners, and whether
// some key lists one partner twice. A count that needs only degrees reads
// it with the table's Keys and Offsets sections instead of the Partners
// section, which is 16 bytes or more per edge.
//
// Derived data: written beside its table at flush under a name made from
// the table's (<uuid>-edges-fwd-T.degrees.bin for <uuid>-edges-fwd-T.csr),
// never listed in the manifest, never the only copy of anything. A reader
// that finds it missing, damaged or not matching its table counts the
// partner blocks itself.
//
// It names the table it was made from: the table's key and edge counts and
// the checksums its footer records for the Keys, Offsets and Partners
// sections. A side-car made for other bytes (another table, an older
// version of the name) therefore never matches.
//
// Layout (little-endian): magic "QVDEGRE1" | key_count u64 | edge_count u64
// | keys, offsets and partners checksums (u64 each) | flags u64 (bit 0: a
// key lists one partner twice) | self_loop_count u64 | degrees (u32 per
// key) | self-loop key ordinals (u32 each, strictly ascending) | XXH3-64 of
// everything before it (u64).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::storage {

// What ties a side-car to its table.
struct EdgeDegreesBinding {
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t keys_checksum = 0;
  uint64_t offsets_checksum = 0;
  uint64_t partners_checksum = 0;
  friend bool operator==(const EdgeDegreesBinding&, const EdgeDegreesBinding&) = default;
};

// A binding stored as its five words in order (little-endian), as the
// side-cars bound to an edge table keep it.
EdgeDegreesBinding load_edge_degrees_binding(const uint8_t* at);

// The side-car's file name for an edge table's file name; none for a name
// that is not an edge table's, or whose side-car name would pass the
// stores' segment limit once percent-encoded.
std::optional<std::string> edge_degrees_file_name(std::string_view table_file_name);
// The same for a relative or object path (the folder kept).
std::optional<std::string> edge_degrees_path(std::string_view table_path);

// The bytes of a side-car: one degree per key, `self_loops` strictly
// ascending key ordinals.
std::string encode_edge_degrees(const EdgeDegreesBinding& binding, std::span<const uint32_t> degrees,
                                std::span<const uint32_t> self_loops, bool repeated_partner);

// A side-car read back: views into the bytes given to decode (valid while
// they live).
struct EdgeDegreesView {
  EdgeDegreesBinding binding;
  bool repeated_partner = false;
  uint64_t self_loop_count = 0;
  const uint8_t* degrees = nullptr;     // binding.key_count * 4 bytes
  const uint8_t* self_loops = nullptr;  // self_loop_count * 4 bytes
  uint32_t degree(uint64_t key) const { return load(degrees + key * 4); }
  uint32_t self_loop(uint64_t i) const { return load(self_loops + i * 4); }

 private:
  static uint32_t load(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
};

// The side-car's frame: magic, checksum, counts and lengths checked, the
// flags known, the self-loop ordinals strictly ascending and below the key
// count; none when any of that fails. Whether it matches a table is the
// caller's check (edge_degrees_sidecar_matches).
std::optional<EdgeDegreesView> decode_edge_degrees(std::string_view bytes);

// The view of bytes decode_edge_degrees has accepted before (held since,
// as a cache holds them), read without checking them again.
EdgeDegreesView accepted_edge_degrees(std::string_view bytes);

}  // namespace velkor::storage
