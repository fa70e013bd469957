#include "markdown/front_matter.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "core/stack_room.h"
#include "core/utf8.h"
#include "markdown/link_key.h"

namespace velkor::markdown {
namespace {

constexpr std::string_view kTooLargeMessage =
    "front matter expands its YAML aliases past 64 values per byte of the note";
constexpr std::string_view kTooDeepMessage =
    "front matter nests its YAML values deeper than this thread's stack holds (the thread's stack size is the limit)";

// ---- Scalar typing.

enum class ScalarKind { kNull, kBool, kInt, kReal, kString };

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_int(std::string_view t) {
  if (t.starts_with("0o")) return all_of(t.substr(2), is_octal);
  if (t.starts_with("0x")) return all_of(t.substr(2), is_hex);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return all_of(t, is_digit);
}

bool is_core_real(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // (\.[0-9]+ | [0-9]+(\.[0-9]*)?) ([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

ScalarKind plain_scalar_kind(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return ScalarKind::kNull;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return ScalarKind::kBool;
  }
  if (is_core_int(t)) return ScalarKind::kInt;
  if (is_core_real(t)) return ScalarKind::kReal;
  return ScalarKind::kString;
}

ScalarKind scalar_kind(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "tag:yaml.org,2002:str" || tag == "!") return ScalarKind::kString;
  if (tag == "tag:yaml.org,2002:null") return ScalarKind::kNull;
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::kBool;
  if (tag == "tag:yaml.org,2002:int") return ScalarKind::kInt;
  if (tag == "tag:yaml.org,2002:float") return ScalarKind::kReal;
  return plain_scalar_kind(node.Scalar());
}

std::optional<core::PropertyValue> int_value(std::string_view t) {
  int base = 10;
  bool negative = false;
  if (t.starts_with("0o")) {
    base = 8, t.remove_prefix(2);
  } else if (t.starts_with("0x")) {
    base = 16, t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string digits(t);
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (digits.empty() || errno != 0 || *end != '\0') return std::nullopt;
  if (negative) {
    if (magnitude > 9223372036854775808ULL) return std::nullopt;
    return core::PropertyValue{static_cast<int64_t>(0ULL - magnitude)};
  }
  if (magnitude > 9223372036854775807ULL) return std::nullopt;
  return core::PropertyValue{static_cast<int64_t>(magnitude)};
}

std::optional<core::PropertyValue> real_value(const std::string& t) {
  // Only decimal spellings have a stored form; .inf and .nan do not.
  if (t.find_first_of("nN") != std::string::npos || t.find_first_of("iI") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0') return std::nullopt;
  return core::PropertyValue{value};
}

// ---- Escapes yaml-cpp decodes wrongly.
//
// yaml-cpp turns the double-quoted escapes \N (U+0085) and \_ (U+00A0)
// into the bare bytes 0x85 and 0xA0 instead of their UTF-8 encodings, and
// refuses a surrogate pair written as two \u escapes (JSON's way of writing
// a character above U+FFFF, which YAML 1.2 keeps). Every other escape it
// decodes right.

// `text` with each bare 0x85 / 0xA0 byte re-encoded as its code point.
// The front matter is valid UTF-8 and every other escape yields whole
// characters, so such a byte can only have come from \N or \_.
std::string with_escapes_encoded(const std::string& text) {
  if (core::is_valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t pos = 0; pos < text.size();) {
    if (auto c = core::decode_utf8_char(text, pos)) {
      out.append(text, pos, c->length);
      pos += c->length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == 0x85 || byte == 0xA0) {
      core::append_utf8(out, byte);
    } else {
      out.push_back(text[pos]);  // left for the staging check to refuse
    }
    ++pos;
  }
  return out;
}

std::optional<uint32_t> hex4_at(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  uint32_t value = 0;
  for (size_t k = pos + 2; k < pos + 6; ++k) {
    const char c = text[k];
    if (!is_hex(c)) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// When yaml-cpp stopped on a high-surrogate \u escape that ends at byte
// `end` and a low-surrogate \u escape follows it, rewrites the pair as the
// single \U escape of the character it stands for and returns true.
bool join_surrogate_pair(std::string& yaml, size_t end) {
  if (end < 6) return false;
  const size_t start = end - 6;
  const auto high = hex4_at(yaml, start);
  const auto low = hex4_at(yaml, end);
  if (!high || !low || *high < 0xD800 || *high > 0xDBFF || *low < 0xDC00 || *low > 0xDFFF) return false;
  const uint32_t code_point = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
  char escape[11];
  std::snprintf(escape, sizeof escape, "\\U%08X", code_point);
  yaml.replace(start, 12, escape);
  return true;
}

std::optional<core::PropertyValue> scalar_value(const YAML::Node& node) {
  const std::string text = with_escapes_encoded(node.Scalar());
  switch (scalar_kind(node)) {
    case ScalarKind::kNull:
      return std::nullopt;
    case ScalarKind::kBool:
      return core::PropertyValue{text == "true" || text == "True" || text == "TRUE"};
    case ScalarKind::kInt:
      return int_value(text);
    case ScalarKind::kReal:
      return real_value(text);
    case ScalarKind::kString:
      return core::PropertyValue{text};
  }
  return std::nullopt;
}

std::optional<std::string> string_key(const YAML::Node& key) {
  if (!key.IsScalar() || scalar_kind(key) != ScalarKind::kString) return std::nullopt;
  return with_escapes_encoded(key.Scalar());
}

// The values a walk of the document may visit. yaml-cpp keeps an alias as
// a second reference to its anchor's node, so a walk that follows aliases
// visits a node once per path to it: eight levels of ten aliases each turn
// a 500-byte note into 10^8 values. A walk stops once the budget, a fixed
// multiple of the text's size, is spent, and the front matter is refused.
// An alias inside the node it names (a: &x [*x]) expands without end, one
// level deeper each time: a walk is spent as well when it goes deeper than
// any text can nest (yaml-cpp refuses text nested past 2000 levels), before
// its recursion exhausts the stack, or sooner where the running thread's
// stack runs low (a thread made with a small stack).
class ExpansionBudget {
 public:
  explicit ExpansionBudget(size_t text_size) : left_(kValuesPerByte * text_size + kBaseValues) {}

  // False once the budget is spent.
  bool take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }
  // take() for a value `depth` levels below the document's root.
  bool take(size_t depth) {
    if (depth > kMaxDepth) left_ = 0;
    if (core::stack_room_below(kStackReserve)) {
      left_ = 0;
      out_of_stack_ = true;
    }
    return take();
  }
  bool spent() const { return left_ == 0; }
  // True when the walk stopped for the thread's stack, not its size.
  bool out_of_stack() const { return out_of_stack_; }
  std::string_view message() const { return out_of_stack_ ? kTooDeepMessage : kTooLargeMessage; }

 private:
  // Stack kept free below a walk: yaml-cpp's iteration and the values'
  // copies and frees.
  static constexpr size_t kStackReserve = 64 * 1024;
  bool out_of_stack_ = false;
  static constexpr size_t kValuesPerByte = 64;
  static constexpr size_t kBaseValues = 4096;
  static constexpr size_t kMaxDepth = 2048;
  size_t left_;
};

std::optional<core::PropertyValue> to_property_value(const YAML::Node& node, ExpansionBudget& budget,
                                                     size_t depth = 1) {
  if (!budget.take(depth)) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return scalar_value(node);
    case YAML::NodeType::Sequence: {
      core::PropertyList items;
      for (const auto& item : node) {
        if (auto value = to_property_value(item, budget, depth + 1)) items.push_back(std::move(*value));
        if (budget.spent()) return std::nullopt;
      }
      return core::PropertyValue{std::move(items)};
    }
    case YAML::NodeType::Map: {
      core::PropertyMap entries;
      for (const auto& entry : node) {
        auto key = string_key(entry.first);
        if (!key) continue;
        if (auto value = to_property_value(entry.second, budget, depth + 1)) entries[*key] = std::move(*value);
        if (budget.spent()) return std::nullopt;
      }
      return core::PropertyValue{std::move(entries)};
    }
    default:  // null, undefined
      return std::nullopt;
  }
}

// yaml-cpp accepts a mapping that repeats a key; YAML does not. Keys are
// equal when their scalar kind and text are. Stops (false) once `budget`
// is spent.
bool has_duplicate_key(const YAML::Node& node, ExpansionBudget& budget, size_t depth = 0) {
  if (!budget.take(depth)) return false;
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (has_duplicate_key(item, budget, depth + 1)) return true;
      if (budget.spent()) return false;
    }
    return false;
  }
  if (!node.IsMap()) return false;
  std::set<std::pair<ScalarKind, std::string>> keys;
  for (const auto& entry : node) {
    if (entry.first.IsScalar() &&
        !keys.insert({scalar_kind(entry.first), entry.first.Scalar()}).second) {
      return true;
    }
    if (has_duplicate_key(entry.second, budget, depth + 1)) return true;
    if (budget.spent()) return false;
  }
  return false;
}

enum class ReadStatus { kRead, kDuplicatedKey, kFailed, kTooLarge, kTooDeep };

// yaml-cpp's parser recurses once per nesting level of the text (measured
// about 210 bytes of stack a level; this is that with margin), and refuses
// text nested past 2000 levels.
constexpr size_t kParseLevelStackBytes = 384;
constexpr size_t kParseStackReserve = 64 * 1024;
constexpr size_t kParserMostLevels = 2048;

std::vector<std::string_view> split_lines(std::string_view text);

// At least how deep the text nests: per line, its indentation (a block
// level needs one more column) and the block indicators on it ("- - a"
// opens two), plus the flow brackets open there. Brackets inside quotes
// count too, which only makes the bound larger.
size_t nesting_bound(std::string_view text) {
  size_t most = 0;
  size_t flow = 0;
  for (std::string_view line : split_lines(text)) {
    size_t level = 0;
    while (level < line.size() && line[level] == ' ') ++level;
    for (size_t i = level; i < line.size(); ++i) {
      const char c = line[i];
      const bool indicator = (c == '-' || c == '?' || c == ':') &&
                             (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\n' || line[i + 1] == '\r');
      if (indicator) ++level;
      if (c == '[' || c == '{') {
        ++flow;
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      }
      most = std::max(most, level + flow);
    }
    most = std::max(most, level + flow);
  }
  return most;
}

// False when yaml-cpp could not parse text nested like `yaml` on the running
// thread's stack.
bool room_to_parse(std::string_view yaml) {
  const size_t levels = std::min(nesting_bound(yaml), kParserMostLevels);
  return !core::stack_room_below(kParseStackReserve + levels * kParseLevelStackBytes);
}

// Reads the first document; kDuplicatedKey when any mapping of the text
// repeats a key, kTooLarge when its aliases expand past the budget.
ReadStatus load_first_document(std::string_view yaml_text, YAML::Node& first) {
  if (!room_to_parse(yaml_text)) return ReadStatus::kTooDeep;
  std::string yaml(yaml_text);
  for (;;) {
    try {
      std::vector<YAML::Node> documents = YAML::LoadAll(yaml);
      for (const auto& document : documents) {
        ExpansionBudget budget(yaml.size());
        if (has_duplicate_key(document, budget)) return ReadStatus::kDuplicatedKey;
        if (budget.spent()) return budget.out_of_stack() ? ReadStatus::kTooDeep : ReadStatus::kTooLarge;
      }
      if (!documents.empty()) first = documents.front();
      return ReadStatus::kRead;
    } catch (const YAML::ParserException& e) {
      // Each retry removes one escape pair, so the loop ends.
      if (e.mark.pos < 0 || !join_surrogate_pair(yaml, static_cast<size_t>(e.mark.pos))) {
        return ReadStatus::kFailed;
      }
    } catch (const std::exception&) {
      return ReadStatus::kFailed;
    }
  }
}

FrontMatterResult entries_of(const YAML::Node& document, size_t text_size) {
  std::vector<FrontMatterEntry> out;
  if (!document.IsMap()) return out;
  ExpansionBudget budget(text_size);
  try {
    for (const auto& entry : document) {
      auto key = string_key(entry.first);
      if (!key) continue;
      if (auto value = to_property_value(entry.second, budget)) out.emplace_back(std::move(*key), std::move(*value));
      if (budget.spent()) return core::Err(std::string(budget.message()));
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// Lines of `text`, each with its line feed (the last may lack one).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The key of a line that starts a top-level entry, or none.
std::optional<std::string_view> entry_key(std::string_view line) {
  if (line.empty() || line[0] == '#' || line[0] == '-') return std::nullopt;
  auto first = core::decode_utf8_char(line, 0);
  if (first && is_white_space(first->code_point)) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 < line.size()) {
    auto next = core::decode_utf8_char(line, colon + 1);
    if (!next || !is_white_space(next->code_point)) return std::nullopt;
  }
  std::string_view key = trim_white_space(line.substr(0, colon));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view text) {
  size_t opening = 0;
  if (text.starts_with("---\n")) {
    opening = 4;
  } else if (text.starts_with("---\r\n")) {
    opening = 5;
  } else {
    return FrontMatterSplit{std::nullopt, text};
  }
  for (size_t start = opening; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with("---") && trim_white_space(line.substr(3)).empty()) {
      return FrontMatterSplit{text.substr(opening, start - opening), text.substr(end)};
    }
    start = end;
  }
  return FrontMatterSplit{std::nullopt, text};
}

std::string keep_last_entries(std::string_view yaml) {
  struct Entry {
    std::optional<std::string_view> key;
    std::string text;
  };
  std::vector<Entry> entries;
  for (std::string_view line : split_lines(yaml)) {
    if (auto key = entry_key(line)) {
      entries.push_back(Entry{key, std::string(line)});
    } else if (entries.empty()) {
      entries.push_back(Entry{std::nullopt, std::string(line)});
    } else {
      entries.back().text.append(line);
    }
  }
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key) last[*entries[i].key] = i;
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].key || last[*entries[i].key] == i) out += entries[i].text;
  }
  return out;
}

FrontMatterResult read_front_matter(std::string_view yaml) {
  YAML::Node document;
  switch (load_first_document(yaml, document)) {
    case ReadStatus::kRead:
      return entries_of(document, yaml.size());
    case ReadStatus::kFailed:
      return std::vector<FrontMatterEntry>{};
    case ReadStatus::kTooLarge:
      return core::Err(std::string(kTooLargeMessage));
    case ReadStatus::kTooDeep:
      return core::Err(std::string(kTooDeepMessage));
    case ReadStatus::kDuplicatedKey:
      break;
  }
  YAML::Node repaired;
  const std::string kept = keep_last_entries(yaml);
  switch (load_first_document(kept, repaired)) {
    case ReadStatus::kRead:
      return entries_of(repaired, kept.size());
    case ReadStatus::kTooLarge:
      return core::Err(std::string(kTooLargeMessage));
    case ReadStatus::kTooDeep:
      return core::Err(std::string(kTooDeepMessage));
    default:
      return std::vector<FrontMatterEntry>{};
  }
}

}  // namespace velkor::markdown
