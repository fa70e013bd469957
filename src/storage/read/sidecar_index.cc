/*
 * Decodes property-index side-cars from bytes into ordered maps, and offers a strict path that
 * first holds the bytes against their descriptor. A cursor consumes the input front to back, and
 * the first error ends the walk. The plain decoders tolerate unordered keys, duplicates and
 * trailing bytes. The checked functions compare size and hash, walk the entries strictly, run the
 * plain decoder and compare the key count, in that order, and turn a failure at any step into a
 * corruption error carrying the descriptor's path.
 */
#include "storage/read/sidecar_index.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

constexpr const char* kEof = "io error: unexpected end of file";

// Validates UTF-8 and renders the first failure as the standard text:
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8
// byte sequence from index {i}".
std::optional<std::string> utf8_failure(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = byte(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Width 0 marks a byte that cannot start a character: a stray continuation byte (0x80 to
    // 0xBF), 0xC0 and 0xC1, which could only begin overlong forms, and 0xF5 upwards, which lies
    // beyond U+10FFFF.
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    auto invalid = [&](size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    if (width == 0) return invalid(1);
    if (i + 1 >= s.size()) return incomplete();
    uint8_t second = byte(i + 1);
    uint8_t lo = 0x80, hi = 0xBF;
    // Four lead bytes narrow the range of the second byte: 0xE0 and 0xF0 to exclude overlong
    // forms, 0xED to exclude surrogates, 0xF4 to exclude code points above U+10FFFF. For ED A0 80,
    // A0 exceeds the limit 9F, so a sequence of 1 byte is reported.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= s.size()) return incomplete();
      // Here k is the number of bytes that were good so far: E2 82 41 fails at k = 2 and reports 2
      // bytes, whereas E2 82 at the end of the input is incomplete.
      if (!cont(byte(i + k))) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

// A cursor over borrowed bytes: the buffer must outlive the reader, while the keys it returns are
// owned copies. A failed read does not restore the position (a key may already have consumed its
// length), so callers must stop at the first error.
class SidecarReader {
 public:
  explicit SidecarReader(std::string_view bytes) : rest_(bytes) {}

  core::Result<uint64_t, std::string> u64() {
    if (rest_.size() < 8) return core::Err(std::string(kEof));
    uint64_t v = 0;
    // Goes from the last byte to the first so that the last ends up highest: 2C 01 and six zero
    // bytes give 1, then 1 * 256 + 44 = 300.
    for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(rest_[static_cast<size_t>(k)]);
    rest_.remove_prefix(8);
    return v;
  }

  core::Result<std::string, std::string> key() {
    VELKOR_ASSIGN_OR_RETURN(uint64_t length, u64());
    // Compared at 64 bits before the cast to size_t, so a huge length fails here instead of being
    // cut to a small one.
    if (length > rest_.size()) return core::Err(std::string("io error: "));
    std::string_view text = rest_.substr(0, static_cast<size_t>(length));
    rest_.remove_prefix(static_cast<size_t>(length));
    if (auto failure = utf8_failure(text)) return core::Err("string is not valid utf8: " + *failure);
    return std::string(text);
  }

  size_t remaining() const { return rest_.size(); }

  core::Result<core::NodeId, std::string> id() {
    // from_bytes receives a bare pointer without a length, so this check is what keeps the read
    // inside the input.
    if (rest_.size() < 16) return core::Err(std::string(kEof));
    core::NodeId id = core::NodeId::from_bytes(reinterpret_cast<const uint8_t*>(rest_.data()));
    rest_.remove_prefix(16);
    return id;
  }

 private:
  std::string_view rest_;
};

}  // namespace

// Entry counts only bound loops: every step consumes bytes or fails, and
// nothing is reserved from a count.
core::Result<UniqueSidecar, std::string> decode_unique_sidecar(std::string_view bytes) {
  SidecarReader in(bytes);
  UniqueSidecar out;
  VELKOR_ASSIGN_OR_RETURN(uint64_t count, in.u64());
  for (uint64_t n = 0; n < count; ++n) {
    VELKOR_ASSIGN_OR_RETURN(std::string key, in.key());
    VELKOR_ASSIGN_OR_RETURN(core::NodeId id, in.id());
    out.insert_or_assign(std::move(key), id);
  }
  return out;
}

core::Result<EqualitySidecar, std::string> decode_equality_sidecar(std::string_view bytes) {
  SidecarReader in(bytes);
  EqualitySidecar out;
  VELKOR_ASSIGN_OR_RETURN(uint64_t count, in.u64());
  for (uint64_t n = 0; n < count; ++n) {
    VELKOR_ASSIGN_OR_RETURN(std::string key, in.key());
    VELKOR_ASSIGN_OR_RETURN(uint64_t ids, in.u64());
    std::vector<core::NodeId> list;
    for (uint64_t k = 0; k < ids; ++k) {
      VELKOR_ASSIGN_OR_RETURN(core::NodeId id, in.id());
      list.push_back(id);
    }
    // A key whose id count is 0 is stored with an empty list here; only shape_failure rejects it.
    out.insert_or_assign(std::move(key), std::move(list));
  }
  return out;
}

namespace {

// What the descriptor records of the object: its length and, from newer
// writers, its hash.
template <class Descriptor>
std::optional<std::string> envelope_failure(const Descriptor& d, std::string_view bytes) {
  if (bytes.size() != d.size_bytes) {
    return "object of " + std::to_string(bytes.size()) + " bytes differs from the descriptor's size_bytes " +
           std::to_string(d.size_bytes);
  }
  // Reached only when the length matches. A descriptor without a hash passes on its length alone.
  if (d.xxhash3_64 && xxh3_64(bytes) != *d.xxhash3_64) return std::string("checksum mismatch");
  return std::nullopt;
}

// Walks the encoded entries again for what the lenient decoders let pass:
// key order, id order, empty id lists and trailing bytes.
std::optional<std::string> shape_failure(std::string_view bytes, bool equality) {
  SidecarReader in(bytes);
  auto count = in.u64();
  if (!count.ok()) return count.error();
  std::optional<std::string> previous;
  for (uint64_t n = 0; n < *count; ++n) {
    auto key = in.key();
    if (!key.ok()) return key.error();
    // The comparison is strict, so a repeated key fails too and the map cannot silently drop an
    // entry later. Entries count from 0: keys a, c, b fail at entry 2.
    if (previous && !(*previous < *key)) return "keys out of order at entry " + std::to_string(n);
    // The unique layout stores no id count, so one id is assumed and the loop below serves both
    // layouts.
    uint64_t ids = 1;
    if (equality) {
      auto m = in.u64();
      if (!m.ok()) return m.error();
      if (*m == 0) return "entry " + std::to_string(n) + " lists no node";
      ids = *m;
    }
    // Starts afresh for each entry: ids ascend within one key, and an id may occur again under
    // another.
    std::optional<core::NodeId> last;
    for (uint64_t k = 0; k < ids; ++k) {
      auto id = in.id();
      if (!id.ok()) return id.error();
      if (last && !(*last < *id)) return "node ids out of order at entry " + std::to_string(n);
      last = *id;
    }
    previous = std::move(*key);
  }
  if (in.remaining() != 0) return std::to_string(in.remaining()) + " bytes after the last entry";
  return std::nullopt;
}

template <class Map, class Descriptor, class Decode>
StorageResult<Map> checked_sidecar(const Descriptor& d, std::string_view bytes, std::string_view kind,
                                   uint64_t counted, bool equality, Decode decode) {
  auto corrupted = [&](const std::string& detail) {
    return core::Err(StorageError::corrupted(d.path, std::string(kind) + ": " + detail));
  };
  if (auto failure = envelope_failure(d, bytes)) return corrupted(*failure);
  if (auto failure = shape_failure(bytes, equality)) return corrupted(*failure);
  auto decoded = decode(bytes);
  if (!decoded.ok()) return corrupted(decoded.error());
  // The keys are known to be distinct by now, so the map's size is the count stored in the bytes.
  // This catches an object that is well formed but holds another number of keys than the
  // descriptor records.
  if (decoded->size() != counted) {
    return corrupted(std::to_string(decoded->size()) + " keys differ from the descriptor's " + std::to_string(counted));
  }
  return std::move(*decoded);
}

}  // namespace

StorageResult<UniqueSidecar> checked_unique_sidecar(const UniquePropertyIndexDescriptor& descriptor,
                                                    std::string_view bytes) {
  return checked_sidecar<UniqueSidecar>(descriptor, bytes, "unique property index", descriptor.entry_count, false,
                                        decode_unique_sidecar);
}

StorageResult<EqualitySidecar> checked_equality_sidecar(const EqualityIndexDescriptor& descriptor,
                                                        std::string_view bytes) {
  // distinct_values is compared with the number of keys; the total number of ids is not compared
  // with anything.
  return checked_sidecar<EqualitySidecar>(descriptor, bytes, "equality property index", descriptor.distinct_values,
                                          true, decode_equality_sidecar);
}

}  // namespace velkor::storage
