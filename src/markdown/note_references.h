// File: markdown/note_references.h
//
// The references a note body makes: wikilinks "[[Note]]", embeds
// "![[Note]]", Markdown links to note files "[text](Note.md)" and inline
// tags "#tag". Code is blanked first (commonmark_scan.h), so nothing
// inside a code block or span counts.
//
//   auto refs = scan_wikilinks_and_tags(body);  // refs.links, refs.embeds
//   auto links = collect_markdown_links(body);  // wikilinks, then .md links
//   auto tags = find_inline_tags(blank_code_spans(body));
//
// Targets are lookup keys (link_key.h) in order of first appearance,
// without repeats; tags are kept exactly as written.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::markdown {

struct WikilinkScan {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};

// Wikilinks and embeds of the body, after its code is blanked.
WikilinkScan scan_wikilinks_and_tags(std::string_view body);
// The same for a text whose code is already blanked.
WikilinkScan scan_blanked_wikilinks(std::string_view blanked);

// The body's wikilinks followed by the keys of its Markdown links to note
// files ("*.md" or "*.markdown", no scheme, no fragment-only link).
std::vector<std::string> collect_markdown_links(std::string_view body);

// The key of one Markdown link destination, or none when it names no note.
std::optional<std::string> markdown_link_key(std::string_view destination);

// Every inline tag of `text` (whose code is already blanked), in order,
// without exact repeats: "#" after the start or White_Space, then letters,
// digits, "_", "/" and "-" holding at least one non-digit.
std::vector<std::string> find_inline_tags(std::string_view blanked);

}  // namespace velkor::markdown
