/*
 * Appends JSON tokens to a string the caller owns. The free functions each write one token; the
 * JsonWriter value methods first call before_value to settle the comma, then append their token.
 * Two pieces of state drive this: a stack with one flag per open container, and a flag saying that
 * a key awaits its value.
 */
#include "core/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "core/float_text.h"

namespace velkor::core {
namespace {

// 0 = copy as is, otherwise the letter after the backslash ('u' = \u00xx).
constexpr char escape_letter(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    // The parameter is unsigned, so bytes from 0x80 up give 0 and UTF-8 text is copied unchanged.
    default: return c < 0x20 ? 'u' : 0;
  }
}

struct EscapeTable {
  char letter[256];
  constexpr EscapeTable() : letter() {
    for (int c = 0; c < 256; ++c) letter[c] = escape_letter(static_cast<unsigned char>(c));
  }
};
// Built at compile time, so escaping costs one lookup per byte.
constexpr EscapeTable kEscapes;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. For a"b the quote at index 1 flushes a, sets this to 2
  // and writes the escape; the final append adds b.
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char letter = kEscapes.letter[c];
    if (letter == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (letter == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', letter};
      out.append(esc, 2);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_u64(std::string& out, uint64_t value) {
  // The longest value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_i64(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_f64(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_float_text(out, value);
  } else {
    out.append("null");
  }
}

void append_json_f32(std::string& out, float value) {
  if (std::isfinite(value)) {
    append_float_text(out, value);
  } else {
    out.append("null");
  }
}

// A value after a key gets no comma, as key() already placed it. In an array the first value finds
// the flag false and sets it, so the second writes a comma. At top level nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

void JsonWriter::begin_object() {
  // Must come before the push, so that the comma and flag belong to the parent container.
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  assert(!has_items_.empty() && !after_key_);
  // Uncovers the parent's flag, which was set when this container began, so the next sibling gets
  // its comma.
  has_items_.pop_back();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  assert(!has_items_.empty() && !after_key_);
  has_items_.pop_back();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  assert(!has_items_.empty() && !after_key_);
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::u64(uint64_t value) {
  before_value();
  append_json_u64(out_, value);
}

void JsonWriter::i64(int64_t value) {
  before_value();
  append_json_i64(out_, value);
}

void JsonWriter::f64(double value) {
  before_value();
  append_json_f64(out_, value);
}

void JsonWriter::f32(float value) {
  before_value();
  append_json_f32(out_, value);
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::raw(std::string_view json) {
  // The text counts as one value and is not checked; an empty one would leave a comma or key with
  // nothing after it.
  before_value();
  out_.append(json);
}

}  // namespace velkor::core
