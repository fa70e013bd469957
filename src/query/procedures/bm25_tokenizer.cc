// File: query/procedures/bm25_tokenizer.cc
#include "query/procedures/bm25_tokenizer.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace velkor::query {

namespace {

bool is_token_char(char32_t c) {
  // ASCII is settled without asking ICU, which also keeps '_' and the other ASCII punctuation out.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const UChar32 u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `emit` with every token in text order.
template <class Emit>
void for_each_token(std::string_view text, Emit emit) {
  std::string token;
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = core::decode_utf8_char(text, pos);
    // An ill-formed byte is skipped alone, so decoding resumes at the very next byte.
    const size_t len = c ? c->length : 1;
    if (c && is_token_char(c->code_point)) {
      // A decoded length of 1 means ASCII, the only range that is folded; longer characters are
      // copied byte for byte.
      if (len == 1) {
        char b = text[pos];
        token += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
      } else {
        token.append(text.substr(pos, len));
      }
    } else if (!token.empty()) {
      emit(std::move(token));
      // The callback may have moved from `token`, which leaves its content unspecified; clearing
      // it gives the next token an empty start.
      token.clear();
    }
    pos += len;
  }
  // A token that runs to the end of the text has no separator after it to trigger the emit above.
  if (!token.empty()) emit(std::move(token));
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string&& t) { out.push_back(std::move(t)); });
  return out;
}

TermFrequencies term_frequencies(std::string_view text) {
  TermFrequencies out;
  for_each_token(text, [&](std::string&& t) {
    ++out.counts[std::move(t)];
    ++out.length;
  });
  return out;
}

}  // namespace velkor::query
