// File: storage/sst/edges/edge_sst_format.h
//
// The byte layout of an edge table, shared by its writer and its reader.
// All integers little-endian; offsets absolute from the start of the file.
//
//   header     64 bytes at offset 0
//   sections   from offset 64, back to back, in section-table order
//   footer     section table (29 + name bytes per entry), fixed tail (85),
//              trailer (20): footer checksum u64, footer_len u32, magic
//
// Header: magic "QVEDGE\0\0" | format_major u8 = 1 | reserved u8 |
// header_size u16 = 64 | flags u32 | three 16-byte BLAKE3 name digests
// (edge type, source label, destination label).
//
// DO NOT CHANGE the numeric values below: they are stored in every table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::storage {

inline constexpr std::string_view kEdgeSstMagic("QVEDGE\0\0", 8);
inline constexpr std::string_view kEdgeSstTrailerMagic("QVEDGE\xFE\xEF", 8);
inline constexpr uint8_t kEdgeSstFormatMajor = 1;
inline constexpr size_t kEdgeSstHeaderSize = 64;
// kind u16 + offset u64 + length u64 + codec u8 + reserved u8 + checksum u64 + name length u8.
inline constexpr size_t kSectionEntryFixedSize = 2 + 8 + 8 + 1 + 1 + 8 + 1;
static_assert(kSectionEntryFixedSize == 29);
// section_count u32 + key_count u64 + edge_count u64 + offsets_bits u8 +
// min_key 16 + max_key 16 + min_lsn, max_lsn, schema_version_min, schema_version_max u64.
inline constexpr size_t kFixedTailSize = 4 + 8 + 8 + 1 + 16 + 16 + 8 * 4;
static_assert(kFixedTailSize == 85);
// footer checksum u64 + footer_len u32 + trailer magic 8.
inline constexpr size_t kTrailerSize = 8 + 4 + 8;
static_assert(kTrailerSize == 20);
inline constexpr size_t kMaxSectionNameLength = 255;

namespace edge_flags {
inline constexpr uint32_t kHasPropertyStreams = 0x1;
inline constexpr uint32_t kHasTombstones = 0x2;
inline constexpr uint32_t kForcedDense = 0x4;
inline constexpr uint32_t kInverse = 0x8;
inline constexpr uint32_t kAll = 0xF;
}  // namespace edge_flags

enum class SectionKind : uint16_t {
  kKeys = 1,
  kOffsets = 2,
  kPartners = 3,
  kLsn = 4,
  kTombstones = 5,
  kFenceIndex = 6,
  // Where a property stream's frames lie (property_frames_section.h); named
  // as its stream. Optional: readers that know nothing of it skip it.
  kPropertyFrames = 7,
  // The first edge ordinal of every fence entry's key (u64 each), beside
  // the fence, so that a ranged read learns where a key's edges sit in the
  // Lsn section and the property streams. Optional, like the above.
  kFenceOrdinals = 8,
  kPropertyStream = 0x100,
};

enum class SectionCodec : uint8_t { kNone = 0, kZstd = 1 };

// Partner block tags.
inline constexpr uint8_t kDenseBlockTag = 0x10;
inline constexpr uint8_t kSplitBlockTag = 0x01;

// Fence index: one entry per 256 key ordinals, only above 65,536 keys.
inline constexpr uint32_t kFenceStride = 256;
inline constexpr uint64_t kFenceThreshold = 65536;
inline constexpr size_t kFenceEntrySize = 16 + 8;

// The Partners section must be addressable by 48-bit offsets.
inline constexpr uint64_t kMaxPartnersBytes = uint64_t{1} << 48;

// The stream of a table's undeclared edge properties.
inline constexpr std::string_view kOverflowStreamName = "__overflow_json";

struct SectionEntry {
  SectionKind kind = SectionKind::kKeys;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t codec = 0;
  uint64_t checksum = 0;
  std::string name;

  friend bool operator==(const SectionEntry&, const SectionEntry&) = default;
};

}  // namespace velkor::storage
