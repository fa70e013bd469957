// File: markdown/note_parser.h
//
// parse_note: one note file (its path relative to the vault and its text)
// in; its identity, node properties and references out. Pure: it reads no
// file, touches no store and never fails; front matter that cannot be read
// costs the note its front-matter properties and nothing else.
//
//   ParsedNote note = parse_note("daily/My Note.md", text);
//   note.key == "my-note";   note.id == note_id_of_key("my-note");
//
// Ids are the first 16 bytes of a BLAKE3 digest, used without UUID version
// or variant bits, so the same key or tag path has the same id in every
// load: a note key k hashes k, a tag path t hashes "\0tag\0" followed by t.
//
// Thread safety: pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::markdown {

struct ParsedNote {
  std::string key;                   // normalize_link_key of the file stem; may be empty
  std::string path;                  // as the walk gave it
  std::vector<std::string> links;    // body wikilinks, body Markdown links, front-matter wikilinks
  std::vector<std::string> embeds;   // body embeds
  std::vector<std::string> tags;     // as written, no repeats
  std::vector<std::string> aliases;  // normalised, no repeats, none empty
  core::NodeId id;
  core::PropertyMap properties;
  // Why the note cannot be loaded (its front matter expands too far).
  std::optional<std::string> refusal;
};

ParsedNote parse_note(std::string_view path, std::string_view text);

// The last "/"-separated segment of `path` without a final ".md", or else
// without a final ".markdown".
std::string_view file_stem(std::string_view path);

core::NodeId note_id_of_key(std::string_view key);
core::NodeId tag_id_of_path(std::string_view tag);

// BLAKE3 of `text` as 64 lower-case hexadecimal digits.
std::string content_hash_hex(std::string_view text);

}  // namespace velkor::markdown
