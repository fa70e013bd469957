/*
 * Folds note names and link targets into lookup keys by walking UTF-8 text one decoded character
 * at a time. Trimming comes first; folding then collapses separators and lower-cases the rest. A
 * wikilink is checked for its brackets, cut down to its last path segment and passed through that
 * same folding, so keys made from links and from names compare equal. The only state that outlives
 * a call is the TargetList a caller passes in.
 */
#include "markdown/link_key.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/utf8.h"

namespace velkor::markdown {
namespace {

// Decodes the character at text[pos]; an ill-formed byte reads as U+FFFD
// of length 1.
core::Utf8Char char_at(std::string_view text, size_t pos) {
  if (auto c = core::decode_utf8_char(text, pos)) return *c;
  return core::Utf8Char{0xFFFD, 1};
}

// The full lower-case mapping of one character, taken alone so that no
// context (such as a word-final sigma) changes it.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  if (U_FAILURE(status) || length > 8) {
    core::append_utf8(out, c);
    return;
  }
  // U16_NEXT advances i by one or two units, so the loop has no step of its own. One character may
  // yield several: U+0130 gives "i" and then U+0307.
  for (int32_t i = 0; i < length;) {
    UChar32 unit;
    U16_NEXT(lowered, i, length, unit);
    core::append_utf8(out, static_cast<char32_t>(unit));
  }
}

bool is_separator(char32_t c) { return c == ' ' || c == '-' || c == '_' || is_white_space(c); }

}  // namespace

bool TargetList::add(std::string key) {
  // The set takes a copy, which leaves `key` intact for the move into keys_.
  if (!seen_.insert(key).second) return false;
  keys_.push_back(std::move(key));
  return true;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  // begin == text.size() stands for "no visible character yet". Text of nothing but white space
  // leaves begin above end, and empty text leaves both at 0; the >= test below covers the two.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto c = char_at(text, pos);
    if (!is_white_space(c.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + c.length;
    }
    pos += c.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string normalize_link_key(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  bool previous_separator = false;
  for (size_t pos = 0; pos < text.size();) {
    auto c = char_at(text, pos);
    pos += c.length;
    if (is_separator(c.code_point)) {
      // For "My -- Note" the first space writes "-" and the next three separators are swallowed. A
      // leading separator finds `out` empty and writes nothing; a trailing one is popped after the
      // loop.
      if (!out.empty() && !previous_separator) out.push_back('-');
      previous_separator = true;
    } else {
      append_lower(out, c.code_point);
      previous_separator = false;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> split_link_target(std::string_view inner) {
  // Both cuts come before the search for "/", so a slash in the heading or display text is not
  // taken for a folder: "Note#a/b" gives "note".
  inner = inner.substr(0, inner.find('|'));
  inner = inner.substr(0, inner.find('#'));
  inner = trim_white_space(inner);
  if (inner.empty()) return std::nullopt;
  if (size_t slash = inner.rfind('/'); slash != std::string_view::npos) inner = inner.substr(slash + 1);
  std::string key = normalize_link_key(inner);
  if (key.empty()) return std::nullopt;
  return key;
}

void parse_wikilink(std::string_view value, TargetList& targets) {
  value = trim_white_space(value);
  if (value.size() < 4 || !value.starts_with("[[") || !value.ends_with("]]")) return;
  std::string_view inner = value.substr(2, value.size() - 4);
  // "[[a]] [[b]]" also starts and ends with the right brackets; the inner check is what keeps it
  // from passing as one link.
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  if (auto target = split_link_target(inner)) targets.add(std::move(*target));
}

}  // namespace velkor::markdown
