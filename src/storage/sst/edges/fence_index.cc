/*
 * Builds, parses and searches the sparse key index of an edge table. Encoding samples one key per
 * stride; parsing checks sizes, offsets and order before it returns entries. Both search overloads
 * share one binary search that narrows a probe to a range of key ordinals, one reading parsed
 * entries and the other the raw section. The search relies on the ascending order that parsing
 * enforces, and takes its bounds from entry offsets rather than from the stride.
 */
#include "storage/sst/edges/fence_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_format.h"

namespace velkor::storage {

StorageResult<std::string> encode_fence_index(std::span<const IdBytes> keys) {
  // Rounds up, so a partial last stride still gets an entry: with a stride of 256, 256 keys give 1
  // entry, 257 give 2 and none give 0.
  uint64_t count = (keys.size() + kFenceStride - 1) / kFenceStride;
  if (count > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("fence index of " + std::to_string(count) +
                                   " entries exceeds its 32-bit count"));
  }
  std::string out;
  out.reserve(8 + kFenceEntrySize * count);
  put_u32(out, kFenceStride);
  put_u32(out, static_cast<uint32_t>(count));
  for (uint64_t ordinal = 0; ordinal < keys.size(); ordinal += kFenceStride) {
    out.append(reinterpret_cast<const char*>(keys[ordinal].data()), 16);
    put_u64(out, ordinal * 16);
  }
  return out;
}

StorageResult<FenceIndex> parse_fence_index(std::string_view bytes, uint64_t key_count) {
  auto corrupted = [](std::string detail) {
    return core::Err(StorageError::corrupted("<edges>", std::move(detail)));
  };
  if (bytes.size() < 8) {
    return corrupted("fence index header truncated (" + std::to_string(bytes.size()) + " bytes)");
  }
  const uint8_t* p = byte_ptr(bytes);
  FenceIndex fence;
  fence.stride = load_u32(p);
  // Held in 64 bits so that the size computed from it below cannot wrap before it is compared with
  // the real length.
  uint64_t count = load_u32(p + 4);
  uint64_t expected = 8 + kFenceEntrySize * count;
  if (expected != bytes.size()) {
    return corrupted("fence index size mismatch: expected " + std::to_string(expected) +
                     ", got " + std::to_string(bytes.size()));
  }
  fence.entries.resize(count);  // bounded by the section length just checked
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 8 + kFenceEntrySize * i;
    FenceEntry& entry = fence.entries[i];
    std::copy(e, e + 16, entry.key.begin());
    entry.offset = load_u64(e + 16);
    // Lookups turn offsets into key ordinals: they must name real keys.
    if (entry.offset % 16 != 0 || entry.offset / 16 >= key_count) {
      return corrupted("fence entry " + std::to_string(i) + " offset " +
                       std::to_string(entry.offset) + " is not a key position of the Keys section");
    }
    // Equal neighbours are refused too. Keys must rise for the binary search to work, and offsets
    // must rise with them for its bounds to form a forward range.
    if (i > 0 && (entry.offset <= fence.entries[i - 1].offset ||
                  entry.key <= fence.entries[i - 1].key)) {
      return corrupted("fence entries out of order at entry " + std::to_string(i));
    }
  }
  return fence;
}

namespace {

// The fence search over `count` entries given by their key and offset.
template <class KeyAt, class OffsetAt>
OrdinalRange search_entries(uint64_t count, KeyAt key_at, OffsetAt offset_at, const IdBytes& probe,
                            uint64_t key_count) {
  if (count == 0) return {0, key_count};
  // p = number of entries whose key is <= probe.
  uint64_t lo_i = 0, hi_i = count;
  // Entries before lo_i have keys <= the probe and entries from hi_i on have greater ones; the
  // loop ends when the two meet.
  while (lo_i < hi_i) {
    uint64_t mid = lo_i + (hi_i - lo_i) / 2;
    if (std::memcmp(key_at(mid), probe.data(), 16) <= 0) lo_i = mid + 1;
    else hi_i = mid;
  }
  uint64_t p = lo_i;
  // With entries at ordinals 0, 256 and 512 and 600 keys, a probe between the second and third
  // entries gives p = 2 and [256, 512); one past the third gives p = 3 and [512, 600). A probe
  // below the first key gives p = 0 and the empty range [0, 0).
  uint64_t lo = offset_at(p == 0 ? 0 : p - 1) / 16;
  uint64_t hi = p < count ? offset_at(p) / 16 : key_count;
  if (hi < lo) hi = lo;
  return {lo, hi};
}

}  // namespace

OrdinalRange fence_search_range(const FenceIndex& fence, const IdBytes& probe, uint64_t key_count) {
  return search_entries(
      fence.entries.size(), [&](uint64_t i) { return fence.entries[i].key.data(); },
      [&](uint64_t i) { return fence.entries[i].offset; }, probe, key_count);
}

OrdinalRange fence_search_range(std::string_view section, const IdBytes& probe, uint64_t key_count) {
  // Skips the stride and count fields. The section must hold at least these 8 bytes, or the
  // unsigned subtraction below would wrap to a huge entry count.
  const uint8_t* entries = byte_ptr(section) + 8;
  return search_entries(
      (section.size() - 8) / kFenceEntrySize, [&](uint64_t i) { return entries + i * kFenceEntrySize; },
      [&](uint64_t i) { return load_u64(entries + i * kFenceEntrySize + 16); }, probe, key_count);
}

}  // namespace velkor::storage
