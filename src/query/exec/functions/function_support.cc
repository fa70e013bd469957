// File: query/exec/functions/function_support.cc
#include "query/exec/functions/function_support.h"

#include "core/utf8.h"

namespace velkor::query::functions {

// The limit itself is allowed: with a limit of 100, a size of 100 passes and 101 fails. `error` is
// written only when the result is false.
bool within_list_limit(const Call& call, uint64_t size, EvalError* error) {
  const uint64_t limit = call.ctx.options().max_list_elements;
  if (size <= limit) return true;
  *error = call.error(std::string(call.name) + "(): list of " + std::to_string(size) +
                      " elements exceeds the list size limit of " + std::to_string(limit));
  return false;
}

// The pieces are views into `text` and are valid only as long as its bytes are. One byte per
// character is the most pieces possible, so the reserve is never exceeded.
std::vector<std::string_view> split_chars(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::decode_utf8_char(text, pos);
    // Advancing one byte on a malformed sequence keeps the loop moving and loses no input.
    size_t len = c ? c->length : 1;
    out.push_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    // ASCII bytes skip the decoder. The other branch steps exactly as split_chars does, so the
    // count equals the number of its pieces.
    if (b < 0x80) {
      ++pos;
    } else {
      auto c = core::decode_utf8_char(text, pos);
      pos += c ? c->length : 1;
    }
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, bool leading, bool trailing) {
  size_t begin = 0;
  if (leading) {
    while (begin < text.size()) {
      auto c = core::decode_utf8_char(text, begin);
      if (!c || !is_white_space(c->code_point)) break;
      begin += c->length;
    }
  }
  size_t end = text.size();
  if (trailing) {
    while (end > begin) {
      // Step back to the start of the last character.
      size_t start = end - 1;
      // Continuation bytes are 10xxxxxx, and a character has at most four bytes. For U+3000 (E3 80
      // 80) this steps back twice to E3.
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
             end - start < 4) {
        --start;
      }
      auto c = core::decode_utf8_char(text, start);
      // The length check keeps stray bytes: in 20 80 the space decodes as one byte and does not
      // reach `end`, so trimming stops.
      if (!c || start + c->length != end || !is_white_space(c->code_point)) break;
      end = start;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace velkor::query::functions
