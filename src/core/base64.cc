/*
 * Turns bytes into padded Base64 text and back. Encoding grows the output string once, then fills
 * it three bytes at a time, with a padded quad for any remainder. Decoding validates symbols,
 * padding and length before it builds any output, then checks the spare bits of a final partial
 * quad. Both directions share one alphabet, from which the reverse lookup table is built at
 * compile time.
 */
#include "core/base64.h"

#include <array>

namespace velkor::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  // Slots outside the alphabet keep kInvalid, which cannot clash with a real symbol value because
  // those stop at 63.
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

Base64Error invalid_symbol(size_t offset, unsigned char byte) {
  return {"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  // Taken after the resize, which may move the string's buffer.
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four six-bit indexes: "foo" is 0x666f6f,
    // whose top six bits are 25, giving "Z".
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero, and bytes[i + 1] is read only when it exists. "f" becomes
    // 0x660000, so indexes 25 and 32 give "Zg" and two pads follow.
    uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : kPad;
    *p++ = kPad;
  }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text) {
  // Symbols run up to the first "="; everything after it must be padding.
  size_t symbols = text.find(kPad);
  if (symbols == std::string_view::npos) symbols = text.size();
  for (size_t i = 0; i < symbols; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kDecode[c] == kInvalid) return Err{invalid_symbol(i, c)};
  }
  // Padding may only fill the last two places of a quad.
  if (symbols < text.size() && symbols % 4 < 2) return Err{invalid_symbol(symbols, kPad)};
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != kPad) return Err{invalid_symbol(symbols, kPad)};
  }
  size_t leftover = symbols % 4;
  // One leftover symbol holds six bits, too few for a byte. Text with padding at this point was
  // already rejected above, so this case has none.
  if (leftover == 1) return Err{Base64Error{"Invalid input length: " + std::to_string(symbols)}};
  size_t padding = text.size() - symbols;
  size_t needed = leftover == 0 ? 0 : 4 - leftover;
  if (padding != needed) return Err{Base64Error{"Invalid padding"}};

  std::vector<uint8_t> out;
  // Upper bound: a partial quad adds at most two bytes.
  out.reserve(symbols / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    uint32_t v = uint32_t{kDecode[static_cast<unsigned char>(text[i])]} << 18 |
                 uint32_t{kDecode[static_cast<unsigned char>(text[i + 1])]} << 12 |
                 uint32_t{kDecode[static_cast<unsigned char>(text[i + 2])]} << 6 |
                 kDecode[static_cast<unsigned char>(text[i + 3])];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (leftover > 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < leftover; ++k) {
      v |= uint32_t{kDecode[static_cast<unsigned char>(text[i + k])]} << (18 - 6 * k);
    }
    // Bits of the last symbol below the last whole byte must be zero, or two
    // texts would decode to the same bytes.
    uint32_t unused_mask = leftover == 2 ? 0xffff : 0xff;
    // In "Zh==", "h" is 33 (100001 in binary); its low four bits fall under the mask and are not
    // zero, so the text is refused.
    if (v & unused_mask) {
      size_t last = symbols - 1;
      return Err{Base64Error{"Invalid last symbol " +
                             std::to_string(static_cast<unsigned char>(text[last])) +
                             ", offset " + std::to_string(last) + "."}};
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (leftover == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace velkor::core
