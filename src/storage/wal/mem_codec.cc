/*
 * Converts memtable keys and values to and from a flat little-endian form: a 32-bit variant, then
 * fields whose byte strings and ids each follow a 64-bit length. The writers fill raw memory
 * without bounds checks and return the position after their last byte, so the size functions must
 * agree with them exactly; the append functions pair the two. The readers pull fields in the same
 * order through BinaryCursor, which checks what is left before each step and reports malformed
 * input as an error.
 */
#include "storage/wal/mem_codec.h"

#include <cstring>

#include "core/json_reader.h"

namespace velkor::storage {
namespace {

constexpr size_t kNodeKeySize = 4 + 8 + core::NodeId::kSize;
// An edge key is the variant, the type's length and two length-prefixed ids, plus the type's own
// bytes: a five-byte type gives 60 + 5 = 65.
constexpr size_t kEdgeKeyFixedSize = 4 + 8 + 2 * (8 + core::NodeId::kSize);
static_assert(kNodeKeySize == 28 && kEdgeKeyFixedSize == 60);

char* write_id(char* out, const core::NodeId& id) {
  out = write_le64(out, core::NodeId::kSize);
  std::memcpy(out, id.data(), core::NodeId::kSize);
  return out + core::NodeId::kSize;
}

char* write_bytes(char* out, std::string_view bytes) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

CodecValue<core::NodeId> read_id(BinaryCursor& cursor) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t length, cursor.u64());
  // The length is fixed but still stored, so it is checked before from_bytes reads through a bare
  // pointer.
  if (length != core::NodeId::kSize) return core::Err("id length " + std::to_string(length) + " is not 16");
  VELKOR_ASSIGN_OR_RETURN(std::string_view bytes, cursor.bytes(length));
  return core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()));
}

}  // namespace

size_t encoded_key_size(const MemKey& key) {
  return key.is_node() ? kNodeKeySize : kEdgeKeyFixedSize + key.edge_type.size();
}

// A put of a 100-byte record takes 4 + 8 + 100 = 112 bytes; a tombstone is its variant alone.
size_t encoded_value_size(const MemValue& value) { return value.is_put() ? 12 + value.record().size() : 4; }

char* write_mem_key(char* out, const MemKey& key) {
  // The enumerator's number is part of the format: read_mem_key takes 0 for a node and 1 for an
  // edge.
  out = write_le32(out, static_cast<uint32_t>(key.kind));
  if (key.is_node()) return write_id(out, key.id);
  out = write_le64(out, key.edge_type.size());
  out = write_bytes(out, key.edge_type);
  out = write_id(out, key.id);
  return write_id(out, key.dst);
}

char* write_mem_value(char* out, const MemValue& value) {
  out = write_le32(out, static_cast<uint32_t>(value.kind()));
  if (!value.is_put()) return out;
  out = write_le64(out, value.record().size());
  return write_bytes(out, value.record());
}

void append_mem_key(std::string& out, const MemKey& key) {
  // Kept as an offset because resize may move the string's buffer.
  const size_t at = out.size();
  out.resize(at + encoded_key_size(key));
  write_mem_key(out.data() + at, key);
}

void append_mem_value(std::string& out, const MemValue& value) {
  const size_t at = out.size();
  out.resize(at + encoded_value_size(value));
  write_mem_value(out.data() + at, value);
}

CodecValue<uint32_t> BinaryCursor::u32() {
  if (remaining() < 4) return core::Err(std::string("unexpected end of input"));
  uint32_t v = load_le32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

CodecValue<uint64_t> BinaryCursor::u64() {
  if (remaining() < 8) return core::Err(std::string("unexpected end of input"));
  uint64_t v = load_le64(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

CodecValue<std::string_view> BinaryCursor::bytes(uint64_t n) {
  // Compared against what is left, so a hostile length never allocates.
  if (n > remaining()) return core::Err(std::string("unexpected end of input"));
  std::string_view out = bytes_.substr(pos_, n);
  pos_ += n;
  return out;
}

// When the count is readable but the bytes fall short, the cursor stays past the count.
CodecValue<std::string_view> BinaryCursor::counted_bytes() {
  VELKOR_ASSIGN_OR_RETURN(uint64_t n, u64());
  return bytes(n);
}

CodecValue<MemKey> read_mem_key(BinaryCursor& cursor) {
  EdgeTypeName recent;
  return read_mem_key(cursor, recent);
}

CodecValue<MemKey> read_mem_key(BinaryCursor& cursor, EdgeTypeName& recent) {
  VELKOR_ASSIGN_OR_RETURN(uint32_t variant, cursor.u32());
  if (variant == 0) {
    VELKOR_ASSIGN_OR_RETURN(core::NodeId id, read_id(cursor));
    return MemKey::node(id);
  }
  if (variant != 1) return core::Err("invalid variant index " + std::to_string(variant) + " for MemKey");
  VELKOR_ASSIGN_OR_RETURN(std::string_view type, cursor.counted_bytes());
  if (!core::is_valid_utf8(type)) return core::Err(std::string("edge type name is not valid UTF-8"));
  VELKOR_ASSIGN_OR_RETURN(core::NodeId src, read_id(cursor));
  VELKOR_ASSIGN_OR_RETURN(core::NodeId dst, read_id(cursor));
  // A run of edges with one type builds its name once; node keys in between leave `recent` as it
  // was.
  if (recent != type) recent = EdgeTypeName(type);
  return MemKey::edge(recent, src, dst);
}

CodecValue<MemValue> read_mem_value(BinaryCursor& cursor) {
  VELKOR_ASSIGN_OR_RETURN(uint32_t variant, cursor.u32());
  if (variant == 1) return MemValue::tombstone();
  if (variant != 0) return core::Err("invalid variant index " + std::to_string(variant) + " for MemValue");
  VELKOR_ASSIGN_OR_RETURN(std::string_view record, cursor.counted_bytes());
  // The record is copied out of the cursor's input, which the view still points into.
  return MemValue::put(make_record_bytes(std::string(record)));
}

CodecValue<MemValue> read_mem_value(BinaryCursor& cursor, RecordArena& arena) {
  VELKOR_ASSIGN_OR_RETURN(uint32_t variant, cursor.u32());
  if (variant == 1) return MemValue::tombstone();
  if (variant != 0) return core::Err("invalid variant index " + std::to_string(variant) + " for MemValue");
  VELKOR_ASSIGN_OR_RETURN(std::string_view record, cursor.counted_bytes());
  return arena.put(record, /*canonical=*/false);
}

}  // namespace velkor::storage
