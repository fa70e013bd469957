// File: storage/sst/edges/fence_index.h
//
// The fence index of an edge table: every 256th key with its byte offset in
// the Keys section, so a lookup scans at most one stride of keys. Written
// only for tables of more than 65,536 keys.
//
// Section layout: stride u32 (256) | count u32 | count x (key 16 bytes,
// offset u64 = ordinal x 16).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/id_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

struct FenceEntry {
  IdBytes key{};
  uint64_t offset = 0;  // byte offset of the key in the Keys section
  friend bool operator==(const FenceEntry&, const FenceEntry&) = default;
};

struct FenceIndex {
  uint32_t stride = 0;
  std::vector<FenceEntry> entries;
};

// The section bytes for `keys` (all keys of the table, ascending).
// Error (invariant) when the entry count does not fit its u32 field.
StorageResult<std::string> encode_fence_index(std::span<const IdBytes> keys);

// Parses and checks a FenceIndex section of a table of `key_count` keys and
// `keys_length` Keys bytes. Errors (corrupted "<edges>"): "fence index header
// truncated ({} bytes)", "fence index size mismatch: expected {}, got {}",
// "fence entry {} offset {} is not a key position of the Keys section",
// "fence entries out of order at entry {}".
StorageResult<FenceIndex> parse_fence_index(std::string_view bytes, uint64_t key_count);

// The key ordinals [lo, hi) a probe can lie in: from the last fence entry
// whose key is <= the probe to the next entry (or key_count).
struct OrdinalRange {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
OrdinalRange fence_search_range(const FenceIndex& fence, const IdBytes& probe, uint64_t key_count);
// The same over the section's bytes as parse_fence_index accepted them (its
// entries are read in place, nothing decoded up front).
OrdinalRange fence_search_range(std::string_view section, const IdBytes& probe, uint64_t key_count);

}  // namespace velkor::storage
