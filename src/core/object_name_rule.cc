#include "core/object_name_rule.h"

#include <array>
#include <string>

#include "core/debug_quote.h"

namespace velkor::core {
namespace {

constexpr std::string_view kEscapedChars = "\"#%*/<>?[\\]^`{|}~";

// A table id is a hyphenated UUID.
constexpr size_t kTableIdBytes = 36;
// The fixed parts around the name in the longest segment of each kind:
// "<id>-edges-fwd-<name>.bloom" (".csr" is shorter; "-edges-inv-" is as
// long) and "<id>-nodes-.eqidx_<name>.bin" ("-nodes-.idx_" is shorter).
constexpr size_t kEdgeTypeFixedBytes = kTableIdBytes + std::string_view("-edges-fwd-").size() +
                                       std::string_view(".bloom").size();
constexpr size_t kIndexedPropertyFixedBytes = kTableIdBytes + std::string_view("-nodes-.eqidx_").size() +
                                              std::string_view(".bin").size();

// The name as messages show it: debug-quoted, long names cut short.
std::string shown(std::string_view name) {
  constexpr size_t kShownBytes = 48;
  if (name.size() <= kShownBytes) return debug_quote(name);
  size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // keep characters whole
  return debug_quote(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

std::string hex_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("U+00") + kHex[c >> 4] + kHex[c & 0xF];
}

Result<void, CoreError> check_name(std::string_view what, std::string_view name, size_t fixed_bytes) {
  auto refuse = [&](const std::string& why) {
    return Err(CoreError::invalid_id(std::string(what) + " " + shown(name) +
                                     " cannot be part of an object name: " + why));
  };
  if (name == "." || name == "..") return refuse("\".\" and \"..\" are not allowed");
  for (unsigned char c : name) {
    if (c == '/') return refuse("it holds \"/\"");
    if (c == '\\') return refuse("it holds \"\\\"");
    if (c == 0) return refuse("it holds a NUL character");
    if (c < 0x20 || c == 0x7F) return refuse("it holds the control character " + hex_byte(c));
  }
  const size_t segment = fixed_bytes + object_name_bytes(name);
  if (segment > kMaxObjectNameSegment) {
    return refuse("it is too long: the longest object name built from it takes " + std::to_string(segment) +
                  " bytes, above the limit of " + std::to_string(kMaxObjectNameSegment) + " (at most " +
                  std::to_string(kMaxObjectNameSegment - fixed_bytes) +
                  " bytes of letters and digits; other characters count up to three times)");
  }
  return {};
}

// Per byte, whether object names escape it: paths are encoded on every
// table read, so this is a lookup rather than a search of kEscapedChars.
constexpr std::array<bool, 256> escaped_bytes() {
  std::array<bool, 256> out{};
  for (unsigned c = 0; c < 256; ++c) {
    out[c] = c < 0x20 || c == 0x7F || c >= 0x80 || kEscapedChars.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return out;
}
constexpr std::array<bool, 256> kEscapedBytes = escaped_bytes();

}  // namespace

bool escaped_in_object_name(unsigned char c) { return kEscapedBytes[c]; }

size_t object_name_bytes(std::string_view raw) {
  size_t out = 0;
  for (unsigned char c : raw) out += escaped_in_object_name(c) ? 3 : 1;
  return out;
}

size_t longest_edge_type_segment(std::string_view edge_type) {
  return kEdgeTypeFixedBytes + object_name_bytes(edge_type);
}

Result<void, CoreError> check_edge_type_name(std::string_view edge_type) {
  return check_name("edge type", edge_type, kEdgeTypeFixedBytes);
}

Result<void, CoreError> check_indexed_property_name(std::string_view property) {
  return check_name("indexed property name", property, kIndexedPropertyFixedBytes);
}

}  // namespace velkor::core
