#include "storage/wal/mem_codec.h"

#include "core/json_reader.h"

namespace velkor::storage {
namespace {

constexpr size_t kNodeKeySize = 4 + 8 + core::NodeId::kSize;
constexpr size_t kEdgeKeyFixedSize = 4 + 8 + 2 * (8 + core::NodeId::kSize);
static_assert(kNodeKeySize == 28 && kEdgeKeyFixedSize == 60);

void append_id(std::string& out, const core::NodeId& id) {
  put_le64(out, core::NodeId::kSize);
  out.append(reinterpret_cast<const char*>(id.data()), core::NodeId::kSize);
}

CodecValue<core::NodeId> read_id(BinaryCursor& cursor) {
  VELKOR_ASSIGN_OR_RETURN(uint64_t length, cursor.u64());
  if (length != core::NodeId::kSize) return core::Err("id length " + std::to_string(length) + " is not 16");
  VELKOR_ASSIGN_OR_RETURN(std::string_view bytes, cursor.bytes(length));
  return core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(bytes.data()));
}

}  // namespace

size_t encoded_key_size(const MemKey& key) {
  return key.is_node() ? kNodeKeySize : kEdgeKeyFixedSize + key.edge_type.size();
}

size_t encoded_value_size(const MemValue& value) { return value.is_put() ? 12 + value.record().size() : 4; }

void append_mem_key(std::string& out, const MemKey& key) {
  put_le32(out, static_cast<uint32_t>(key.kind));
  if (key.is_node()) {
    append_id(out, key.id);
    return;
  }
  put_le64(out, key.edge_type.size());
  out.append(key.edge_type.data(), key.edge_type.size());
  append_id(out, key.id);
  append_id(out, key.dst);
}

void append_mem_value(std::string& out, const MemValue& value) {
  put_le32(out, static_cast<uint32_t>(value.kind()));
  if (value.is_put()) {
    put_le64(out, value.record().size());
    out.append(value.record());
  }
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
  if (recent != type) recent = EdgeTypeName(type);
  return MemKey::edge(recent, src, dst);
}

CodecValue<MemValue> read_mem_value(BinaryCursor& cursor) {
  VELKOR_ASSIGN_OR_RETURN(uint32_t variant, cursor.u32());
  if (variant == 1) return MemValue::tombstone();
  if (variant != 0) return core::Err("invalid variant index " + std::to_string(variant) + " for MemValue");
  VELKOR_ASSIGN_OR_RETURN(std::string_view record, cursor.counted_bytes());
  return MemValue::put(make_record_bytes(std::string(record)));
}

}  // namespace velkor::storage
