/*
 * Gets the per-key degrees of an edge table by reading its partner blocks, or tells whether a
 * side-car already holds them. Both paths split the keys into ranges run as separate tasks; a task
 * writes only to slots of its own range, and the results are merged once run_scan_tasks has
 * returned. Both test only the length of the Keys section, so check_edge_sst_keys has to run on it
 * first. The final guard in both is that the degrees sum to the footer's edge count.
 */
#include "storage/sst/edges/edge_sst_degrees.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/varint.h"
#include "storage/sst/scan_threads.h"

namespace velkor::storage {
namespace {

core::Err<StorageError> corrupted(std::string detail) {
  return core::Err(StorageError::corrupted("<edges>", std::move(detail)));
}

std::string str(uint64_t v) { return std::to_string(v); }

// min_length is what the key count demands: a section can agree with its own footer entry and
// still be too short for reads indexed by key.
StorageResult<std::string_view> checked(const EdgeSstReader& frame, SectionKind kind, std::string_view bytes,
                                        uint64_t min_length) {
  const SectionEntry* entry = find_edge_section(frame, kind);
  if (entry == nullptr) return corrupted("edge SST missing section kind=" + str(static_cast<uint16_t>(kind)));
  if (bytes.size() != entry->length || bytes.size() < min_length) {
    return corrupted("section '" + entry->name + "' holds " + str(bytes.size()) + " bytes, expected " +
                     str(entry->length));
  }
  if (xxh3_64(bytes) != entry->checksum) {
    return corrupted("section '" + entry->name + "' (kind " + str(static_cast<uint16_t>(kind)) + ") xxhash mismatch");
  }
  return bytes;
}

// Needs key_bytes to hold keys * 16 bytes. Zero keys or one key pass without a comparison.
StorageResult<void> check_ascending(std::string_view key_bytes, uint64_t keys) {
  // Each key as two big-endian words compared in registers: a million
  // calls of memcmp cost more than the read of the section.
  auto word = [&](uint64_t k, unsigned half) {
    uint64_t v;
    // Copied because the section may not be aligned. The swap makes the first byte the most
    // significant, so comparing numbers gives the same order as comparing bytes.
    std::memcpy(&v, key_bytes.data() + k * 16 + half * 8, 8);
    return __builtin_bswap64(v);
  };
  for (uint64_t k = 1; k < keys; ++k) {
    const uint64_t before = word(k - 1, 0);
    const uint64_t high = word(k, 0);
    // The low halves matter only when the high halves are equal; >= makes a repeated key fail as
    // well.
    if (before > high || (before == high && word(k - 1, 1) >= word(k, 1))) {
      return corrupted("edge SST keys not strictly ascending");
    }
  }
  return {};
}

// Keys a range needs to be worth a thread of its own.
constexpr uint64_t kKeysPerRange = uint64_t{1} << 15;

}  // namespace

// Each task reads one contiguous piece of the Partners section and walks the blocks of its keys in
// it. Without decode_partners only the leading count of a block is read, and the self-loop and
// repeat results keep their defaults.
StorageResult<EdgeSstDegrees> read_edge_sst_degrees(const EdgeSstReader& frame, std::string_view keys_section,
                                                    std::string_view offsets_section,
                                                    const ReadPartnerPiece& read_partners, bool decode_partners) {
  const uint64_t keys = frame.key_count;
  const unsigned width = frame.offset_width;
  // Self-loop keys are stored as u32 ordinals, and the limit also keeps keys * 16 from
  // overflowing.
  if (width == 0 || keys > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("edge SST degrees: unsupported offsets or key count"));
  }
  if (keys_section.size() != keys * 16) return corrupted("edge SST Keys section of the wrong length");
  const std::string_view key_bytes = keys_section;
  // There is one offset more than there are keys: the last one marks where the final block ends.
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets,
                          checked(frame, SectionKind::kOffsets, offsets_section, (keys + 1) * width));
  const SectionEntry* partners_entry = find_edge_section(frame, SectionKind::kPartners);
  if (partners_entry == nullptr) return corrupted("edge SST missing the Partners section");
  const uint64_t partners_size = partners_entry->length;

  EdgeSstDegrees out;
  out.keys = key_bytes;
  // Sized before the tasks start, so they can write their own elements without the vector moving.
  out.degrees.resize(keys);
  out.partners_decoded = decode_partners;
  // One range per 32768 keys, from 1 to 64: 10 keys give 1 range, 100000 give 3, and 2097152 or
  // more give 64.
  const size_t ranges = static_cast<size_t>(std::clamp<uint64_t>(keys / kKeysPerRange, 1, 64));
  std::vector<std::optional<StorageError>> failed(ranges);
  std::vector<std::vector<uint32_t>> loops(ranges);
  // Bytes and not vector<bool>, whose neighbouring bits share storage that two tasks would then
  // write at once.
  std::vector<uint8_t> repeated(ranges, 0);
  run_scan_tasks(ranges, [] { return std::vector<IdBytes>(); }, [&](std::vector<IdBytes>& block, size_t r) {
    // Neighbouring ranges share their boundary, so no key is missed or counted twice: 100000 keys
    // in 3 ranges split at 33333 and 66666.
    const uint64_t first = keys * r / ranges;
    const uint64_t end = keys * (r + 1) / ranges;
    // Happens only for a table without keys.
    if (first == end) return;
    auto offset_of = [&](uint64_t k) { return load_uint_le(byte_ptr(offsets) + k * width, width); };
    const uint64_t base = offset_of(first);
    const uint64_t limit = offset_of(end);
    if (limit < base || limit > partners_size) {
      failed[r] = StorageError::corrupted("<edges>", "partner blocks of keys " + str(first) + ".." + str(end) +
                                                         " outside the Partners section");
      return;
    }
    // An empty span is not requested. Its keys then fail the bounds check below, since a block
    // needs at least one byte.
    auto piece = limit == base ? StorageResult<std::string>(std::string()) : read_partners(base, limit);
    if (!piece.ok()) {
      failed[r] = std::move(piece).error();
      return;
    }
    const std::string_view partners(piece.value());
    // Later bounds are tested against the piece, so it must be exactly as long as the span asked
    // for.
    if (partners.size() != limit - base) {
      failed[r] = StorageError::corrupted("<edges>", "a piece of the Partners section came back short");
      return;
    }
    for (uint64_t k = first; k < end; ++k) {
      // Offsets are rebased to the piece: with base 1000, a block at 1040 starts at 40.
      const uint64_t start = offset_of(k) - base;
      const uint64_t next = offset_of(k + 1) - base;
      // An offset below base would wrap in the subtraction above, so the raw value is compared
      // too; a wrapped next is caught as larger than the piece.
      if (offset_of(k) < base || start >= partners.size() || next < start || next > partners.size()) {
        failed[r] = StorageError::corrupted("<edges>", "partner block of key " + str(k) + " at [" + str(start) +
                                                           ", " + str(next) + ") outside the Partners section");
        return;
      }
      if (!decode_partners) {
        // Cutting the text at next keeps the varint from running on into the following block.
        auto count = read_varint(partners.substr(0, next), start);
        if (!count.ok()) {
          failed[r] = std::move(count).error();
          return;
        }
        // Refused here because the cast below would silently drop the high bits.
        if (count.value().value > std::numeric_limits<uint32_t>::max()) {
          failed[r] = StorageError::corrupted("<edges>", "partner block of key " + str(k) + " too large");
          return;
        }
        out.degrees[k] = static_cast<uint32_t>(count.value().value);
        continue;
      }
      auto size = decode_partner_block_into(partners.substr(0, next), start, block);
      if (!size.ok()) {
        failed[r] = std::move(size).error();
        return;
      }
      // A block must end exactly where the next offset begins; left-over bytes mean that the
      // offsets and the block disagree.
      if (size.value() != next - start) {
        failed[r] = StorageError::corrupted("<edges>", "partner block at offset " + str(start) + ": consumed " +
                                                           str(size.value()) + " bytes, expected " + str(next - start) +
                                                           " per offsets sentinel");
        return;
      }
      out.degrees[k] = static_cast<uint32_t>(block.size());
      for (size_t j = 0; j < block.size(); ++j) {
        // A partner not greater than the one before it sets the flag, so equal neighbours do.
        if (j > 0 && !(block[j - 1] < block[j])) repeated[r] = 1;
        if (std::memcmp(block[j].data(), key_bytes.data() + k * 16, 16) == 0) {
          loops[r].push_back(static_cast<uint32_t>(k));
        }
      }
    }
  });
  // Looked at in range order, so of several failures the one with the lowest keys is returned,
  // whichever task finished first.
  for (std::optional<StorageError>& error : failed) {
    if (error) return core::Err(std::move(*error));
  }
  // Fewer than 2^32 degrees of 32 bits each cannot overflow this sum.
  uint64_t sum = 0;
  for (uint64_t k = 0; k < keys; ++k) sum += out.degrees[k];
  if (sum != frame.edge_count) {
    return corrupted("edge SST cumulative degrees (" + str(sum) + ") disagree with footer.edge_count (" +
                     str(frame.edge_count) + ")");
  }
  // Joining the lists in range order keeps the ordinals in key order.
  for (size_t r = 0; r < ranges; ++r) {
    out.self_loop_keys.insert(out.self_loop_keys.end(), loops[r].begin(), loops[r].end());
    out.repeated_partner = out.repeated_partner || repeated[r] != 0;
  }
  return out;
}

}  // namespace velkor::storage

namespace velkor::storage {

StorageResult<void> check_edge_sst_keys(const EdgeSstReader& frame, std::string_view keys) {
  VELKOR_ASSIGN_OR_RETURN(std::string_view key_bytes, checked(frame, SectionKind::kKeys, keys, frame.key_count * 16));
  return check_ascending(key_bytes, frame.key_count);
}

// A section absent from the frame gives checksum 0 here rather than an error.
EdgeDegreesBinding edge_degrees_binding(const EdgeSstReader& frame) {
  auto checksum = [&frame](SectionKind kind) -> uint64_t {
    const SectionEntry* entry = find_edge_section(frame, kind);
    return entry == nullptr ? 0 : entry->checksum;
  };
  return EdgeDegreesBinding{frame.key_count, frame.edge_count, checksum(SectionKind::kKeys),
                            checksum(SectionKind::kOffsets), checksum(SectionKind::kPartners)};
}

// The head is the count's varint plus one tag byte. Three partners have a head of 2, so 29 to 50
// bytes fit. A degree of 0 never fits, and the 2^56 cap keeps 16 * degree from overflowing.
bool partner_block_length_fits(uint64_t degree, uint64_t length) {
  if (degree == 0 || degree > (uint64_t{1} << 56)) return false;
  const uint64_t head = varint_length(degree) + 1;
  return length >= head + 9 * degree && length <= head + 16 * degree;
}

// Errors concern the frame and the table's sections; a side-car that does not decode or names
// another table gives false, so the caller can count the blocks instead.
StorageResult<bool> edge_degrees_sidecar_matches(const EdgeSstReader& frame, std::string_view keys_section,
                                                 std::string_view offsets_section, std::string_view sidecar) {
  const uint64_t keys = frame.key_count;
  const unsigned width = frame.offset_width;
  if (width == 0 || keys > std::numeric_limits<uint32_t>::max()) {
    return core::Err(StorageError::invariant("edge SST degrees: unsupported offsets or key count"));
  }
  if (keys_section.size() != keys * 16) return corrupted("edge SST Keys section of the wrong length");
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets,
                          checked(frame, SectionKind::kOffsets, offsets_section, (keys + 1) * width));
  const std::optional<EdgeDegreesView> view = decode_edge_degrees(sidecar);
  // Equal bindings also mean equal key counts, which keeps view->degree(k) inside the side-car for
  // each key below.
  if (!view || view->binding != edge_degrees_binding(frame)) return false;
  const SectionEntry* partners_entry = find_edge_section(frame, SectionKind::kPartners);
  if (partners_entry == nullptr) return corrupted("edge SST missing the Partners section");
  auto offset_of = [&](uint64_t k) { return load_uint_le(byte_ptr(offsets) + k * width, width); };
  // With the ends pinned here and no offset decreasing in the loop, the blocks cover the Partners
  // section without gap or overlap.
  if (offset_of(0) != 0 || offset_of(keys) != partners_entry->length) return false;
  const size_t ranges = static_cast<size_t>(std::clamp<uint64_t>(keys / kKeysPerRange, 1, 64));
  std::vector<uint64_t> sums(ranges, 0);
  std::vector<uint8_t> fits(ranges, 1);
  run_scan_tasks(ranges, [] { return 0; }, [&](int&, size_t r) {
    const uint64_t first = keys * r / ranges;
    const uint64_t end = keys * (r + 1) / ranges;
    uint64_t sum = 0;
    for (uint64_t k = first; k < end; ++k) {
      const uint64_t start = offset_of(k);
      const uint64_t next = offset_of(k + 1);
      const uint32_t degree = view->degree(k);
      // next < start is tested first, so the length passed on cannot have wrapped.
      if (next < start || !partner_block_length_fits(degree, next - start)) {
        fits[r] = 0;
        return;
      }
      sum += degree;
    }
    sums[r] = sum;
  });
  uint64_t sum = 0;
  for (size_t r = 0; r < ranges; ++r) {
    if (fits[r] == 0) return false;
    sum += sums[r];
  }
  // Lengths alone leave room for error: 50 bytes fit 3, 4 or 5 partners. The total has to agree as
  // well.
  return sum == frame.edge_count;
}

}  // namespace velkor::storage
