#include "markdown/note_references.h"

#include <re2/re2.h>

#include <cassert>
#include <unordered_set>

#include "core/utf8.h"
#include "markdown/commonmark_scan.h"
#include "markdown/link_key.h"

namespace velkor::markdown {
namespace {

// A wikilink is "[[", one or more bytes other than "[", "]", CR and LF,
// then "]]"; a "!" right before it makes it an embed. Matches are taken
// left to right without overlap; as the inside holds no "]", the shortest
// match is the only one.
struct Wikilink {
  size_t end = 0;  // one past the closing brackets
  bool embed = false;
  std::string_view inner;
};

std::optional<Wikilink> next_wikilink(std::string_view text, size_t from) {
  for (size_t open = text.find("[[", from); open != std::string_view::npos; open = text.find("[[", open + 1)) {
    size_t close = text.find_first_of("[]\r\n", open + 2);
    if (close == std::string_view::npos || close == open + 2) continue;
    if (text.compare(close, 2, "]]") != 0) continue;
    bool embed = open > from && text[open - 1] == '!';
    return Wikilink{close + 2, embed, text.substr(open + 2, close - open - 2)};
  }
  return std::nullopt;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool has_scheme(std::string_view destination) {
  size_t colon = destination.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  char first = destination[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(destination[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return core::utf8_lossy(bytes);
}

bool ends_with_ascii_case_insensitive(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

const RE2& tag_pattern() {
  // "\s" of the tag rule is Unicode White_Space: the ASCII controls, NEL and
  // the separators (\p{Z}); RE2's own "\s" is ASCII only. "^" is the start
  // of the whole text (RE2 is not in multi-line mode).
  static const RE2 pattern(
      R"((?:^|[\t\n\x{0B}\f\r\x{85}\p{Z}])#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  assert(pattern.ok() && "the tag pattern compiles");
  return pattern;
}

}  // namespace

WikilinkScan scan_wikilinks_and_tags(std::string_view body) { return scan_blanked_wikilinks(blank_code_spans(body)); }

WikilinkScan scan_blanked_wikilinks(std::string_view text) {
  TargetList links;
  TargetList embeds;
  for (size_t from = 0;;) {
    auto link = next_wikilink(text, from);
    if (!link) break;
    from = link->end;
    auto target = split_link_target(link->inner);
    if (!target) continue;
    (link->embed ? embeds : links).add(std::move(*target));
  }
  return WikilinkScan{std::move(links).take(), std::move(embeds).take()};
}

std::optional<std::string> markdown_link_key(std::string_view destination) {
  destination = trim_white_space(destination);
  if (destination.empty() || destination.front() == '#') return std::nullopt;
  if (destination.size() > 1 &&
      (destination.starts_with("//") || destination.find("://") != std::string_view::npos)) {
    return std::nullopt;
  }
  if (has_scheme(destination)) return std::nullopt;
  destination = destination.substr(0, destination.find_first_of("?#"));
  if (size_t slash = destination.find_last_of("/\\"); slash != std::string_view::npos) {
    destination = destination.substr(slash + 1);
  }
  std::string name = percent_decode(destination);
  std::string_view rest = name;
  if (ends_with_ascii_case_insensitive(rest, ".md")) {
    rest.remove_suffix(3);
  } else if (ends_with_ascii_case_insensitive(rest, ".markdown")) {
    rest.remove_suffix(9);
  } else {
    return std::nullopt;
  }
  if (rest.find_first_of("#/:?\\") != std::string_view::npos) return std::nullopt;
  std::string key = normalize_link_key(rest);
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<std::string> collect_markdown_links(std::string_view body) {
  TargetList targets;
  for (auto& key : scan_wikilinks_and_tags(body).links) targets.add(std::move(key));
  for (const auto& destination : link_destinations(body)) {
    if (auto key = markdown_link_key(destination)) targets.add(std::move(*key));
  }
  return std::move(targets).take();
}

std::vector<std::string> find_inline_tags(std::string_view blanked) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(blanked.data(), blanked.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= blanked.size() &&
         tag_pattern().Match(input, pos, blanked.size(), RE2::UNANCHORED, groups, 2)) {
    std::string tag(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - blanked.data()) + groups[0].size();
    // A match is never empty ("#" at least), so the scan advances.
    pos = end;
    if (seen.insert(tag).second) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace velkor::markdown
