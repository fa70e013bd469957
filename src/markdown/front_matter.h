// File: markdown/front_matter.h
//
// Front matter: the YAML block a note may open with, between a first line
// "---" and the next line that is "---" once trailing white space is cut.
// Its top-level mapping becomes node properties.
//
//   auto split = split_front_matter(text);
//   if (split.yaml) auto entries = read_front_matter(*split.yaml);
//
// YAML that cannot be read yields no entries. A document whose aliases
// expand past 64 values per byte of its text (an "alias bomb": a few
// hundred bytes standing for 10^8 values) is refused with an error text
// instead of expanded. A
// mapping that repeats a key is repaired once by keeping each top-level
// key's last entry (a repeat inside a nested mapping cannot be repaired).
// Scalar typing follows the YAML 1.2 core schema: plain null, true/false,
// decimal, octal (0o) and hexadecimal (0x) integers and reals; every
// quoted scalar, and every other plain one (dates included), is text.
// Double-quoted escapes give their code points as UTF-8, a surrogate pair
// of \u escapes included; a lone surrogate makes the YAML unreadable.
//
// yaml-cpp is called only from front_matter.cc, which turns its exceptions
// into empty results.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/property_value.h"
#include "core/result.h"

namespace velkor::markdown {

struct FrontMatterSplit {
  std::optional<std::string_view> yaml;  // none when the note has no front matter
  std::string_view body;                 // views into the text given
};

FrontMatterSplit split_front_matter(std::string_view text);

// One top-level entry of the front matter: a string key and its value.
using FrontMatterEntry = std::pair<std::string, core::PropertyValue>;

using FrontMatterResult = core::Result<std::vector<FrontMatterEntry>, std::string>;

// The entries of the first document's top-level mapping, in source order,
// that have a string key and a value with a stored form; empty when the
// YAML cannot be read or its first document is no mapping. Error: the
// aliases expand past the budget.
FrontMatterResult read_front_matter(std::string_view yaml);

// The text of `yaml` with every top-level key's earlier entries removed
// (the repair applied after a "duplicated key" failure).
std::string keep_last_entries(std::string_view yaml);

}  // namespace velkor::markdown
