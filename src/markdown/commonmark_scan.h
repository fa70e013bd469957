// File: markdown/commonmark_scan.h
//
// The two things the vault loader asks of a CommonMark parser: where the
// code is (to hide it from the wikilink and tag patterns) and where the
// links point.
//
// md4c does the parsing. It was chosen over cmark because its text
// callbacks point into the input, so code ranges come out as exact byte
// offsets, and its link spans carry the destination with reference
// definitions already resolved. md4c reports no offsets for the fences of
// a code block or the backticks of a code span; they are found next to the
// exact offsets of the code itself (see the .cc). No syntax extension is
// switched on: only code blocks, code spans and links are used.
//
// Pure functions; thread-safe (md4c keeps its state per call).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor::markdown {

// `text` with every code block (fences and info string included) and every
// code span (backticks included) overwritten by spaces. Same length, same
// offsets; valid UTF-8 when `text` is.
std::string blank_code_spans(std::string_view text);

// The destinations of the links of `text`, in order: inline links,
// reference links (definitions resolved) and autolinks; images are no
// links. Entities are decoded and backslash escapes removed.
std::vector<std::string> link_destinations(std::string_view text);

}  // namespace velkor::markdown
