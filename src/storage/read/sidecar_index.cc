#include "storage/read/sidecar_index.h"

#include <cstdint>
#include <cstring>
#include <optional>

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
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    auto invalid = [&](size_t n) {
      return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    if (width == 0) return invalid(1);
    if (i + 1 >= s.size()) return incomplete();
    uint8_t second = byte(i + 1);
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return invalid(1);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= s.size()) return incomplete();
      if (!cont(byte(i + k))) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

class SidecarReader {
 public:
  explicit SidecarReader(std::string_view bytes) : rest_(bytes) {}

  core::Result<uint64_t, std::string> u64() {
    if (rest_.size() < 8) return core::Err(std::string(kEof));
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(rest_[static_cast<size_t>(k)]);
    rest_.remove_prefix(8);
    return v;
  }

  core::Result<std::string, std::string> key() {
    VELKOR_ASSIGN_OR_RETURN(uint64_t length, u64());
    if (length > rest_.size()) return core::Err(std::string("io error: "));
    std::string_view text = rest_.substr(0, static_cast<size_t>(length));
    rest_.remove_prefix(static_cast<size_t>(length));
    if (auto failure = utf8_failure(text)) return core::Err("string is not valid utf8: " + *failure);
    return std::string(text);
  }

  core::Result<core::NodeId, std::string> id() {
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
    out.insert_or_assign(std::move(key), std::move(list));
  }
  return out;
}

}  // namespace velkor::storage
