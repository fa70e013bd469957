/*
 * Encodes and reads an object that maps label-and-value keys to sorted node ids. The encoder
 * writes blocks, then a directory of their first keys, then a trailer; a reader goes the other
 * way, from parse_seek_trailer to SeekDirectory::open to block_for, and then checks the one block
 * it fetched. Each stage hands the next the length and hash its bytes must match. The lookups
 * inside a block do not repeat the order and hash checks, so they need a block that has passed
 * them.
 */
#include "storage/sst/equality_seek_index.h"

#include <cstring>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

// Trailer versions: 1 unbound (older objects), 2 bound.
constexpr uint32_t kUnboundVersion = 1;
constexpr uint32_t kBoundVersion = 2;
constexpr std::string_view kMagic = "VEQD";
// Trailer fields (both versions end in version u32 and the magic).
constexpr size_t kTrailerDirectoryOffsetAt = 0;
constexpr size_t kTrailerDirectoryLengthAt = 8;
constexpr size_t kTrailerDirectoryHashAt = 16;
constexpr size_t kTrailerBindingAt = 24;      // bound only
constexpr size_t kTrailerChecksumAt = 32;     // bound only: XXH3-64 of the bytes before it
constexpr size_t kTrailerVersionFromEnd = 8;  // then the magic, 4 bytes
// Ties the field positions to the header's sizes: 32 + 8 + 4 + 4 = 48 bound, and 16 + 8 + 4 + 4 =
// 32 unbound.
static_assert(kTrailerChecksumAt + 8 + 4 + 4 == kSeekTrailerBytes);
static_assert(kTrailerDirectoryHashAt + 8 + 4 + 4 == kSeekUnboundTrailerBytes);
// Positions inside an entry, as the encoder writes them and the readers use them: offset +0,
// length +8, entry count +12, first-key position +16, first-key length +20, hash +24.
constexpr size_t kDirectoryEntryBytes = 32;
constexpr size_t kIdBytes = core::NodeId::kSize;

// These bytes are stored inside keys, so changing one would make lookups miss in objects already
// written.
enum KeyKind : char { kBoolKey = 'b', kIntKey = 'i', kFloatKey = 'f', kTextKey = 's' };

// Most significant byte first, so that comparing keys as bytes orders the numbers as well.
void put_u64_be(std::string& out, uint64_t v) {
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
}
uint32_t get_u32(std::string_view in, size_t at) { return load_u32(byte_ptr(in) + at); }
uint64_t get_u64(std::string_view in, size_t at) { return load_u64(byte_ptr(in) + at); }

// Walks a block's entries; `visit(key, ids)` gets each key and its id
// bytes. False when the bytes do not walk to their end exactly, a key does
// not ascend, an entry lists no id or its ids do not ascend (the orders
// only with `kCheckOrder`: a block read from a cache was checked before).
template <bool kCheckOrder, class Visit>
bool walk_block(std::string_view block, Visit visit) {
  size_t at = 0;
  std::optional<std::string_view> previous;
  while (at < block.size()) {
    if (block.size() - at < 4) return false;
    const uint32_t key_length = get_u32(block, at);
    at += 4;
    // The 4 is the id count after the key. The sum is taken in 64 bits because in 32 bits a key
    // length of 0xFFFFFFFF would wrap to 3 and pass.
    if (block.size() - at < uint64_t{key_length} + 4) return false;
    std::string_view key = block.substr(at, key_length);
    at += key_length;
    const uint32_t count = get_u32(block, at);
    at += 4;
    // Divides the bytes left instead of multiplying the count: with 40 bytes left, 40 / 16 = 2, so
    // a count of 3 fails.
    if (count == 0 || (block.size() - at) / kIdBytes < count) return false;
    std::string_view ids = block.substr(at, size_t{count} * kIdBytes);
    if constexpr (kCheckOrder) {
      // Strict, so a repeated key fails too; the id comparison below treats equal neighbours the
      // same way.
      if (previous && !(*previous < key)) return false;
      for (size_t k = 1; k < count; ++k) {
        if (std::memcmp(ids.data() + (k - 1) * kIdBytes, ids.data() + k * kIdBytes, kIdBytes) >= 0) return false;
      }
    }
    at += ids.size();
    previous = key;
    // A visitor that stops early still yields true, with the rest of the block unread. A visitor
    // used for validation must therefore return true for every entry.
    if (!visit(key, ids)) return true;
  }
  return true;
}

}  // namespace

std::optional<std::string> seek_index_file_name(std::string_view table_file_name, std::string_view property) {
  constexpr std::string_view kTable = "-nodes.parquet";
  // A name that is nothing but the suffix is refused as well, since no table part would remain.
  if (table_file_name.size() <= kTable.size() || !table_file_name.ends_with(kTable)) return std::nullopt;
  std::string out(table_file_name.substr(0, table_file_name.size() - kTable.size()));
  return out + "-nodes-.eqdir_" + std::string(property) + ".bin";
}

bool append_seek_key(uint32_t label, const core::PropertyValue& value, std::string& key) {
  const double* f = value.get_if<double>();
  const std::string* s = value.get_if<std::string>();
  const bool* b = value.get_if<bool>();
  const int64_t* i = value.get_if<int64_t>();
  // Every refusal happens before the first push, which is what leaves `key` unchanged on false. A
  // value unequal to itself is NaN.
  if ((f == nullptr && s == nullptr && b == nullptr && i == nullptr) || (f != nullptr && *f != *f)) return false;
  // The label leads, so the keys of one label sort next to each other.
  for (int k = 3; k >= 0; --k) key.push_back(static_cast<char>(label >> (8 * k)));
  if (b != nullptr) {
    key.push_back(kBoolKey);
    key.push_back(*b ? 1 : 0);
  } else if (i != nullptr) {
    key.push_back(kIntKey);
    // Flipping the sign bit puts negatives below positives in unsigned order: -1 becomes
    // 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 becomes 0x8000000000000001.
    put_u64_be(key, static_cast<uint64_t>(*i) ^ (uint64_t{1} << 63));
  } else if (f != nullptr) {
    // The two zeros compare equal but differ in their bits, and would otherwise get two keys.
    const double normal = *f == 0.0 ? 0.0 : *f;
    uint64_t bits = 0;
    std::memcpy(&bits, &normal, 8);
    // Raw bits of negative doubles grow as the value falls, so they are all inverted; other values
    // just get the top bit set. -1.0 (0xBFF0...) becomes 0x400F..., and -2.0 (0xC000...) becomes
    // 0x3FFF..., which sorts lower.
    bits = (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
    key.push_back(kFloatKey);
    put_u64_be(key, bits);
  } else {
    key.push_back(kTextKey);
    // The text comes last and needs no length of its own: it runs to the end of the key.
    key += *s;
  }
  return true;
}

std::optional<std::string_view> seek_key_text(std::string_view key, uint32_t label) {
  // Five bytes are the label and the kind. A key of exactly five holds the empty text and gives an
  // empty view, not none.
  if (key.size() < 5 || key[4] != kTextKey) return std::nullopt;
  for (int k = 0; k < 4; ++k) {
    if (static_cast<uint8_t>(key[k]) != static_cast<uint8_t>(label >> (8 * (3 - k)))) return std::nullopt;
  }
  return key.substr(5);
}

std::optional<std::string> seek_key(uint32_t label, const core::PropertyValue& value) {
  std::string key;
  if (const std::string* s = value.get_if<std::string>()) key.reserve(5 + s->size());
  if (!append_seek_key(label, value, key)) return std::nullopt;
  return key;
}

SeekBinding seek_binding_of(const SstDescriptor& table, std::string_view property) {
  return SeekBinding{table.path, table.row_count, table.size_bytes, table.min_lsn, table.max_lsn, property};
}

// Changing the order or width of a field here changes every digest, and parse_seek_trailer would
// then refuse the bound objects already written.
uint64_t seek_binding_digest(const SeekBinding& binding) {
  std::string record;
  record.reserve(4 + binding.table_path.size() + 4 * 8 + 4 + binding.property.size());
  put_u32(record, static_cast<uint32_t>(binding.table_path.size()));
  record += binding.table_path;
  put_u64(record, binding.table_rows);
  put_u64(record, binding.table_bytes);
  put_u64(record, binding.table_min_lsn);
  put_u64(record, binding.table_max_lsn);
  put_u32(record, static_cast<uint32_t>(binding.property.size()));
  record += binding.property;
  return xxh3_64(record);
}

std::string encode_seek_index(const SeekEntries& entries, const SeekBinding& binding) {
  std::vector<SeekEntryView> views;
  views.reserve(entries.size());
  for (const auto& [key, ids] : entries) views.push_back(SeekEntryView{key, ids});
  return encode_seek_index_views(std::span<const SeekEntryView>(views), binding);
}

// Works in two passes over the entries: the first adds up sizes, the second writes. The order of
// keys and ids is the caller's duty and is not checked here; walk_block<true> and
// SeekDirectory::open test it when the object is read.
std::string encode_seek_index_views(std::span<const SeekEntryView> entries, const SeekBinding& binding) {
  struct Block {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t entries = 0;
    std::string first_key;
    uint64_t hash = 0;
  };
  // Sized first, blocks and directory included: grown by doubling, a
  // million keys' directory would briefly hold twice its bytes.
  size_t body = 0;
  size_t block_start = 0;
  size_t block_count = 0;
  size_t first_keys = 0;
  for (const auto& [key, ids] : entries) {
    // Skipped in both passes, because walk_block rejects an entry with no ids.
    if (ids.empty()) continue;
    // Mirrors the split test of the writing loop, with `body` standing for out.size(); if the two
    // differed, the reserved size would no longer fit what is written.
    if (block_count == 0 || body - block_start >= kSeekBlockTarget) {
      ++block_count;
      block_start = body;
      first_keys += key.size();
    }
    // The 8 is the key length and the id count, four bytes each.
    body += 8 + key.size() + kIdBytes * ids.size();
  }
  std::string out;
  // Block count (4), directory entries, key heap, and 64 bytes that cover the 48-byte trailer.
  out.reserve(body + 4 + block_count * 32 + first_keys + 64);
  std::vector<Block> blocks;
  blocks.reserve(block_count);
  // Measures and hashes from the block's offset to the end of `out`, so it must run before
  // anything after the block is appended.
  auto close_block = [&] {
    Block& b = blocks.back();
    b.length = static_cast<uint32_t>(out.size() - b.offset);
    b.hash = xxh3_64(std::string_view(out).substr(b.offset));
  };
  for (const auto& [key, ids] : entries) {
    if (ids.empty()) continue;
    // The size is tested before an entry is added, so an entry is never split and a block can pass
    // the target. Integer keys with one id take 8 + 13 + 16 = 37 bytes: 221 of them make 8177, so
    // a 222nd still joins and the block ends at 8214.
    if (blocks.empty() || out.size() - blocks.back().offset >= kSeekBlockTarget) {
      if (!blocks.empty()) close_block();
      blocks.push_back(Block{out.size(), 0, 0, std::string(key), 0});
    }
    put_u32(out, static_cast<uint32_t>(key.size()));
    out += key;
    put_u32(out, static_cast<uint32_t>(ids.size()));
    for (const core::NodeId& id : ids) out.append(reinterpret_cast<const char*>(id.bytes().data()), kIdBytes);
    ++blocks.back().entries;
  }
  if (!blocks.empty()) close_block();

  const uint64_t directory_offset = out.size();
  std::string directory;
  put_u32(directory, static_cast<uint32_t>(blocks.size()));
  // Running position in the key heap: first keys of 13 and 20 bytes get positions 0 and 13. The
  // heap must be appended in this same block order.
  uint32_t heap = 0;
  for (const Block& b : blocks) {
    put_u64(directory, b.offset);
    put_u32(directory, b.length);
    put_u32(directory, b.entries);
    put_u32(directory, heap);
    put_u32(directory, static_cast<uint32_t>(b.first_key.size()));
    put_u64(directory, b.hash);
    heap += static_cast<uint32_t>(b.first_key.size());
  }
  for (const Block& b : blocks) directory += b.first_key;
  out += directory;
  const size_t trailer_at = out.size();
  put_u64(out, directory_offset);
  put_u64(out, directory.size());
  put_u64(out, xxh3_64(directory));
  put_u64(out, seek_binding_digest(binding));
  // Covers the four fields just written, 32 bytes, so it has to follow them.
  put_u64(out, xxh3_64(std::string_view(out).substr(trailer_at)));
  put_u32(out, kBoundVersion);
  out += kMagic;
  return out;
}

std::optional<SeekTrailer> parse_seek_trailer(std::string_view tail, uint64_t object_size,
                                              const SeekBinding& binding) {
  if (tail.size() < kTrailerVersionFromEnd || tail.size() > object_size) return std::nullopt;
  if (tail.substr(tail.size() - 4) != kMagic) return std::nullopt;
  const uint32_t version = get_u32(tail, tail.size() - kTrailerVersionFromEnd);
  size_t length = 0;
  // The version sits at a fixed distance from the end in both forms, so it can be read before the
  // trailer's length is known.
  if (version == kBoundVersion) {
    length = kSeekTrailerBytes;
  } else if (version == kUnboundVersion) {
    length = kSeekUnboundTrailerBytes;
  } else {
    return std::nullopt;
  }
  if (tail.size() < length) return std::nullopt;
  // Field positions count from the trailer's first byte, while a 48-byte tail of an unbound object
  // begins 16 bytes before its trailer.
  const std::string_view trailer = tail.substr(tail.size() - length);
  if (version == kBoundVersion) {
    if (get_u64(trailer, kTrailerChecksumAt) != xxh3_64(trailer.substr(0, kTrailerChecksumAt))) return std::nullopt;
    if (get_u64(trailer, kTrailerBindingAt) != seek_binding_digest(binding)) return std::nullopt;
  }
  SeekTrailer out{get_u64(trailer, kTrailerDirectoryOffsetAt), get_u64(trailer, kTrailerDirectoryLengthAt),
                  get_u64(trailer, kTrailerDirectoryHashAt)};
  // Cannot wrap: `length` is at most tail.size(), which is at most object_size.
  const uint64_t body = object_size - length;
  // The offset is tested first so that the subtraction cannot wrap. The directory must fill the
  // space up to the trailer exactly: in a 1000-byte bound object the body is 952, so offset 900
  // requires length 52.
  if (out.directory_offset > body || out.directory_length != body - out.directory_offset) return std::nullopt;
  return out;
}

// The result keeps a view of `bytes`, so the caller's buffer must outlive it.
std::optional<SeekDirectory> SeekDirectory::open(std::string_view bytes, const SeekTrailer& trailer) {
  if (bytes.size() != trailer.directory_length || xxh3_64(bytes) != trailer.directory_hash) return std::nullopt;
  if (bytes.size() < 4) return std::nullopt;
  const uint64_t blocks = get_u32(bytes, 0);
  // Bounds the block count by the bytes present before any entry is read.
  if ((bytes.size() - 4) / kDirectoryEntryBytes < blocks) return std::nullopt;
  const uint64_t heap_at = 4 + blocks * kDirectoryEntryBytes;
  const uint64_t heap_size = bytes.size() - heap_at;
  SeekDirectory directory(bytes);
  uint64_t next_offset = 0;
  uint64_t next_key = 0;
  std::optional<std::string_view> previous;
  for (uint32_t b = 0; b < blocks; ++b) {
    const size_t at = 4 + size_t{b} * kDirectoryEntryBytes;
    const uint64_t offset = get_u64(bytes, at);
    const uint32_t length = get_u32(bytes, at + 8);
    const uint32_t key_at = get_u32(bytes, at + 16);
    const uint32_t key_length = get_u32(bytes, at + 20);
    if (offset != next_offset || length == 0 || get_u32(bytes, at + 12) == 0) return std::nullopt;
    // next_key never exceeds heap_size, because each key length was checked against what was left.
    // The equality test first therefore keeps the subtraction from wrapping.
    if (key_at != next_key || heap_size - key_at < key_length) return std::nullopt;
    next_offset += length;
    next_key += key_length;
    // first_key does no range checks of its own, so it may be called just after this entry's have
    // passed.
    std::string_view key = directory.first_key(b);
    if (previous && !(*previous < key)) return std::nullopt;
    previous = key;
  }
  // The blocks must end where the directory begins and the keys must use up the heap. With no
  // blocks this holds for a directory of 4 bytes at offset 0.
  if (next_offset != trailer.directory_offset || next_key != heap_size) return std::nullopt;
  return directory;
}

uint32_t SeekDirectory::blocks() const { return get_u32(bytes_, 0); }

std::string_view SeekDirectory::first_key(uint32_t block) const {
  const size_t at = 4 + size_t{block} * kDirectoryEntryBytes;
  const size_t heap_at = 4 + size_t{blocks()} * kDirectoryEntryBytes;
  return bytes_.substr(heap_at + get_u32(bytes_, at + 16), get_u32(bytes_, at + 20));
}

SeekBlockRef SeekDirectory::ref(uint32_t block) const {
  const size_t at = 4 + size_t{block} * kDirectoryEntryBytes;
  // SeekBlockRef lists the hash before the entry count, the reverse of their stored order.
  return SeekBlockRef{get_u64(bytes_, at), get_u32(bytes_, at + 8), get_u64(bytes_, at + 24), get_u32(bytes_, at + 12)};
}

std::optional<SeekBlockRef> SeekDirectory::block_for(std::string_view key) const {
  // The last block whose first key is at most `key`.
  uint32_t lo = 0, hi = blocks();
  // `lo` ends as the number of blocks whose first key is at most `key`. With first keys b, f, k,
  // seeking g ends at 2 and picks block 1; seeking a ends at 0 and finds none. The picked block
  // may still lack the key.
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (first_key(mid) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return std::nullopt;
  return ref(lo - 1);
}

bool seek_block_valid(std::string_view block, const SeekBlockRef& ref) {
  // The cheap size test spares hashing a block of the wrong length.
  if (block.size() != ref.length || xxh3_64(block) != ref.hash) return false;
  return walk_block<true>(block, [](std::string_view, std::string_view) { return true; });
}

std::vector<core::NodeId> seek_block_ids(std::string_view block, std::string_view key) {
  std::vector<core::NodeId> out;
  walk_block<false>(block, [&](std::string_view at, std::string_view ids) {
    // Keys ascend, so smaller ones are passed over and the first key not below the sought one ends
    // the walk, whether it matches or not.
    if (at < key) return true;
    if (at == key) {
      out.reserve(ids.size() / kIdBytes);
      for (size_t k = 0; k < ids.size(); k += kIdBytes) {
        out.push_back(core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(ids.data() + k)));
      }
    }
    return false;
  });
  return out;
}

uint64_t seek_block_count(std::string_view block, std::string_view key) {
  uint64_t out = 0;
  walk_block<false>(block, [&](std::string_view at, std::string_view ids) {
    if (at < key) return true;
    // The count follows from the length of the id bytes, without building any NodeId.
    if (at == key) out = ids.size() / kIdBytes;
    return false;
  });
  return out;
}

std::optional<std::string> checked_indexed_seek_block(std::string block, const SeekBlockRef& ref) {
  if (block.size() != ref.length || xxh3_64(block) != ref.hash) return std::nullopt;
  // The starts are gathered while the block's bytes are walked, then
  // appended: the walk reads the buffer the append may move.
  std::vector<uint32_t> starts;
  // ref.entries just sizes this list; the count stored at the end is the number of entries walked.
  // Starts fit in 32 bits because the block's size equals the 32-bit ref.length.
  starts.reserve(ref.entries);
  const std::string_view bytes = block;
  const bool valid = walk_block<true>(bytes, [&](std::string_view key, std::string_view) {
    // An entry starts at its key's length, four bytes before its key.
    starts.push_back(static_cast<uint32_t>(key.data() - bytes.data() - 4));
    return true;
  });
  if (!valid) return std::nullopt;
  // Four bytes per start and four for the count: two 37-byte entries add starts 0 and 37 and the
  // count 2, 12 bytes in all.
  block.reserve(block.size() + 4 * (starts.size() + 1));
  for (const uint32_t at : starts) put_u32(block, at);
  put_u32(block, static_cast<uint32_t>(starts.size()));
  return block;
}

namespace {

// The ids of `key` in an indexed block (empty when it lacks the key).
std::string_view indexed_ids(std::string_view indexed, std::string_view key) {
  // Read from the back, with no bounds checks, so the input must come from
  // checked_indexed_seek_block. For two 37-byte entries the form has 86 bytes: the count is at 82
  // and the starts at 86 - 4 - 8 = 74.
  const uint32_t entries = get_u32(indexed, indexed.size() - 4);
  const size_t starts = indexed.size() - 4 - size_t{entries} * 4;
  auto key_at = [&](uint32_t entry) {
    const uint32_t at = get_u32(indexed, starts + size_t{entry} * 4);
    return indexed.substr(at + 4, get_u32(indexed, at));
  };
  uint32_t lo = 0;
  uint32_t hi = entries;  // the first entry whose key is not below `key` lies in [lo, hi]
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The end test must come first: key_at(entries) would take the count for a start.
  if (lo == entries || key_at(lo) != key) return {};
  const std::string_view found = key_at(lo);
  // The id count follows the key directly, and the key's position is recovered from where its view
  // points.
  const size_t count_at = static_cast<size_t>(found.data() - indexed.data()) + found.size();
  return indexed.substr(count_at + 4, size_t{get_u32(indexed, count_at)} * kIdBytes);
}

}  // namespace

std::vector<core::NodeId> indexed_seek_block_ids(std::string_view indexed, std::string_view key) {
  // A missing key gives an empty view, so the loop below does not run and the result is empty.
  const std::string_view ids = indexed_ids(indexed, key);
  std::vector<core::NodeId> out;
  out.reserve(ids.size() / kIdBytes);
  for (size_t k = 0; k < ids.size(); k += kIdBytes) {
    out.push_back(core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(ids.data() + k)));
  }
  return out;
}

uint64_t indexed_seek_block_count(std::string_view indexed, std::string_view key) {
  // 48 bytes of ids make 3; a missing key makes 0.
  return indexed_ids(indexed, key).size() / kIdBytes;
}

}  // namespace velkor::storage
