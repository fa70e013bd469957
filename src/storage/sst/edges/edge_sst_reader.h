// File: storage/sst/edges/edge_sst_reader.h
//
// The edge table reader: opens one edge table held whole in memory, checks
// its structure, and answers the partners of one key, a scan of every edge,
// and the values of one property stream. It never filters: tombstones and
// LSNs are returned for the caller's last-writer-wins merge.
//
// Validation: open checks header, trailer, footer checksum, fixed tail,
// section table and layout, offset width, fence shape, mandatory kinds and
// the lengths every later access relies on, verifies Offsets and Partners,
// and proves the partner counts sum to edge_count. Keys, Lsn, Tombstones and
// property streams are verified (XXH3-64) when first read. No length or count
// from the file is trusted before it is checked against the bytes.
//
// Checksums are verified once per opened reader, not on every access: a
// section that passed is remembered (one flag per section entry) and later
// accesses read it in place without hashing, so a lookup costs a fence search
// and a short key scan instead of hashing whole sections. This is safe because
// the table bytes a reader holds are immutable for its whole life. A section
// that fails is never remembered: every access to it fails with the same
// error, and other sections stay usable.
//
// Errors: corrupted with path "<edges>", or invariant, with exact messages
// listed in the .cc beside each check.
//
// Thread safety: a reader's fields are immutable after open (callers must not
// change them); any number of threads may use one at once. The verification
// flags are atomics: two threads touching a fresh section may both hash it,
// which is harmless. Copies of a reader share its flags, as they share its
// bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/property_stream_rows.h"
#include "storage/sst/id_bytes.h"
#include "storage/sst/shared_bytes.h"
#include "storage/storage_error.h"

namespace velkor::storage {

// One flag per section entry: set once the entry's checksum has matched.
class VerifiedSections {
 public:
  explicit VerifiedSections(size_t count) : flags_(count) {}
  bool verified(size_t entry) const { return flags_[entry].load(std::memory_order_acquire); }
  void mark_verified(size_t entry) { flags_[entry].store(true, std::memory_order_release); }

 private:
  std::vector<std::atomic<bool>> flags_;
};

struct EdgeSstReader {
  std::vector<SectionEntry> sections;  // in table order
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  IdBytes min_key{};
  IdBytes max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  uint8_t offsets_bits = 0;
  uint8_t offset_width = 0;
  // key_count + 1 entries: entry k is the ordinal of key k's first edge.
  std::vector<uint64_t> cumulative_degrees;
  std::optional<FenceIndex> fence;
  SharedBytes bytes;
  IdBytes edge_type_hash{};
  IdBytes src_label_hash{};
  IdBytes dst_label_hash{};
  uint32_t flags = 0;
  uint8_t format_major = 0;
  uint8_t reserved = 0;
  // Sized to `sections` during open; absent on a reader not made by open
  // (then every access hashes its section).
  std::shared_ptr<VerifiedSections> verified;
};

struct EdgeSstLookup {
  std::vector<IdBytes> partners;  // block order
  std::vector<uint64_t> lsns;
  std::vector<bool> tombstones;
  uint64_t first_edge = 0;  // ordinal of partners[0]
};

struct ScannedEdge {
  IdBytes key{};
  IdBytes partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
  friend bool operator==(const ScannedEdge&, const ScannedEdge&) = default;
};

struct PartnerBlock {
  std::vector<IdBytes> partners;
  size_t size = 0;  // bytes the block occupies
};

StorageResult<EdgeSstReader> open_edge_sst(SharedBytes bytes);

// The checks of open_edge_sst that need only the two ends of a table: the
// header, the footer (checksum, fixed tail, section table and layout) and
// the offset width, for a table of `file_size` bytes of which `header` holds
// the first 64 and `tail` the last tail.size(). The result has no bytes, no
// fence and no cumulative degrees. Invariant error when `tail` does not hold
// the whole footer (footer_len bytes): the caller reads more and asks again.
StorageResult<EdgeSstReader> open_edge_sst_frame(std::string_view header, std::string_view tail,
                                                 uint64_t file_size);
// Of a frame: the four sections every table has, and the section lengths
// that reads index by (the checks open_edge_sst makes, same messages).
StorageResult<void> check_mandatory_sections(const EdgeSstReader& r);
StorageResult<void> check_edge_section_lengths(const EdgeSstReader& r);
// The first section entry of `kind`, or null.
const SectionEntry* find_edge_section(const EdgeSstReader& r, SectionKind kind);

// The bytes of the first section of `kind`, checksum verified (at its first
// successful access through this reader or a copy of it); a view into
// reader.bytes, valid while the reader's bytes live.
StorageResult<std::string_view> edge_section_bytes(const EdgeSstReader& reader, SectionKind kind);

// The edges of one key; absent when the table holds no such key.
StorageResult<std::optional<EdgeSstLookup>> edge_sst_lookup(const EdgeSstReader& reader,
                                                        const IdBytes& key);

// Every edge in edge-ordinal order.
StorageResult<std::vector<ScannedEdge>> scan_edge_sst(const EdgeSstReader& reader);
// The same edges handed to `each` one by one, none held; on an error the
// edges handed so far stand, and the caller drops what it built of them.
StorageResult<void> scan_edge_sst_each(const EdgeSstReader& reader,
                                       const std::function<void(const ScannedEdge&)>& each);

// The values of the stream `name`, one per edge; absent when no section
// carries that name.
StorageResult<std::optional<std::vector<std::optional<std::string>>>> decode_property_stream(
    const EdgeSstReader& reader, std::string_view name);
// The same values read in place (property_stream_rows.h): the form that
// reads keep and cache.
StorageResult<std::optional<PropertyStreamRows>> decode_property_stream_rows(const EdgeSstReader& reader,
                                                                             std::string_view name);

// Decodes the partner block at `pos` of the Partners section `partners`.
StorageResult<PartnerBlock> decode_partner_block(std::string_view partners, size_t pos);
// The same into `out` (its room reused); returns the bytes the block takes.
StorageResult<size_t> decode_partner_block_into(std::string_view partners, size_t pos, std::vector<IdBytes>& out);

// The edges of the keys with ordinals [first, end), key by key: the key,
// its partners in block order (a view valid during the call) and the
// ordinal of its first edge (its index into the Lsn and Tombstones
// sections). Checked as scan_edge_sst_each checks; ranges of one table may
// be scanned on several threads at once.
StorageResult<void> scan_edge_sst_keys(const EdgeSstReader& reader, uint64_t first, uint64_t end,
                                       const std::function<void(const IdBytes& key, std::span<const IdBytes> partners,
                                                                uint64_t first_edge)>& each);

}  // namespace velkor::storage
