// File: storage/wal/mem_codec.h
//
// The compact binary serialiser of the write path: the byte form of MemKey
// and MemValue shared by WAL entries and the memtable snapshot file. All
// integers little-endian, no padding; a u32 variant index before every enum
// value, a u64 byte count before every string and byte array:
//
//   MemKey   Node: u32 0, u64 16, 16 id bytes                     (28 bytes)
//            Edge: u32 1, u64 len, type bytes, u64 16, 16 source
//                  bytes, u64 16, 16 destination bytes     (60 + len bytes)
//   MemValue Put: u32 0, u64 len, record bytes                (12 + len)
//            Tombstone: u32 1                                         (4)
//
// Decoding goes through a BinaryCursor that never reads past its end and
// reports the first fault as a short message (the "serialiser's message"
// that callers put behind their own prefix): "unexpected end of input",
// "invalid variant index {} for MemKey", "invalid variant index {} for
// MemValue", "id length {} is not 16", "edge type name is not valid UTF-8".
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/memtable/mem_entry.h"
#include "storage/memtable/mem_key.h"
#include "storage/memtable/record_arena.h"

namespace velkor::storage {

using CodecResult = core::Result<void, std::string>;
template <class T>
using CodecValue = core::Result<T, std::string>;

inline void put_le32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}
inline void put_le64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
inline uint32_t load_le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}
inline uint64_t load_le64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

size_t encoded_key_size(const MemKey& key);
size_t encoded_value_size(const MemValue& value);
void append_mem_key(std::string& out, const MemKey& key);
void append_mem_value(std::string& out, const MemValue& value);
// The same bytes written at `out`, which has room for encoded_key_size /
// encoded_value_size bytes; returns the end of what was written.
char* write_mem_key(char* out, const MemKey& key);
char* write_mem_value(char* out, const MemValue& value);

inline char* write_le32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out + 4;
}
inline char* write_le64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out + 8;
}

// Reads fixed-width fields from a byte range, front to back.
class BinaryCursor {
 public:
  explicit BinaryCursor(std::string_view bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }

  CodecValue<uint32_t> u32();
  CodecValue<uint64_t> u64();
  // `n` bytes as a view into the input.
  CodecValue<std::string_view> bytes(uint64_t n);
  // A u64 length followed by that many bytes.
  CodecValue<std::string_view> counted_bytes();

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

CodecValue<MemKey> read_mem_key(BinaryCursor& cursor);
// The same; an edge key whose type equals `recent` shares its text, and a
// key of another type becomes `recent`, so the keys of one run of a type
// (a log, a snapshot) hold one name between them.
CodecValue<MemKey> read_mem_key(BinaryCursor& cursor, EdgeTypeName& recent);
// A Put's record is copied into its own shared buffer.
CodecValue<MemValue> read_mem_value(BinaryCursor& cursor);
// The same with the record copied into `arena` (not marked canonical: the
// bytes may come from another writer's encoder).
CodecValue<MemValue> read_mem_value(BinaryCursor& cursor, RecordArena& arena);

}  // namespace velkor::storage
