#include "markdown/note_references.h"

#include <unicode/uchar.h>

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

// The characters a tag is made of: letters, numbers, "_", "/" and "-".
// A tag needs at least one that is not a number.
enum class TagChar { kNone, kNumber, kOther };

TagChar tag_char(char32_t c) {
  if (c == '_' || c == '/' || c == '-') return TagChar::kOther;
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return TagChar::kOther;
    return c >= '0' && c <= '9' ? TagChar::kNumber : TagChar::kNone;
  }
  uint32_t category = U_GET_GC_MASK(static_cast<UChar32>(c));
  if (category & U_GC_L_MASK) return TagChar::kOther;
  if (category & U_GC_N_MASK) return TagChar::kNumber;
  return TagChar::kNone;
}

core::Utf8Char char_at(std::string_view text, size_t pos) {
  if (auto c = core::decode_utf8_char(text, pos)) return *c;
  return core::Utf8Char{0xFFFD, 1};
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

// The tag rule as a pattern is (?:^|\s)#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*)
// with Unicode White_Space for \s and "^" the start of the text, matched
// left to right without overlap. Its greedy runs always take the whole run
// of tag characters after "#", so a match is: "#" at the start or after
// White_Space, then that whole run, provided it holds a non-number. A
// match ends on a tag character, never on white space, so the white space
// a following match needs is never part of the one before. The scan is
// written out rather than left to RE2: the Arrow libraries linked into the
// same binaries export a different RE2 build under the same symbol names.
std::vector<std::string> find_inline_tags(std::string_view blanked) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  bool after_space = true;  // the start of the text counts as "^"
  for (size_t pos = 0; pos < blanked.size();) {
    auto c = char_at(blanked, pos);
    if (c.code_point == '#' && after_space) {
      size_t end = pos + 1;
      bool has_other = false;
      while (end < blanked.size()) {
        auto t = char_at(blanked, end);
        TagChar kind = tag_char(t.code_point);
        if (kind == TagChar::kNone) break;
        has_other = has_other || kind == TagChar::kOther;
        end += t.length;
      }
      if (has_other) {
        std::string tag(blanked.substr(pos + 1, end - pos - 1));
        if (seen.insert(tag).second) tags.push_back(std::move(tag));
        after_space = false;
        pos = end;
        continue;
      }
    }
    after_space = is_white_space(c.code_point);
    pos += c.length;
  }
  return tags;
}

}  // namespace velkor::markdown
