/*
 * Turns a note's path and text into its id, properties, links, embeds, tags and aliases. Front
 * matter fills the properties first, and links are read from them before the note's own fields are
 * written over. The body is then scanned for inline tags and links. Tags and aliases are taken
 * from the finished properties, so the order of these steps matters. Ids are BLAKE3 digests of
 * text, so they depend on neither the run nor the other notes.
 */
#include "markdown/note_parser.h"

#include <unordered_set>

#include "core/blake3.h"
#include "markdown/commonmark_scan.h"
#include "markdown/front_matter.h"
#include "markdown/link_key.h"
#include "markdown/note_references.h"

namespace velkor::markdown {
namespace {

using core::PropertyList;
using core::PropertyMap;
using core::PropertyValue;

// Front-matter entries with these names are dropped. The comparison is exact, so "Key" passes
// while "key" does not.
bool is_reserved_key(std::string_view key) {
  return key == "content_hash" || key == "key" || key == "lsn" || key == "tombstone" || key == "node_id" ||
         key.starts_with("__") || key.starts_with("prop_");
}

core::NodeId id_of_digest(core::Blake3& hasher) {
  std::array<uint8_t, core::NodeId::kSize> bytes{};
  hasher.finalize(bytes);
  return core::NodeId::from_bytes(bytes.data());
}

// Targets of the front-matter values that are whole wikilinks; the fields
// the note sets itself are not looked at.
void collect_front_matter_links(const PropertyMap& properties, TargetList& targets) {
  for (const auto& [name, value] : properties) {
    if (name == "tags" || name == "path" || name == "body" || name == "title" || name == "aliases") continue;
    if (const auto* text = value.get_if<std::string>()) {
      parse_wikilink(*text, targets);
    } else if (const auto* list = value.get_if<PropertyList>()) {
      // Looks one level deep: strings inside a nested list or map are not searched for links.
      for (const auto& item : *list) {
        if (const auto* item_text = item.get_if<std::string>()) parse_wikilink(*item_text, targets);
      }
    }
  }
}

// Merges the inline tags into the "tags" property the front matter gave.
void merge_inline_tags(PropertyMap& properties, const std::vector<std::string>& inline_tags) {
  // Returning early avoids creating an empty "tags" property on a note that has none.
  if (inline_tags.empty()) return;
  auto found = properties.find("tags");
  if (found == properties.end()) {
    PropertyList list(inline_tags.begin(), inline_tags.end());
    properties.emplace("tags", std::move(list));
    return;
  }
  PropertyValue& tags = found->second;
  if (const auto* single = tags.get_if<std::string>()) {
    // A lone string becomes a list with that string first: "a" merged with inline tags a and b
    // gives [a, b].
    PropertyList list{PropertyValue{*single}};
    for (const auto& tag : inline_tags) {
      if (tag != *single) list.emplace_back(tag);
    }
    tags = PropertyValue{std::move(list)};
  } else if (auto* list = tags.get_if<PropertyList>()) {
    // Non-string items stay in the list but cannot match an inline tag, so a number 1 does not
    // hold back the tag "1".
    std::unordered_set<std::string> present;
    for (const auto& item : *list) {
      if (const auto* text = item.get_if<std::string>()) present.insert(*text);
    }
    for (const auto& tag : inline_tags) {
      if (!present.count(tag)) list->emplace_back(tag);
    }
  }
  // Any other kind (number, boolean, map) is left as the front matter gave it.
}

// The string values of a Str property, or of the Str items of a List.
std::vector<std::string> string_items(const PropertyMap& properties, std::string_view name) {
  std::vector<std::string> out;
  auto found = properties.find(name);
  if (found == properties.end()) return out;
  if (const auto* text = found->second.get_if<std::string>()) {
    out.push_back(*text);
  } else if (const auto* list = found->second.get_if<PropertyList>()) {
    for (const auto& item : *list) {
      if (const auto* item_text = item.get_if<std::string>()) out.push_back(*item_text);
    }
  }
  return out;
}

// Borrows TargetList for its ordering only: the first appearance is kept and the text is compared
// unfolded, so "Work" and "work" both stay.
std::vector<std::string> distinct(std::vector<std::string> items) {
  TargetList list;
  for (auto& item : items) list.add(std::move(item));
  return std::move(list).take();
}

// Repeats are dropped after folding, so "My Note" and "my_note" give one alias; an alias made only
// of separators gives none.
std::vector<std::string> alias_keys(const PropertyMap& properties) {
  TargetList aliases;
  for (const auto& alias : string_items(properties, "aliases")) {
    std::string key = normalize_link_key(alias);
    if (!key.empty()) aliases.add(std::move(key));
  }
  return std::move(aliases).take();
}

}  // namespace

std::string_view file_stem(std::string_view path) {
  // Without a "/", rfind returns npos and adding 1 wraps to 0, which keeps the whole path.
  std::string_view name = path.substr(path.rfind('/') + 1);
  // One suffix at most is cut, and case counts: "x.md.md" gives "x.md", and "x.MD" is unchanged.
  if (name.ends_with(".md")) {
    name.remove_suffix(3);
  } else if (name.ends_with(".markdown")) {
    name.remove_suffix(9);
  }
  return name;
}

// Hashes the bytes as given, so the caller must pass a normalized key; "Note" and "note" would
// give different ids.
core::NodeId note_id_of_key(std::string_view key) {
  core::Blake3 hasher;
  hasher.update(key);
  return id_of_digest(hasher);
}

core::NodeId tag_id_of_path(std::string_view tag) {
  core::Blake3 hasher;
  // The prefix sets the tag "x" apart from the note key "x". Its length is spelled out because the
  // literal begins with a NUL, where a plain string_view would end. Changing these bytes changes
  // every tag id.
  hasher.update(std::string_view("\0tag\0", 5));
  hasher.update(tag);
  return id_of_digest(hasher);
}

std::string content_hash_hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  core::Blake3 hasher;
  hasher.update(text);
  std::string out;
  for (uint8_t byte : hasher.finalize()) {
    // High four bits first, so the byte 0xAF is written "af".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

ParsedNote parse_note(std::string_view path, std::string_view text) {
  ParsedNote note;
  note.path = std::string(path);
  FrontMatterSplit split = split_front_matter(text);
  if (split.yaml) {
    FrontMatterResult entries = read_front_matter(*split.yaml);
    if (!entries.ok()) {
      // A refusal ends only the front matter: the body, key, title and links are still filled in
      // below.
      note.refusal = std::move(entries).error();
    } else {
      for (auto& [key, value] : entries.value()) {
        if (!is_reserved_key(key)) note.properties.insert_or_assign(std::move(key), std::move(value));
      }
    }
  }
  // Runs before "key" is set, since that field is not among the skipped names: a file called
  // "[[x]].md" would otherwise link to "x" through its own key.
  TargetList front_matter_links;
  collect_front_matter_links(note.properties, front_matter_links);

  std::string_view stem = file_stem(path);
  note.key = normalize_link_key(stem);
  auto title = note.properties.find("title");
  // A title of another type, such as the number in "title: 2024", is replaced by the file stem.
  if (title == note.properties.end() || !title->second.get_if<std::string>()) {
    note.properties.insert_or_assign("title", PropertyValue{std::string(stem)});
  }
  // Assigning rather than inserting lets the note's real path and body replace front-matter
  // entries of the same name.
  note.properties.insert_or_assign("path", PropertyValue{note.path});
  note.properties.insert_or_assign("body", PropertyValue{std::string(split.body)});
  note.properties.insert_or_assign("key", PropertyValue{note.key});
  // Covers the whole text, so an edit to the front matter alone also changes the hash.
  note.properties.insert_or_assign("content_hash", PropertyValue{content_hash_hex(text)});

  // One blanking serves the tags, the wikilinks and the embeds; the results
  // are those of the separate scans, each of which blanks the same way.
  std::string blanked = blank_code_spans(split.body);
  merge_inline_tags(note.properties, find_inline_tags(blanked));

  WikilinkScan wikilinks = scan_blanked_wikilinks(blanked);
  TargetList links;
  // Sets the order of note.links: wikilinks, then Markdown links, then front-matter links, each
  // key staying where it first appeared.
  for (auto& key : wikilinks.links) links.add(std::move(key));
  for (const auto& destination : link_destinations(split.body)) {
    if (auto key = markdown_link_key(destination)) links.add(std::move(*key));
  }
  for (const auto& key : front_matter_links.keys()) links.add(key);
  note.links = std::move(links).take();
  note.embeds = std::move(wikilinks.embeds);
  // Must follow merge_inline_tags, or tags written in the body would be missing here.
  note.tags = distinct(string_items(note.properties, "tags"));
  note.aliases = alias_keys(note.properties);
  note.id = note_id_of_key(note.key);
  return note;
}

}  // namespace velkor::markdown
