// File: core/node_id.h
//
// NodeId: the identity of a node, 16 bytes holding a UUID in its standard
// byte order (the order in which the UUID text spells them). The same type
// serves every other UUID of the system (writer ids, table file names), so
// `Uuid` names it too.
//
// Order: unsigned lexicographic over the 16 bytes, so a version-7 id (which
// begins with its millisecond timestamp) made later sorts after one made
// earlier.
//
// Text forms:
//   display  a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6   (format_node_id)
//   debug    NodeId(a1b2c3d4-e5f6-7a8b-9c0d-e1f2a3b4c5d6)
//   parsing accepts exactly four forms, hex digits in either case: 32 digits;
//   36 characters hyphenated 8-4-4-4-12; that form in "{" "}"; that form after
//   "urn:uuid:" (lower case). Anything else fails with a description of the
//   fault, which callers wrap in their own message.
//
// Thread safety: NodeId is a plain value. NodeId::new_v7 may be called from
// any thread; it serialises on one process-wide generator lock.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velkor::core {

class NodeId {
 public:
  static constexpr size_t kSize = 16;
  // Length of the display form.
  static constexpr size_t kTextSize = 36;

  // The all-zero id.
  constexpr NodeId() = default;
  constexpr explicit NodeId(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // REQUIRES: `bytes` points at 16 readable bytes.
  static NodeId from_bytes(const uint8_t* bytes) {
    NodeId id;
    std::memcpy(id.bytes_.data(), bytes, kSize);
    return id;
  }

  // A fresh version-7 UUID (RFC 9562): Unix milliseconds in the first 48
  // bits, then version and variant bits, the rest a counter seeded from the
  // system's random source. Every id made in this process compares greater
  // than the one made before it, also within one millisecond and when the
  // wall clock steps back (the generator then keeps counting from its last
  // timestamp).
  static NodeId new_v7();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }

  // The first and last 8 bytes as big-endian numbers; comparing (high, low)
  // is the same as comparing the bytes.
  uint64_t high() const { return load_big_endian(bytes_.data()); }
  uint64_t low() const { return load_big_endian(bytes_.data() + 8); }

  // Two 8-byte loads instead of a byte-wise compare: ids are compared in
  // the inner loops of sorted partner lists, intersections and hash probes.
  friend bool operator==(const NodeId& a, const NodeId& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes_.data(), kSize);
    std::memcpy(y, b.bytes_.data(), kSize);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  // The unsigned byte-wise (lexicographic) order of the 16 bytes.
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    uint64_t ah = a.high(), bh = b.high();
    if (ah != bh) return ah <=> bh;
    return a.low() <=> b.low();
  }

 private:
  static uint64_t load_big_endian(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }

  std::array<uint8_t, kSize> bytes_{};
};

// Writer ids and table file names are UUIDs of the same kind.
using Uuid = NodeId;

// Why an id text did not parse, e.g. "invalid group count: expected 5,
// found 3". The text is the description alone; callers add their context.
struct NodeIdParseError {
  std::string description;
  friend bool operator==(const NodeIdParseError&, const NodeIdParseError&) = default;
};

// Parses one of the four accepted forms. A character position in a
// description counts from 1, as the first character of the whole text.
Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text);

// Writes the 36-character display form into `out`, which must have room for
// NodeId::kTextSize characters; no terminator is written.
void write_node_id(const NodeId& id, char* out);
// Appends the display form to `out`.
void append_node_id(std::string& out, const NodeId& id);
// The display form: lower-case hex, groups 8-4-4-4-12.
std::string format_node_id(const NodeId& id);
// The debug form: "NodeId(" + display form + ")". The multi-line debug form
// is the same single line.
std::string node_id_debug(const NodeId& id);
void append_node_id_debug(std::string& out, const NodeId& id);

}  // namespace velkor::core

template <>
struct std::hash<velkor::core::NodeId> {
  size_t operator()(const velkor::core::NodeId& id) const noexcept {
    // The low half of a v7 id is mostly random; mixing both halves keeps
    // user-chosen ids (which may vary only in one half) spread too.
    uint64_t h = id.high() * 0x9e3779b97f4a7c15ULL ^ id.low();
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
