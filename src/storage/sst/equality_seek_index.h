// File: storage/sst/equality_seek_index.h
//
// The seek directory of an indexed property of one node table: for each
// label of the table's live rows and each Bool, I64, F64 or Str value they
// hold for the property, the ascending ids of the nodes of that label that
// hold it, in sorted blocks behind a directory of first keys, so that
// finding one value reads the directory and one block instead of the whole
// equality index, and what it finds needs no label check.
//
// It is derived data: written beside its table at flush for every indexed
// or unique property (also when no row holds a value of those kinds, so that its
// presence tells that the table was indexed), named after the table
// (<uuid>-nodes-.eqdir_<property>.bin), never listed in the manifest and
// never the only copy of anything. Every block and the directory carry a
// checksum; a reader that finds the object missing or any part failing its
// check ignores it and reads the equality index or the table instead.
//
// It names what it was made for: a digest of its table (the path the
// table's descriptor records, which holds the table's uuid, its row count,
// byte size and LSN range) and of the property (SeekBinding). A directory
// that another table's or another property's took the place of passes
// every check of its own, so a reader opening one for a table and a
// property refuses it unless the digest is theirs, as it refuses a damaged
// one.
//
// Keys: the label's id in the namespace's label dictionary (u32
// big-endian), one kind byte, then the value: Bool one byte (0 or 1); I64 eight
// bytes big-endian with the sign bit flipped; F64 eight bytes big-endian of
// the order-preserving bits (-0.0 is stored as 0.0; NaN, equal to nothing,
// is not stored); Str its UTF-8 bytes. Kinds never share a key, so 1 and 1.0
// are different keys. Keys sort by unsigned byte comparison.
//
// Layout (integers little-endian):
//   blocks      entries in ascending key order, each: key length u32, key
//               bytes, id count u32 (at least 1), ids (16 bytes each,
//               ascending); a block ends after the entry that brings it to
//               kSeekBlockTarget bytes or more.
//   directory   block count u32, then per block 32 bytes: offset u64,
//               length u32, entry count u32, first-key offset u32 and length
//               u32 (into the key heap), XXH3-64 of the block u64; then the
//               key heap (the blocks' first keys, in order).
//   trailer     kSeekTrailerBytes (48): directory offset u64, directory
//               length u64, XXH3-64 of the directory u64, binding digest
//               u64 (seek_binding_digest), XXH3-64 of the trailer's first
//               32 bytes u64, version u32 (2), magic "VEQD".
// Blocks lie back to back from offset 0 up to the directory, which ends
// where the trailer starts.
//
// Objects written before the binding end in a 32-byte trailer of version
// 1: directory offset, length and XXH3-64 (u64 each), version u32 (1),
// magic. They bind to nothing and are read as before.
//
// Thread safety: plain functions over plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

inline constexpr size_t kSeekBlockTarget = 8 * 1024;
// The trailer written now; the unbound one of older objects; a reader
// that holds the object's last kSeekTrailerBytes can parse either.
inline constexpr size_t kSeekTrailerBytes = 48;
inline constexpr size_t kSeekUnboundTrailerBytes = 32;
static_assert(kSeekUnboundTrailerBytes <= kSeekTrailerBytes);

// What a directory is made for: its table, as the table's descriptor
// records it, and the property. Views: valid while the texts they name live.
struct SeekBinding {
  std::string_view table_path;  // relative to the namespace root
  uint64_t table_rows = 0;
  uint64_t table_bytes = 0;
  uint64_t table_min_lsn = 0;
  uint64_t table_max_lsn = 0;
  std::string_view property;
};

// The binding of `property`'s directory beside the table `table` describes.
SeekBinding seek_binding_of(const SstDescriptor& table, std::string_view property);

// XXH3-64 of the binding's fields as one record: path length u32, path,
// rows, bytes, min LSN, max LSN (u64 each), property length u32, property.
uint64_t seek_binding_digest(const SeekBinding& binding);

// The object's file name for a node table's file name (<uuid>-nodes.parquet)
// and a property; none for any other table name.
std::optional<std::string> seek_index_file_name(std::string_view table_file_name, std::string_view property);

// The key of a label's value; none for the kinds not indexed and for NaN.
std::optional<std::string> seek_key(uint32_t label, const core::PropertyValue& value);
// The same key appended to `out`; false (and `out` as it was) for none.
bool append_seek_key(uint32_t label, const core::PropertyValue& value, std::string& out);

// The text of a key that append_seek_key made of `label`'s text value;
// none for a key of another label or of another kind of value.
std::optional<std::string_view> seek_key_text(std::string_view key, uint32_t label);

// Key -> ascending node ids, keys ascending (std::string's order is the
// unsigned byte order).
using SeekEntries = std::map<std::string, std::vector<core::NodeId>>;

// The object of `entries`, bound to `binding`.
std::string encode_seek_index(const SeekEntries& entries, const SeekBinding& binding);

// One entry as views into the caller's lists (valid while those live).
struct SeekEntryView {
  std::string_view key;
  std::span<const core::NodeId> ids;
};
// The same object from entries given as views, keys ascending, each with
// ascending ids: the bytes the map form gives for the same entries.
std::string encode_seek_index_views(std::span<const SeekEntryView> entries, const SeekBinding& binding);

struct SeekTrailer {
  uint64_t directory_offset = 0;
  uint64_t directory_length = 0;
  uint64_t directory_hash = 0;
};

// The trailer at the end of an object of `object_size` bytes (`tail` is
// the object's end: its last kSeekTrailerBytes, or the whole object when
// shorter, or more), for the directory `binding` names; none when it is
// not one, fails its own checksum, is bound to anything else, or points
// outside. An unbound (version 1) trailer is taken as it was before.
std::optional<SeekTrailer> parse_seek_trailer(std::string_view tail, uint64_t object_size,
                                              const SeekBinding& binding);

// Where a block lies, what it must hash to and how many entries the
// directory says it holds.
struct SeekBlockRef {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint64_t hash = 0;
  uint32_t entries = 0;
};

// A directory that passed every check: its hash, its shape, blocks back to
// back below the directory, first keys strictly ascending.
class SeekDirectory {
 public:
  // None when `bytes` fail a check against `trailer`.
  static std::optional<SeekDirectory> open(std::string_view bytes, const SeekTrailer& trailer);
  // The same bytes once checked (as kept in a cache).
  static SeekDirectory trusted(std::string_view bytes) { return SeekDirectory(bytes); }

  // The one block that may hold `key`; none when the key sorts before the
  // first block (or there is no block).
  std::optional<SeekBlockRef> block_for(std::string_view key) const;

 private:
  explicit SeekDirectory(std::string_view bytes) : bytes_(bytes) {}
  uint32_t blocks() const;
  std::string_view first_key(uint32_t block) const;
  SeekBlockRef ref(uint32_t block) const;

  std::string_view bytes_;
};

// Whether a block's bytes hash as `ref` says and walk as entries with
// ascending keys and ids.
bool seek_block_valid(std::string_view block, const SeekBlockRef& ref);

// The ids of `key` in a valid block (empty when it lacks the key).
std::vector<core::NodeId> seek_block_ids(std::string_view block, std::string_view key);
// How many ids `key` has in a valid block, none read.
uint64_t seek_block_count(std::string_view block, std::string_view key);

// A valid block as a reader keeps it in memory: its bytes, then where each
// entry starts (u32 LE each) and how many entries there are (u32 LE), so
// that a key is found by bisection over the entries rather than a walk
// through the block's bytes. Derived when the block is read; never stored.
// Made from the block's own buffer (a block read with room for its
// entries' starts, ref.entries of them, grows in place) and checked as
// seek_block_valid checks it, in the same walk; none when the check fails.
std::optional<std::string> checked_indexed_seek_block(std::string block, const SeekBlockRef& ref);
// seek_block_ids and seek_block_count of the block an indexed form holds.
std::vector<core::NodeId> indexed_seek_block_ids(std::string_view indexed, std::string_view key);
uint64_t indexed_seek_block_count(std::string_view indexed, std::string_view key);

}  // namespace velkor::storage
