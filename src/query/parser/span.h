// File: query/parser/span.h
//
// Span: a byte range [start, end) of one statement's text. Every token, every
// syntax-tree node and every diagnostic of the Cypher front end carries one;
// an empty span [n, n) marks a position, most often the end of the text.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::query {

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  // The span from the start of `first` to the end of `last`.
  static Span cover(const Span& first, const Span& last) { return {first.start, last.end}; }

  friend bool operator==(const Span&, const Span&) = default;
};

// "[start..end)", the text form used in diagnostics.
inline std::string span_text(const Span& span) {
  return "[" + std::to_string(span.start) + ".." + std::to_string(span.end) + ")";
}

}  // namespace velkor::query
