/*
 * Opens an edge table held in memory and answers key lookups, key-range walks, full scans and
 * property stream reads from it. Opening works inwards from the header and trailer through the
 * footer to the section table, the fence and the degree of each key. Reads fetch sections through
 * one checksum gate that remembers which have matched. An offset then locates a key's partner
 * block, and the running sum of degrees gives the ordinal of its first edge, which indexes the
 * LSNs and tombstones. The length checks made while opening are what allow later reads to index
 * keys and LSNs without further tests.
 */
#include "storage/sst/edges/edge_sst_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cassert>
#include <limits>
#include <optional>
#include <vector>

#include "core/profile.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/edges/varint.h"
#include "storage/sst/scan_threads.h"
#include "core/utf8.h"

namespace velkor::storage {
namespace {

constexpr const char* kEdgesPath = "<edges>";

core::Err<StorageError> corrupted(std::string detail) {
  return core::Err(StorageError::corrupted(kEdgesPath, std::move(detail)));
}
core::Err<StorageError> invariant(std::string text) { return core::Err(StorageError::invariant(std::move(text))); }

// Pads with zeros to at least `digits` places, so hex(6, 4) gives 0006. A u64 needs at most 16
// places, which fit the buffer with the closing null.
std::string hex(uint64_t v, int digits) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

std::string str(uint64_t v) { return std::to_string(v); }

// Returns the first match in table order and null when there is none. The pointer aims into
// r.sections, which checked_section relies on to work out the entry's index, so an entry must not
// be copied before it is passed there.
const SectionEntry* first_section(const EdgeSstReader& r, SectionKind kind) {
  for (const SectionEntry& e : r.sections) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// The body-window and checksum test of a section access; the checksum only
// until it has once matched for this reader.
StorageResult<std::string_view> checked_section(const EdgeSstReader& r, const SectionEntry& e) {
  std::string_view file(*r.bytes);
  uint64_t window_end = file.size() - kTrailerSize;
  uint64_t end = e.offset + e.length;  // open proved this does not overflow
  if (e.offset < kEdgeSstHeaderSize || end > window_end) {
    return corrupted("section '" + e.name + "' [" + str(e.offset) + ", " + str(end) +
                     ") outside body window [" + str(kEdgeSstHeaderSize) + ", " +
                     str(window_end) + ")");
  }
  std::string_view bytes = file.substr(e.offset, e.length);
  // `e` points into r.sections, which the flags are sized to.
  size_t entry = static_cast<size_t>(&e - r.sections.data());
  assert(entry < r.sections.size());
  if (r.verified && r.verified->verified(entry)) return bytes;
  if (xxh3_64(bytes) != e.checksum) {
    return corrupted("section '" + e.name + "' (kind 0x" +
                     hex(static_cast<uint16_t>(e.kind), 4) + ") xxhash mismatch");
  }
  if (r.verified) r.verified->mark_verified(entry);
  return bytes;
}

StorageResult<uint64_t> read_offset(std::string_view offsets, uint64_t k, unsigned width) {
  uint64_t cursor = k * width;
  // The product may wrap for a huge k, so k is first held against the number of entries. In 12
  // bytes of 3-byte offsets k=3 reads [9, 12), while k=4 passes the first test and fails the
  // second, since 15 > 12.
  if (k > offsets.size() / width || cursor + width > offsets.size()) {
    return invariant("offset read out of bounds: cursor=" + str(cursor) + " need=" + str(width) +
                     " len=" + str(offsets.size()));
  }
  return load_uint_le(byte_ptr(offsets) + cursor, width);
}

// Bits run from the lowest of each byte: edge 10 is bit 2 of byte 1. The caller keeps e below
// edge_count, which the length check covers.
bool tombstone_bit(std::string_view bitmap, uint64_t e) {
  return (static_cast<uint8_t>(bitmap[e / 8]) >> (e % 8)) & 1;
}

// Maps absolute file offsets into the bytes a reader holds of a table: the
// 64-byte header and a tail window (the whole file when read whole).
struct FrameBytes {
  std::string_view header;  // bytes [0, 64), or fewer when the file is shorter
  std::string_view tail;    // the last tail.size() bytes of the file
  uint64_t file_size = 0;

  uint64_t tail_base() const { return file_size - tail.size(); }
  // The offset is not tested here: it must not lie before tail_base(). With a 1,000-byte file and
  // a 200-byte tail, at(850) points 50 bytes into the tail.
  const uint8_t* at(uint64_t offset) const { return byte_ptr(tail) + (offset - tail_base()); }
};

// Steps 1 to 9: header, trailer and footer checksum. Returns the footer start.
StorageResult<uint64_t> check_envelope(EdgeSstReader& r, const FrameBytes& f) {
  uint64_t len = f.file_size;
  if (len < kEdgeSstHeaderSize || f.header.size() < kEdgeSstHeaderSize) {
    return corrupted("edge SST header truncated (" + str(len) + " bytes)");
  }
  const uint8_t* p = byte_ptr(f.header);
  if (f.header.substr(0, 8) != kEdgeSstMagic) return corrupted("edge SST header magic mismatch");
  r.format_major = p[8];
  if (r.format_major != kEdgeSstFormatMajor) {
    return corrupted("unsupported edge SST format_major=" + str(r.format_major));
  }
  r.reserved = p[9];
  uint16_t header_size = load_u16(p + 10);
  if (header_size != kEdgeSstHeaderSize) {
    return corrupted("edge SST header_size=" + str(header_size) + " != " + str(kEdgeSstHeaderSize));
  }
  r.flags = load_u32(p + 12);
  // The known flags fill the four lowest bits, so a plain comparison finds unknown ones: 0xF
  // passes and 0x10 is refused.
  if (r.flags > edge_flags::kAll) {
    return corrupted("edge SST sets unknown reserved flag bits in 0x" + hex(r.flags, 8));
  }
  std::copy(p + 16, p + 32, r.edge_type_hash.begin());
  std::copy(p + 32, p + 48, r.src_label_hash.begin());
  std::copy(p + 48, p + 64, r.dst_label_hash.begin());
  if (f.tail.size() < kTrailerSize || f.tail.size() > len) {
    return invariant("edge SST tail window of " + str(f.tail.size()) + " bytes does not fit a " + str(len) +
                     "-byte file");
  }
  if (f.tail.substr(f.tail.size() - 8) != kEdgeSstTrailerMagic) {
    return corrupted("edge SST footer magic mismatch");
  }
  uint64_t footer_len = load_u32(f.at(len - 12));
  if (footer_len > len) {
    return corrupted("footer_len " + str(footer_len) + " exceeds file size " + str(len));
  }
  // The footer must at least hold the trailer it is measured with.
  if (footer_len < kTrailerSize) {
    return corrupted("footer_len " + str(footer_len) + " is smaller than the " +
                     str(kTrailerSize) + "-byte trailer");
  }
  if (footer_len > f.tail.size()) {
    return invariant("edge SST footer of " + str(footer_len) + " bytes lies outside the " + str(f.tail.size()) +
                     "-byte tail window");
  }
  uint64_t footer_start = len - footer_len;
  uint64_t checksum_end = len - kTrailerSize;
  // The hash covers the section table and fixed tail but not the trailer that stores it. The tests
  // above must come first: with footer_len=10 the start would lie after checksum_end and the
  // length would wrap.
  if (xxh3_64(f.at(footer_start), checksum_end - footer_start) != load_u64(f.at(checksum_end))) {
    return corrupted("edge SST footer xxhash mismatch");
  }
  // A footer needs 85 + 20 = 105 bytes at least, and exactly 105 leaves an empty section table.
  if (checksum_end < footer_start + kFixedTailSize) {
    return corrupted("footer body too small to contain the fixed tail");
  }
  return footer_start;
}

// Step 10: the fixed tail. Returns section_count.
uint32_t read_fixed_tail(EdgeSstReader& r, const FrameBytes& f, uint64_t tail_start) {
  // check_envelope proved that the 85 bytes are there. Positions are running sums of the field
  // widths: 4 + 8 + 8 puts offsets_bits at 20, and the last u64 at 77 ends at 85.
  const uint8_t* t = f.at(tail_start);
  uint32_t section_count = load_u32(t);
  r.key_count = load_u64(t + 4);
  r.edge_count = load_u64(t + 12);
  r.offsets_bits = t[20];
  std::copy(t + 21, t + 37, r.min_key.begin());
  std::copy(t + 37, t + 53, r.max_key.begin());
  r.min_lsn = load_u64(t + 53);
  r.max_lsn = load_u64(t + 61);
  r.schema_version_min = load_u64(t + 69);
  r.schema_version_max = load_u64(t + 77);
  return section_count;
}

// Step 11: the section table between the footer start and the tail.
StorageResult<void> read_section_table(EdgeSstReader& r, const FrameBytes& f, uint64_t footer_start,
                                       uint64_t tail_start, uint32_t section_count) {
  uint64_t c = footer_start;
  // Never reserve from the stored count: an entry takes at least 29 bytes.
  r.sections.reserve(std::min<uint64_t>(section_count,
                                        (tail_start - footer_start) / kSectionEntryFixedSize));
  for (uint32_t i = 0; i < section_count; ++i) {
    if (c >= tail_start) return corrupted("section table ended before declared count");
    // Entries lie inside the footer, so the fixed part stays within the file.
    if (c + kSectionEntryFixedSize > f.file_size ||
        c + kSectionEntryFixedSize + f.at(c)[28] > f.file_size) {
      return corrupted("section entry name truncated");
    }
    const uint8_t* p = f.at(c);
    SectionEntry e;
    // A value outside the enum is kept as it is, so a table with a section kind unknown here still
    // opens.
    e.kind = static_cast<SectionKind>(load_u16(p));
    e.offset = load_u64(p + 2);
    e.length = load_u64(p + 10);
    e.codec = p[18];
    e.checksum = load_u64(p + 20);
    std::string_view name(reinterpret_cast<const char*>(p + kSectionEntryFixedSize), p[28]);
    if (auto bad = core::utf8_error_index(name)) {
      return corrupted("section entry name not utf-8: invalid utf-8 sequence starting at index " +
                       str(*bad));
    }
    e.name.assign(name);
    c += kSectionEntryFixedSize + name.size();
    r.sections.push_back(std::move(e));
  }
  // A name may run on into the fixed tail and still pass the file-size test above; the cursor then
  // lies beyond tail_start and is caught here, or at the next entry if one is declared.
  if (c != tail_start) {
    return corrupted("section table ended at " + str(c) + ", expected " + str(tail_start));
  }
  return {};
}

// Step 12: sections lie in the body, sorted and without overlap.
StorageResult<void> check_section_layout(const EdgeSstReader& r, uint64_t footer_start) {
  // Entry i is compared with entry i - 1 alone, which is enough once offsets ascend and ends do
  // not overlap. After a section [64, 164) the next may start at 164 but not at 150. An empty
  // section may share its offset with the one after it.
  for (size_t i = 0; i < r.sections.size(); ++i) {
    const SectionEntry& e = r.sections[i];
    if (i > 0 && e.offset < r.sections[i - 1].offset) {
      return corrupted("section table not sorted by offset: entry " + str(i) + " at " +
                       str(e.offset) + " precedes entry " + str(i - 1) + " at " +
                       str(r.sections[i - 1].offset));
    }
    // This must precede the sum below; the end of the previous entry needs no such test, as its
    // own turn proved it.
    if (e.length > std::numeric_limits<uint64_t>::max() - e.offset) {
      return corrupted("section '" + e.name + "' offset+length overflow");
    }
    uint64_t end = e.offset + e.length;
    if (e.offset < kEdgeSstHeaderSize || end > footer_start) {
      return corrupted("section '" + e.name + "' [" + str(e.offset) + ", " + str(end) +
                       ") outside of file body [" + str(kEdgeSstHeaderSize) + ", " +
                       str(footer_start) + ")");
    }
    if (i > 0) {
      uint64_t prev_end = r.sections[i - 1].offset + r.sections[i - 1].length;
      if (e.offset < prev_end) {
        return corrupted("section '" + e.name + "' overlaps a prior section: starts at " +
                         str(e.offset) + " but body before it ends at " + str(prev_end));
      }
    }
  }
  return {};
}

// The lengths that lookups and scans index by: checked once here so that no
// later read leaves its section.
StorageResult<void> check_section_lengths(const EdgeSstReader& r) {
  auto need = [&](SectionKind kind, uint64_t count, uint64_t unit, const char* what)
      -> StorageResult<void> {
    const SectionEntry* e = first_section(r, kind);
    if (e == nullptr) return {};
    // Dividing the length avoids an overflow of count x unit for a huge stored count. 33 bytes of
    // keys hold 33 / 16 = 2, so key_count=3 is refused. An absent section passes;
    // check_mandatory_sections deals with those that must exist.
    if (count > e->length / unit) {
      return corrupted("edge SST " + std::string(what) + " section holds " + str(e->length) +
                       " bytes, too few for " + str(count) + " entries");
    }
    return {};
  };
  VELKOR_TRY(need(SectionKind::kKeys, r.key_count, 16, "keys"));
  // key_count + 1 offsets; key_count itself is at most the file size here.
  VELKOR_TRY(need(SectionKind::kOffsets, r.key_count + 1, r.offset_width, "offsets"));
  VELKOR_TRY(need(SectionKind::kLsn, r.edge_count, 8, "lsn"));
  // Rounds up to whole bytes without adding 7 first, which could wrap: 17 edges need 2 + 1 = 3
  // bytes.
  VELKOR_TRY(need(SectionKind::kTombstones, r.edge_count / 8 + (r.edge_count % 8 != 0), 1,
                  "tombstones"));
  return {};
}

// Keys from which a table's degrees are read on several threads.
constexpr uint64_t kKeysForParallelDegrees = uint64_t{1} << 17;

// Step 16: cumulative degrees from the leading count of every block.
StorageResult<void> build_cumulative_degrees(EdgeSstReader& r) {
  // Entry k is the ordinal of key k's first edge and entry k + 1 the end of its edges. Degrees 2,
  // 1 and 3 give 0, 2, 3, 6, so key 1 owns edge 2 alone.
  r.cumulative_degrees.assign(1, 0);
  if (r.key_count == 0) {
    if (r.edge_count != 0) {
      return corrupted("edge SST claims key_count=0 but edge_count=" + str(r.edge_count));
    }
    return {};
  }
  VELKOR_TRY(check_section_lengths(r));
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets, edge_section_bytes(r, SectionKind::kOffsets));
  VELKOR_ASSIGN_OR_RETURN(std::string_view partners,
                          edge_section_bytes(r, SectionKind::kPartners));
  // Each key's count first (the reads jump about the Partners section, so
  // a large table's keys are read in ranges on several threads), then the
  // sums in key order up to the first key whose count could not be read:
  // the first error in key order is reported, as reading key by key finds
  // it.
  r.cumulative_degrees.resize(r.key_count + 1);  // bounded by the Offsets length check
  // `k` is the caller's variable, so after a failure it still names the key that could not be
  // read. The raw count goes to slot k + 1, where the later pass turns it into a sum; ranges do
  // not share slots, so tasks need no lock.
  auto count_range = [&](uint64_t first, uint64_t end, uint64_t& k) -> StorageResult<void> {
    for (k = first; k < end; ++k) {
      VELKOR_ASSIGN_OR_RETURN(uint64_t position, read_offset(offsets, k, r.offset_width));
      if (position >= partners.size()) {
        return invariant("varint truncated: read past end of buffer");
      }
      VELKOR_ASSIGN_OR_RETURN(VarintRead count, read_varint(partners, position));
      r.cumulative_degrees[k + 1] = count.value;
    }
    return {};
  };
  // Below 131,072 keys one range is used. From there a range covers roughly 32,768 keys or more:
  // 131,072 keys give 4 ranges, and from 1,048,576 keys the number stays at 32.
  const size_t ranges = r.key_count < kKeysForParallelDegrees
                            ? 1
                            : static_cast<size_t>(std::min<uint64_t>(r.key_count / (kKeysForParallelDegrees / 4), 32));
  std::vector<std::optional<StorageError>> failed(ranges);
  std::vector<uint64_t> failed_at(ranges, 0);
  // Neighbouring tasks compute their shared bound by the same formula, so no key is missed or read
  // twice: 200,000 keys make 6 ranges, the first being [0, 33333) and the second [33333, 66666).
  run_scan_tasks(ranges, [] { return 0; }, [&](int, size_t range) {
    auto counted = count_range(r.key_count * range / ranges, r.key_count * (range + 1) / ranges, failed_at[range]);
    if (!counted.ok()) failed[range] = std::move(counted).error();
  });
  std::optional<StorageError> first_failure;
  uint64_t readable = r.key_count;
  // Ranges are in key order and each stops at its first failure, so the lowest failed range holds
  // the first key that could not be read.
  for (size_t range = 0; range < ranges; ++range) {
    if (failed[range]) {
      first_failure = std::move(failed[range]);
      readable = failed_at[range];
      break;
    }
  }
  // Turns the counts into running sums in place. An overflow among the keys before the failed one
  // is reported ahead of that failure.
  uint64_t sum = 0;
  for (uint64_t k = 0; k < readable; ++k) {
    const uint64_t count = r.cumulative_degrees[k + 1];
    if (count > std::numeric_limits<uint64_t>::max() - sum) {
      return invariant("cumulative edge count overflows u64 while opening SST");
    }
    sum += count;
    r.cumulative_degrees[k + 1] = sum;
  }
  if (first_failure) return core::Err(std::move(*first_failure));
  if (sum != r.edge_count) {
    return corrupted("edge SST cumulative degrees (" + str(sum) +
                     ") disagree with footer.edge_count (" + str(r.edge_count) + ")");
  }
  return {};
}

}  // namespace

StorageResult<EdgeSstReader> open_edge_sst_frame(std::string_view header, std::string_view tail,
                                                 uint64_t file_size) {
  EdgeSstReader r;
  FrameBytes f{header, tail, file_size};
  VELKOR_ASSIGN_OR_RETURN(uint64_t footer_start, check_envelope(r, f));
  uint64_t tail_start = file_size - kTrailerSize - kFixedTailSize;
  uint32_t section_count = read_fixed_tail(r, f, tail_start);
  VELKOR_TRY(read_section_table(r, f, footer_start, tail_start, section_count));
  VELKOR_TRY(check_section_layout(r, footer_start));
  // The flags are addressed by section index, so they are made once the table is complete; adding
  // or moving entries afterwards would misplace them.
  r.verified = std::make_shared<VerifiedSections>(r.sections.size());

  if (r.offsets_bits != 24 && r.offsets_bits != 32 && r.offsets_bits != 40 &&
      r.offsets_bits != 48) {
    return invariant("unsupported offsets_bits=" + str(r.offsets_bits) +
                     "; expected one of 24/32/40/48");
  }
  // Gives 3, 4, 5 or 6 bytes. The length checks divide by this width, so they must run after the
  // frame is opened.
  r.offset_width = r.offsets_bits / 8;
  return r;
}

StorageResult<void> check_mandatory_sections(const EdgeSstReader& r) {
  for (SectionKind kind : {SectionKind::kKeys, SectionKind::kOffsets, SectionKind::kPartners,
                           SectionKind::kLsn}) {
    if (first_section(r, kind) == nullptr) {
      return corrupted("edge SST missing mandatory section kind 0x" +
                       hex(static_cast<uint16_t>(kind), 4));
    }
  }
  return {};
}

StorageResult<void> check_edge_section_lengths(const EdgeSstReader& r) { return check_section_lengths(r); }

const SectionEntry* find_edge_section(const EdgeSstReader& r, SectionKind kind) { return first_section(r, kind); }

StorageResult<EdgeSstReader> open_edge_sst(SharedBytes bytes) {
  std::string_view file(*bytes);
  // With the whole file as tail its base is 0, so file offsets index it directly. A file shorter
  // than 64 bytes gives a shorter header, which the frame refuses.
  VELKOR_ASSIGN_OR_RETURN(EdgeSstReader r,
                          open_edge_sst_frame(file.substr(0, kEdgeSstHeaderSize), file, file.size()));
  // checked_section reads through r.bytes, so this comes before the fence and degree checks.
  r.bytes = std::move(bytes);

  if (const SectionEntry* fence = first_section(r, SectionKind::kFenceIndex)) {
    // The layout check above keeps the section inside the file body.
    std::string_view fence_bytes = std::string_view(*r.bytes).substr(fence->offset, fence->length);
    VELKOR_ASSIGN_OR_RETURN(FenceIndex parsed, parse_fence_index(fence_bytes, r.key_count));
    // Lookups steer by the fence, so its bytes are verified like a section.
    VELKOR_TRY(checked_section(r, *fence));
    r.fence = std::move(parsed);
  }

  VELKOR_TRY(check_mandatory_sections(r));
  // For a table with keys this hashes Offsets and Partners while opening; Keys and Lsn wait for
  // their first use.
  VELKOR_TRY(build_cumulative_degrees(r));
  return r;
}

// Takes the first section of the kind whatever its name, so property streams, which share one
// kind, are found by name in their decode functions instead.
StorageResult<std::string_view> edge_section_bytes(const EdgeSstReader& reader, SectionKind kind) {
  const SectionEntry* e = first_section(reader, kind);
  if (e == nullptr) {
    return corrupted("edge SST missing section kind=0x" + hex(static_cast<uint16_t>(kind), 4) +
                     " name=''");
  }
  return checked_section(reader, *e);
}

// Reads a count, a tag byte and a body laid out by the tag, and returns the bytes consumed from
// pos. A dense block of 3 partners with a one-byte count takes 1 + 1 + 48 = 50. `out` is emptied
// first, so a caller can pass the same vector again, and after a failure it may hold part of a
// block.
StorageResult<size_t> decode_partner_block_into(std::string_view partners, size_t pos,
                                                std::vector<IdBytes>& out) {
  out.clear();
  VELKOR_ASSIGN_OR_RETURN(VarintRead count, read_varint(partners, pos));
  size_t len = partners.size();
  if (pos + count.length >= len) return invariant("partner block truncated: missing tag");
  uint8_t tag = static_cast<uint8_t>(partners[pos + count.length]);
  size_t body = pos + count.length + 1;
  if (tag == kDenseBlockTag) {
    size_t have = len - body;
    if (count.value > have / 16) {
      // Reported with the saturated need when count x 16 overflows.
      uint64_t need = count.value > std::numeric_limits<uint64_t>::max() / 16
                          ? std::numeric_limits<uint64_t>::max()
                          : count.value * 16;
      return invariant("dense block truncated: need " + str(need) + " bytes, have " + str(have));
    }
    out.resize(count.value);
    if (count.value != 0) std::memcpy(out.data(), partners.data() + body, count.value * 16);
    return count.length + 1 + count.value * 16;
  }
  if (tag == kSplitBlockTag) {
    // Each split entry takes at least 9 bytes: reserve no more than fit.
    out.reserve(std::min<uint64_t>(count.value, (len - body) / 9));
    size_t cursor = body;
    // Each delta is added to the running first half of the id, so deltas 5, 0 and 2 give 5, 5 and
    // 7. That half is stored lowest byte first while ids compare byte by byte, so 256 (00 01 ...)
    // sorts before 1 (01 00 ...); stepping from 256 to 1 takes a delta that wraps.
    uint64_t top = 0;
    for (uint64_t j = 0; j < count.value; ++j) {
      VELKOR_ASSIGN_OR_RETURN(VarintRead delta, read_varint(partners, cursor));
      cursor += delta.length;
      if (len - cursor < 8) {
        return invariant(j == 0 ? std::string("split block truncated: bot64[0]")
                                : "split block truncated: bot64[" + str(j) + "]");
      }
      top += delta.value;  // wraps modulo 2^64 by design
      IdBytes id;
      for (int b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(top >> (8 * b));
      std::memcpy(id.data() + 8, partners.data() + cursor, 8);
      cursor += 8;
      out.push_back(id);
    }
    return cursor - pos;
  }
  return corrupted("unknown partner block tag 0x" + hex(tag, 2));
}

StorageResult<PartnerBlock> decode_partner_block(std::string_view partners, size_t pos) {
  PartnerBlock block;
  VELKOR_ASSIGN_OR_RETURN(block.size, decode_partner_block_into(partners, pos, block.partners));
  return block;
}

StorageResult<std::optional<EdgeSstLookup>> edge_sst_lookup(const EdgeSstReader& reader,
                                                        const IdBytes& key) {
  using Out = std::optional<EdgeSstLookup>;
  if (reader.key_count == 0 || key < reader.min_key || key > reader.max_key) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::string_view keys, edge_section_bytes(reader, SectionKind::kKeys));
  OrdinalRange range = reader.fence ? fence_search_range(*reader.fence, key, reader.key_count)
                                    : OrdinalRange{0, reader.key_count};
  std::optional<uint64_t> match;
  for (uint64_t k = range.lo; k < range.hi; ++k) {
    if (std::memcmp(keys.data() + k * 16, key.data(), 16) == 0) {
      match = k;
      break;
    }
  }
  if (!match) return Out();
  uint64_t m = *match;
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets,
                          edge_section_bytes(reader, SectionKind::kOffsets));
  VELKOR_ASSIGN_OR_RETURN(uint64_t start, read_offset(offsets, m, reader.offset_width));
  VELKOR_ASSIGN_OR_RETURN(uint64_t next, read_offset(offsets, m + 1, reader.offset_width));
  VELKOR_ASSIGN_OR_RETURN(std::string_view partners,
                          edge_section_bytes(reader, SectionKind::kPartners));
  if (start >= partners.size()) return invariant("varint truncated: read past end of buffer");
  VELKOR_ASSIGN_OR_RETURN(PartnerBlock block, decode_partner_block(partners, start));
  // The block says how long it is and the offsets say how long it should be; the two must agree,
  // and `next < start` is tested first so that the difference cannot wrap.
  if (next < start || block.size != next - start) {
    return corrupted("partner block at offset " + str(start) + ": consumed " + str(block.size) +
                     " bytes, expected " + str(next - start) + " per offsets sentinel");
  }
  EdgeSstLookup out;
  out.first_edge = reader.cumulative_degrees[m];
  uint64_t n = block.partners.size();
  VELKOR_ASSIGN_OR_RETURN(std::string_view lsn, edge_section_bytes(reader, SectionKind::kLsn));
  out.lsns.reserve(n);
  // The degree summed at open and this block's size come from the same leading count, so
  // first_edge + j stays below edge_count and inside the Lsn section.
  for (uint64_t j = 0; j < n; ++j) {
    out.lsns.push_back(load_u64(byte_ptr(lsn) + (out.first_edge + j) * 8));
  }
  out.tombstones.assign(n, false);
  if (first_section(reader, SectionKind::kTombstones) != nullptr) {
    VELKOR_ASSIGN_OR_RETURN(std::string_view bits,
                            edge_section_bytes(reader, SectionKind::kTombstones));
    for (uint64_t j = 0; j < n; ++j) out.tombstones[j] = tombstone_bit(bits, out.first_edge + j);
  }
  out.partners = std::move(block.partners);
  return Out(std::move(out));
}

StorageResult<std::vector<ScannedEdge>> scan_edge_sst(const EdgeSstReader& reader) {
  std::vector<ScannedEdge> out;
  out.reserve(reader.edge_count);  // bounded by the Lsn length checked at open
  VELKOR_TRY(scan_edge_sst_each(reader, [&out](const ScannedEdge& edge) { out.push_back(edge); }));
  return out;
}

StorageResult<void> scan_edge_sst_each(const EdgeSstReader& reader,
                                       const std::function<void(const ScannedEdge&)>& each) {
  // The sections are all fetched before the first edge is handed out, so a checksum mismatch shows
  // up front. A bad block can still end the scan after some edges, so a caller must not take them
  // for the whole table.
  VELKOR_ASSIGN_OR_RETURN(std::string_view keys, edge_section_bytes(reader, SectionKind::kKeys));
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets,
                          edge_section_bytes(reader, SectionKind::kOffsets));
  VELKOR_ASSIGN_OR_RETURN(std::string_view partners,
                          edge_section_bytes(reader, SectionKind::kPartners));
  VELKOR_ASSIGN_OR_RETURN(std::string_view lsn, edge_section_bytes(reader, SectionKind::kLsn));
  std::string_view bits;
  bool has_tombstones = first_section(reader, SectionKind::kTombstones) != nullptr;
  if (has_tombstones) {
    VELKOR_ASSIGN_OR_RETURN(bits, edge_section_bytes(reader, SectionKind::kTombstones));
  }
  uint64_t e = 0;  // edges handed so far
  // One object is refilled for each edge, so a callback that keeps it must copy it.
  ScannedEdge edge;
  for (uint64_t k = 0; k < reader.key_count; ++k) {
    VELKOR_ASSIGN_OR_RETURN(uint64_t start, read_offset(offsets, k, reader.offset_width));
    VELKOR_ASSIGN_OR_RETURN(uint64_t next, read_offset(offsets, k + 1, reader.offset_width));
    if (start >= partners.size()) return invariant("varint truncated: read past end of buffer");
    VELKOR_ASSIGN_OR_RETURN(PartnerBlock block, decode_partner_block(partners, start));
    if (next < start || block.size != next - start) {
      return corrupted("partner block at offset " + str(start) + ": consumed " +
                       str(block.size) + " bytes, expected " + str(next - start) +
                       " per offsets sentinel");
    }
    std::memcpy(edge.key.data(), keys.data() + k * 16, 16);
    for (const IdBytes& partner : block.partners) {
      if (e >= reader.edge_count) {
        return corrupted("edge SST blocks hold more than edge_count=" + str(reader.edge_count) +
                         " edges");
      }
      edge.partner = partner;
      edge.lsn = load_u64(byte_ptr(lsn) + e * 8);
      edge.tombstone = has_tombstones && tombstone_bit(bits, e);
      each(edge);
      ++e;
    }
  }
  return {};
}

StorageResult<std::optional<std::vector<std::optional<std::string>>>> decode_property_stream(
    const EdgeSstReader& reader, std::string_view name) {
  using Out = std::optional<std::vector<std::optional<std::string>>>;
  // An empty outer optional means that the table has no stream of this name; the first one that
  // matches is decoded, and a failure is returned as an error.
  for (const SectionEntry& e : reader.sections) {
    if (e.kind != SectionKind::kPropertyStream || e.name != name) continue;
    VELKOR_ASSIGN_OR_RETURN(std::string_view bytes, checked_section(reader, e));
    VELKOR_ASSIGN_OR_RETURN(auto values,
                            decode_property_stream_bytes(name, e.codec, bytes, reader.edge_count));
    return Out(std::move(values));
  }
  return Out();
}

StorageResult<std::optional<PropertyStreamRows>> decode_property_stream_rows(const EdgeSstReader& reader,
                                                                             std::string_view name) {
  using Out = std::optional<PropertyStreamRows>;
  for (const SectionEntry& e : reader.sections) {
    if (e.kind != SectionKind::kPropertyStream || e.name != name) continue;
    VELKOR_ASSIGN_OR_RETURN(std::string_view bytes, checked_section(reader, e));
    // Counted whatever the profiling switch says: tests count the streams
    // a read decodes.
    core::profile::record("decode_property_stream_rows", 0);
    VELKOR_ASSIGN_OR_RETURN(PropertyStreamRows rows,
                            decode_property_stream_rows(name, e.codec, bytes, reader.edge_count));
    return Out(std::move(rows));
  }
  return Out();
}

// The first edge ordinal handed out comes from the sums made at open, so a walk can start at any
// key without reading those before it, and separate walks can cover parts of one table.
StorageResult<void> scan_edge_sst_keys(const EdgeSstReader& reader, uint64_t first, uint64_t end,
                                       const std::function<void(const IdBytes& key, std::span<const IdBytes> partners,
                                                                uint64_t first_edge)>& each) {
  // An end past the last key is cut back: with 10 keys, first=8 and end=100 visit 8 and 9. An
  // empty range returns before a section is fetched or hashed.
  end = std::min(end, reader.key_count);
  if (first >= end) return {};
  VELKOR_ASSIGN_OR_RETURN(std::string_view keys, edge_section_bytes(reader, SectionKind::kKeys));
  VELKOR_ASSIGN_OR_RETURN(std::string_view offsets, edge_section_bytes(reader, SectionKind::kOffsets));
  VELKOR_ASSIGN_OR_RETURN(std::string_view partners, edge_section_bytes(reader, SectionKind::kPartners));
  // The callback's span looks into this vector, which the next key overwrites, so it is valid just
  // during the call.
  std::vector<IdBytes> block;
  IdBytes key;
  for (uint64_t k = first; k < end; ++k) {
    VELKOR_ASSIGN_OR_RETURN(uint64_t start, read_offset(offsets, k, reader.offset_width));
    VELKOR_ASSIGN_OR_RETURN(uint64_t next, read_offset(offsets, k + 1, reader.offset_width));
    if (start >= partners.size()) return invariant("varint truncated: read past end of buffer");
    VELKOR_ASSIGN_OR_RETURN(size_t size, decode_partner_block_into(partners, start, block));
    if (next < start || size != next - start) {
      return corrupted("partner block at offset " + str(start) + ": consumed " + str(size) + " bytes, expected " +
                       str(next - start) + " per offsets sentinel");
    }
    // Open proved that the degrees sum to edge_count; a block must match its key's.
    const uint64_t first_edge = reader.cumulative_degrees[k];
    if (block.size() != reader.cumulative_degrees[k + 1] - first_edge) {
      return corrupted("partner block of key " + str(k) + " holds " + str(block.size()) + " edges, expected " +
                       str(reader.cumulative_degrees[k + 1] - first_edge));
    }
    std::memcpy(key.data(), keys.data() + k * 16, 16);
    each(key, block, first_edge);
  }
  return {};
}

}  // namespace velkor::storage
