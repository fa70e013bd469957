// File: core/base64.h
//
// Standard Base64 (RFC 4648 section 4: A-Z, a-z, 0-9, "+", "/") with "="
// padding. Encoding always pads; decoding accepts only canonical text: every
// symbol from the alphabet (no whitespace), padding present exactly where the
// length needs it, and zero trailing bits in the last symbol, so each byte
// string has one accepted text.
//
// Errors carry a description (no prefix) that callers wrap, one of
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {n}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
// where a byte is shown as its decimal value and offsets count from 0.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velkor::core {

struct Base64Error {
  std::string description;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// Length of the padded text for `byte_count` bytes.
constexpr size_t base64_encoded_size(size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void append_base64(std::string& out, std::span<const uint8_t> bytes);
std::string base64_encode(std::span<const uint8_t> bytes);

Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace velkor::core
