#include "markdown/commonmark_scan.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace velkor::markdown {
namespace {

constexpr size_t kNone = SIZE_MAX;
constexpr size_t kMaxParsedSize = UINT32_MAX;

// The offset of `p` in `text`, or kNone when md4c handed out a pointer of
// its own (a replacement for NUL, a synthesised space).
size_t offset_in(std::string_view text, const MD_CHAR* p) {
  auto address = reinterpret_cast<uintptr_t>(p);
  auto begin = reinterpret_cast<uintptr_t>(text.data());
  if (address < begin || address > begin + text.size()) return kNone;
  return static_cast<size_t>(address - begin);
}

// The byte range [first, last) covered by the code text of one code span
// or block, as md4c reported it.
struct CodeExtent {
  size_t first = kNone;
  size_t last = 0;

  void add(size_t begin, size_t end) {
    first = std::min(first, begin);
    last = std::max(last, end);
  }
  bool empty() const { return first == kNone; }
};

class CodeBlanker {
 public:
  explicit CodeBlanker(std::string_view text) : text_(text), out_(text) {}

  std::string run() {
    MD_PARSER parser{};
    parser.flags = 0;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<CodeBlanker*>(self)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
      return static_cast<CodeBlanker*>(self)->leave_block(type);
    };
    parser.enter_span = [](MD_SPANTYPE type, void*, void* self) {
      return static_cast<CodeBlanker*>(self)->enter_span(type);
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* self) {
      return static_cast<CodeBlanker*>(self)->leave_span(type);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE size, void* self) {
      return static_cast<CodeBlanker*>(self)->on_text(type, p, size);
    };
    md_parse(text_.data(), static_cast<MD_SIZE>(text_.size()), &parser, this);
    finish_block(text_.size());
    return std::move(out_);
  }

 private:
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type != MD_BLOCK_CODE) return 0;
    finish_block(cursor_);
    in_block_ = true;
    block_ = CodeExtent{};
    block_lower_ = cursor_;
    fence_char_ = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail)->fence_char;
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    if (type != MD_BLOCK_CODE) return 0;
    in_block_ = false;
    block_pending_ = true;
    return 0;
  }

  int enter_span(MD_SPANTYPE type) {
    if (type == MD_SPAN_CODE) in_span_ = true, span_ = CodeExtent{};
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    if (type != MD_SPAN_CODE) return 0;
    in_span_ = false;
    if (!span_.empty()) blank_code_span();
    return 0;
  }

  int on_text(MD_TEXTTYPE, const MD_CHAR* p, MD_SIZE size) {
    size_t begin = offset_in(text_, p);
    if (begin == kNone) return 0;
    size_t end = std::min(begin + size, text_.size());
    if (block_pending_) finish_block(begin);
    if (in_block_) block_.add(begin, end);
    if (in_span_) span_.add(begin, end);
    cursor_ = std::max(cursor_, end);
    return 0;
  }

  void blank(size_t begin, size_t end) {
    end = std::min(end, out_.size());
    for (size_t i = begin; i < end; ++i) out_[i] = ' ';
  }

  // A code span is a run of backticks, its content and an equal run. md4c
  // reports the content without one stripped space (or line break) at
  // each end, so the runs sit next to it, after at most that one byte.
  void blank_code_span() {
    size_t begin = span_.first;
    if (begin > 0 && text_[begin - 1] != '`') {
      if (text_[begin - 1] == '\n' && begin > 1 && text_[begin - 2] == '\r') --begin;
      --begin;
    }
    while (begin > 0 && text_[begin - 1] == '`') --begin;
    size_t end = span_.last;
    if (end < text_.size() && text_[end] != '`') {
      if (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') ++end;
      ++end;
    }
    while (end < text_.size() && text_[end] == '`') ++end;
    blank(begin, end);
  }

  // Called once the first input after a code block is known (or the text
  // ended): the block lies between the end of the text before it and
  // `upper`; between those only Markdown structure can sit (blank lines,
  // container markers), never other text.
  void finish_block(size_t upper) {
    if (!block_pending_) return;
    block_pending_ = false;
    if (fence_char_ == 0) {
      if (!block_.empty()) blank(block_.first, block_.last);
      return;
    }
    size_t content_begin = block_.empty() ? upper : block_.first;
    // The opening fence: the first run of three fence characters after the
    // text before the block.
    std::string run(3, static_cast<char>(fence_char_));
    size_t open = text_.substr(0, content_begin).find(run, block_lower_);
    if (open == std::string_view::npos) {
      if (!block_.empty()) blank(block_.first, block_.last);
      return;
    }
    size_t open_length = 0;
    while (open + open_length < text_.size() && text_[open + open_length] == fence_char_) ++open_length;
    size_t after_open = text_.find('\n', open);
    after_open = after_open == std::string_view::npos ? text_.size() : after_open + 1;
    size_t end = block_.empty() ? std::min(after_open, upper) : block_.last;
    if (auto close = closing_fence(std::max(end, after_open), upper, open_length)) end = *close;
    blank(open, std::max(end, std::min(after_open, upper)));
  }

  // The end of the closing fence line that starts at or after `from` and
  // before `upper`: a line holding, after spaces, tabs and block-quote
  // markers, a run of at least `length` fence characters and then only
  // white space.
  std::optional<size_t> closing_fence(size_t from, size_t upper, size_t length) const {
    size_t line = from;
    while (line < upper) {
      size_t line_end = text_.find('\n', line);
      line_end = line_end == std::string_view::npos ? text_.size() : line_end;
      size_t i = line;
      while (i < line_end && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '>')) ++i;
      size_t run = 0;
      while (i + run < line_end && text_[i + run] == fence_char_) ++run;
      bool rest_blank = true;
      for (size_t k = i + run; k < line_end; ++k) {
        if (text_[k] != ' ' && text_[k] != '\t' && text_[k] != '\r') rest_blank = false;
      }
      if (run >= length && rest_blank) return std::min(line_end + 1, text_.size());
      line = line_end + 1;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::string out_;
  size_t cursor_ = 0;  // end of the last input md4c reported
  bool in_span_ = false;
  CodeExtent span_;
  bool in_block_ = false;
  bool block_pending_ = false;
  CodeExtent block_;
  size_t block_lower_ = 0;
  MD_CHAR fence_char_ = 0;
};

std::optional<char32_t> numeric_entity(std::string_view entity) {
  // "&#123;" or "&#x1F;"
  if (entity.size() < 4 || entity[1] != '#') return std::nullopt;
  bool hex = entity[2] == 'x' || entity[2] == 'X';
  std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return char32_t{0xFFFD};
  return static_cast<char32_t>(value);
}

std::string named_entity(std::string_view entity) {
  struct Named {
    std::string_view name;
    std::string_view text;
  };
  // The entities that can matter in a file destination; any other is kept
  // as written (it can only make a destination match no note).
  static constexpr Named kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\u00a0"},
      {"&num;", "#"}, {"&percnt;", "%"}, {"&sol;", "/"}, {"&colon;", ":"}, {"&quest;", "?"},
  };
  for (const auto& named : kNamed) {
    if (entity == named.name) return std::string(named.text);
  }
  return std::string(entity);
}

std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string out;
  if (attribute.text == nullptr) return out;
  for (size_t i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    std::string_view part(attribute.text + attribute.substr_offsets[i],
                          attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
    switch (attribute.substr_types[i]) {
      case MD_TEXT_ENTITY:
        if (auto c = numeric_entity(part)) {
          core::append_utf8(out, *c);
        } else {
          out += named_entity(part);
        }
        break;
      case MD_TEXT_NULLCHAR:
        core::append_utf8(out, 0xFFFD);
        break;
      default:
        out.append(part);
    }
  }
  return out;
}

// md4c's inline pass takes time proportional to the lines of a block for
// every link it resolves, so one paragraph of many thousand lines, each with
// a link, takes minutes. Pieces of a note are parsed one after another
// instead: a piece ends before the first line, after kMaxBlockLines lines
// without a blank one, that can start a block of its own at the top level:
// a line that starts in its first column (not indented code, not a
// continued block quote) outside a fenced code block. For every note whose
// blocks are shorter, the one piece is the whole note. In a longer block,
// only what spans a cut (a code span or link over that line break, a
// reference defined in another piece) is read differently.
constexpr size_t kMaxBlockLines = 1000;

// The length of the fence run that opens a top-level fenced code block on
// `line` (at most three spaces of indent, three or more backticks or
// tildes; an info string after backticks holds none), or 0.
size_t fence_opening(std::string_view line, char& fence_char) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return 0;
  const char c = line[i];
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == c) ++run;
  if (run < 3) return 0;
  if (c == '`' && line.find('`', i + run) != std::string_view::npos) return 0;
  fence_char = c;
  return run;
}

bool closes_fence(std::string_view line, char fence_char, size_t length) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  size_t run = 0;
  while (i + run < line.size() && line[i + run] == fence_char) ++run;
  if (run < length) return false;
  for (size_t k = i + run; k < line.size(); ++k) {
    if (line[k] != ' ' && line[k] != '\t' && line[k] != '\r') return false;
  }
  return true;
}

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::vector<std::string_view> md4c_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t piece_begin = 0;
  size_t block_lines = 0;
  size_t fence_length = 0;  // of the open top-level fence, 0 when none
  char fence_char = 0;
  for (size_t line_begin = 0; line_begin < text.size();) {
    size_t line_end = text.find('\n', line_begin);
    line_end = line_end == std::string_view::npos ? text.size() : line_end;
    const std::string_view line = text.substr(line_begin, line_end - line_begin);
    const bool can_start_piece = fence_length == 0 && !line.empty() && line[0] != ' ' && line[0] != '\t' &&
                                 line[0] != '>' && !is_blank_line(line);
    if (block_lines >= kMaxBlockLines && can_start_piece) {
      pieces.push_back(text.substr(piece_begin, line_begin - piece_begin));
      piece_begin = line_begin;
      block_lines = 0;
    }
    if (fence_length != 0) {
      if (closes_fence(line, fence_char, fence_length)) fence_length = 0;
    } else {
      fence_length = fence_opening(line, fence_char);
    }
    block_lines = is_blank_line(line) ? 0 : block_lines + 1;
    line_begin = line_end + 1;
  }
  pieces.push_back(text.substr(piece_begin));
  return pieces;
}

std::vector<std::string> piece_link_destinations(std::string_view text) {
  std::vector<std::string> out;
  MD_PARSER parser{};
  parser.flags = 0;
  parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
    if (type == MD_SPAN_A) {
      static_cast<std::vector<std::string>*>(self)->push_back(
          attribute_text(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href));
    }
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
  md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &out);
  return out;
}

}  // namespace

std::string blank_code_spans(std::string_view text) {
  // md4c measures its input in 32 bits; a larger note keeps its code.
  if (text.size() > kMaxParsedSize) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : md4c_pieces(text)) out += CodeBlanker(piece).run();
  return out;
}

std::vector<std::string> link_destinations(std::string_view text) {
  std::vector<std::string> out;
  if (text.size() > kMaxParsedSize) return out;
  for (std::string_view piece : md4c_pieces(text)) {
    for (std::string& destination : piece_link_destinations(piece)) out.push_back(std::move(destination));
  }
  return out;
}

}  // namespace velkor::markdown
