/*
 * Serves one key's partners from small byte ranges of a table, as pure steps between which the
 * caller does the reads. A header and tail window yield a checked frame, which is packed with the
 * fence into one string that reopens without hashing a section. For a key, the fence narrows the
 * ordinals, the fetched keys are compared with it, and two neighbouring offsets bound its partner
 * block. The steps must run in that order, because later ones index by lengths and orders that
 * earlier ones proved.
 */
#include "storage/sst/edges/edge_sst_ranged.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/varint.h"

namespace velkor::storage {
namespace {

core::Err<StorageError> corrupted(std::string detail) {
  return core::Err(StorageError::corrupted("<edges>", std::move(detail)));
}

std::string str(uint64_t v) { return std::to_string(v); }

// Head bytes: file size u64 | footer length u32 | fence length u32 |
// header (64) | footer | fence.
constexpr size_t kHeadPrefix = 16;

// The trailer ends in a u32 length and an 8-byte magic, so the length starts 12 bytes before the
// end. The tail must hold at least those 12 bytes, which opening its frame has proved.
uint64_t footer_len_of(std::string_view tail) {
  return load_u32(byte_ptr(tail) + tail.size() - 12);
}

// Compares the width with the bytes left instead of adding it to `at`, so a huge cursor cannot
// wrap past the test. With 12 bytes and width 3, at=9 passes, while at=10 leaves 2 bytes and is
// refused.
StorageResult<uint64_t> read_width(std::string_view bytes, uint64_t at, unsigned width) {
  if (at > bytes.size() || bytes.size() - at < width) {
    return corrupted("ranged offsets read out of bounds: cursor=" + str(at) + " need=" + str(width) +
                     " len=" + str(bytes.size()));
  }
  return load_uint_le(byte_ptr(bytes) + at, width);
}

}  // namespace

// The two ranges may overlap: a 1,000-byte file gives [0, 64) and [0, 1000). A 300,000-byte file
// gives [0, 64) and [168928, 300000), the last 131,072 bytes.
std::vector<TableRange> edge_head_ranges(uint64_t file_size) {
  uint64_t window = std::min(file_size, kEdgeHeadTailWindow);
  return {TableRange{0, std::min<uint64_t>(file_size, kEdgeSstHeaderSize)}, TableRange{file_size - window, file_size}};
}

StorageResult<EdgeHeadFrame> read_edge_head_frame(std::string_view header, std::string_view tail,
                                                  uint64_t file_size) {
  EdgeHeadFrame head;
  VELKOR_ASSIGN_OR_RETURN(head.frame, open_edge_sst_frame(header, tail, file_size));
  // Later steps use the Keys, Offsets and Partners entries without a null test and compute ranges
  // from key_count, so both checks must pass before a head is built.
  VELKOR_TRY(check_mandatory_sections(head.frame));
  VELKOR_TRY(check_edge_section_lengths(head.frame));
  if (const SectionEntry* fence = find_edge_section(head.frame, SectionKind::kFenceIndex)) {
    uint64_t tail_base = file_size - tail.size();
    // Sections end before the footer and the tail runs to the end of the file, so a fence that
    // starts inside the window lies wholly in it. One that starts earlier is read in full, even if
    // its end is already at hand.
    if (fence->offset < tail_base) head.fence_to_read = TableRange{fence->offset, fence->offset + fence->length};
  }
  return head;
}

StorageResult<SharedBytes> build_edge_table_head(const EdgeHeadFrame& head, std::string_view header,
                                                 std::string_view tail, std::string_view fence,
                                                 uint64_t file_size) {
  const EdgeSstReader& frame = head.frame;
  const SectionEntry* entry = find_edge_section(frame, SectionKind::kFenceIndex);
  std::string_view fence_bytes;
  if (entry != nullptr) {
    if (head.fence_to_read) {
      fence_bytes = fence;
    } else {
      uint64_t tail_base = file_size - tail.size();
      fence_bytes = tail.substr(entry->offset - tail_base, entry->length);
    }
    if (fence_bytes.size() != entry->length) {
      return corrupted("ranged read of the fence index returned " + str(fence_bytes.size()) + " bytes, expected " +
                       str(entry->length));
    }
    // The parsed index is dropped: lookups from a head search the raw fence bytes, so the call
    // serves just to refuse a bad fence here.
    VELKOR_TRY(parse_fence_index(fence_bytes, frame.key_count));
    // The whole section is at hand, so its checksum is verified.
    if (xxh3_64(fence_bytes) != entry->checksum) {
      return corrupted("section '" + entry->name + "' (kind 0x0006) xxhash mismatch");
    }
  }
  uint64_t footer_len = footer_len_of(tail);  // checked by the frame
  std::string out;
  out.reserve(kHeadPrefix + kEdgeSstHeaderSize + footer_len + fence_bytes.size());
  // open_ranged_edge_table reads these fields back by position, so their order and widths must
  // change together with it. The footer copied below includes its trailer, which lets it stand in
  // as the tail window on reopening.
  put_u64(out, file_size);
  put_u32(out, static_cast<uint32_t>(footer_len));
  put_u32(out, static_cast<uint32_t>(fence_bytes.size()));
  out.append(header.substr(0, kEdgeSstHeaderSize));
  out.append(tail.substr(tail.size() - footer_len));
  out.append(fence_bytes);
  return make_shared_bytes(std::move(out));
}

StorageResult<RangedEdgeTable> open_ranged_edge_table(SharedBytes head) {
  std::string_view bytes(*head);
  if (bytes.size() < kHeadPrefix + kEdgeSstHeaderSize) return corrupted("edge table head truncated");
  const uint8_t* p = byte_ptr(bytes);
  uint64_t file_size = load_u64(p);
  uint64_t footer_len = load_u32(p + 8);
  uint64_t fence_len = load_u32(p + 12);
  // The parts must fill the head exactly: a footer of 300 bytes and a fence of 5,000 need 16 + 64
  // + 300 + 5,000 = 5,380. Both lengths come from u32 fields, so the u64 sum cannot wrap.
  if (bytes.size() != kHeadPrefix + kEdgeSstHeaderSize + footer_len + fence_len) {
    return corrupted("edge table head of " + str(bytes.size()) + " bytes does not match its lengths");
  }
  std::string_view header = bytes.substr(kHeadPrefix, kEdgeSstHeaderSize);
  std::string_view footer = bytes.substr(kHeadPrefix + kEdgeSstHeaderSize, footer_len);
  RangedEdgeTable table;
  // The frame holds no table bytes, so the functions that read whole sections through a reader
  // cannot be used on it.
  VELKOR_ASSIGN_OR_RETURN(table.frame, open_edge_sst_frame(header, footer, file_size));
  table.fence = bytes.substr(kHeadPrefix + kEdgeSstHeaderSize + footer_len, fence_len);
  table.head = std::move(head);
  table.file_size = file_size;
  return table;
}

bool serves_ranged_partners(const EdgeSstReader& frame) {
  return (frame.flags & edge_flags::kHasTombstones) == 0 &&
         find_edge_section(frame, SectionKind::kTombstones) == nullptr &&
         find_edge_section(frame, SectionKind::kFenceIndex) != nullptr;
}

StorageResult<std::optional<KeyWindow>> ranged_key_window(const RangedEdgeTable& table, const IdBytes& key) {
  const EdgeSstReader& f = table.frame;
  if (f.key_count == 0 || key < f.min_key || key > f.max_key) return std::optional<KeyWindow>();
  // The fence was checked when the head was built: its size matches its
  // count, offsets are key positions and both offsets and keys ascend.
  if (table.fence.size() < 8) {
    return corrupted("fence index header truncated (" + str(table.fence.size()) + " bytes)");
  }
  OrdinalRange range = fence_search_range(table.fence, key, f.key_count);
  KeyWindow window;
  window.lo = range.lo;
  window.hi = range.hi;
  if (window.hi <= window.lo || window.hi > f.key_count) return std::optional<KeyWindow>();
  const SectionEntry* keys = find_edge_section(f, SectionKind::kKeys);
  const SectionEntry* offsets = find_edge_section(f, SectionKind::kOffsets);
  // Section lengths were checked against key_count: these stay inside.
  window.keys = TableRange{keys->offset + window.lo * 16, keys->offset + window.hi * 16};
  // A block ends where the next begins, hence the extra entry. For lo=256, hi=512 and 4-byte
  // offsets this is 257 x 4 = 1,028 bytes beside 4,096 bytes of keys.
  window.offsets = TableRange{offsets->offset + window.lo * f.offset_width,
                              offsets->offset + (window.hi + 1) * f.offset_width};
  return std::optional<KeyWindow>(window);
}

StorageResult<std::optional<TableRange>> ranged_partner_block(const RangedEdgeTable& table, const KeyWindow& window,
                                                              std::string_view keys, std::string_view offsets,
                                                              const IdBytes& key) {
  const EdgeSstReader& f = table.frame;
  // The loop below indexes by the window and not by what was read, so a short read must be refused
  // first.
  if (keys.size() != window.keys.size() || offsets.size() != window.offsets.size()) {
    return corrupted("ranged read of keys and offsets returned " + str(keys.size()) + " and " + str(offsets.size()) +
                     " bytes, expected " + str(window.keys.size()) + " and " + str(window.offsets.size()));
  }
  uint64_t n = window.hi - window.lo;
  std::optional<uint64_t> match;
  for (uint64_t k = 0; k < n; ++k) {
    int order = std::memcmp(keys.data() + k * 16, key.data(), 16);
    if (order == 0) {
      match = k;
      break;
    }
  }
  if (!match) return std::optional<TableRange>();
  VELKOR_ASSIGN_OR_RETURN(uint64_t start, read_width(offsets, *match * f.offset_width, f.offset_width));
  VELKOR_ASSIGN_OR_RETURN(uint64_t next, read_width(offsets, (*match + 1) * f.offset_width, f.offset_width));
  const SectionEntry* partners = find_edge_section(f, SectionKind::kPartners);
  // Even a block with no partner has a count and a tag, so an empty span is refused as well as a
  // falling one.
  if (next <= start || next > partners->length) {
    return corrupted("partner block of key ordinal " + str(window.lo + *match) + " spans [" + str(start) + ", " +
                     str(next) + ") outside the " + str(partners->length) + "-byte Partners section");
  }
  // Offsets count from the start of Partners: with the section at 10,000, [40, 90) becomes [10040,
  // 10090).
  return std::optional<TableRange>(TableRange{partners->offset + start, partners->offset + next});
}

StorageResult<std::vector<IdBytes>> decode_ranged_partners(std::string_view block) {
  if (block.empty()) return corrupted("empty partner block");
  VELKOR_ASSIGN_OR_RETURN(PartnerBlock decoded, decode_partner_block(block, 0));
  if (decoded.size != block.size()) {
    return corrupted("partner block: consumed " + str(decoded.size) + " bytes, expected " + str(block.size()) +
                     " per offsets sentinel");
  }
  if (decoded.partners.empty()) return corrupted("partner block holds no partner");
  for (size_t i = 1; i < decoded.partners.size(); ++i) {
    if (!(decoded.partners[i - 1] < decoded.partners[i])) {
      return corrupted("partner block not strictly ascending at entry " + str(i));
    }
  }
  return std::move(decoded.partners);
}

}  // namespace velkor::storage
