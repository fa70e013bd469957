// File: markdown/link_key.h
//
// Lookup keys: the one normal form in which notes, aliases and the targets
// of links and embeds meet. Two references name the same note exactly when
// their keys are equal byte for byte.
//
//   normalize_link_key("  My -- Note ")      == "my-note"
//   split_link_target("Folder/Note#Head|Shown") == "note"
//
// Pure functions of their text; thread-safe. Input is expected to be valid
// UTF-8; an ill-formed byte is carried through as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velkor::markdown {

// A list of keys in order of first appearance, without repeats.
class TargetList {
 public:
  // False when `key` was already present.
  bool add(std::string key);
  bool contains(const std::string& key) const { return seen_.count(key) != 0; }
  const std::vector<std::string>& keys() const { return keys_; }
  std::vector<std::string> take() && { return std::move(keys_); }

 private:
  std::vector<std::string> keys_;
  std::unordered_set<std::string> seen_;
};

// True for a Unicode White_Space code point.
bool is_white_space(char32_t c);
// `text` without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Lower-cased (full mapping, one character at a time), separator runs
// (" ", "-", "_", White_Space) as one "-", no leading or trailing "-".
std::string normalize_link_key(std::string_view text);

// The key that the inside of a wikilink names: the display text after "|"
// and the heading after "#" dropped, folders before the last "/" ignored;
// none when nothing is left.
std::optional<std::string> split_link_target(std::string_view inner);

// Adds the target of a front-matter value that is a whole wikilink
// ("[[...]]" after trimming, no "[[", "]]" or line break inside).
void parse_wikilink(std::string_view value, TargetList& targets);

}  // namespace velkor::markdown
