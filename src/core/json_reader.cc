/*
 * Pulls typed values out of JSON text through a cursor, pos_, that moves along one input view. A
 * read usually starts with peek_token(), which skips whitespace and shows the next byte, and then
 * consumes what it recognises. Containers are walked by a begin call, next_element or next_key
 * until it gives false, and the matching end call, which also gives back the nesting level. Errors
 * are returned as results whose position comes from the cursor, so how far a step has read when it
 * fails decides the column reported. Strings without escapes are returned as views of the input.
 */
#include "core/json_reader.h"

#include "core/stack_room.h"
#include "core/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velkor::core {
namespace {

// Takes an int so that the result of peek(), kEnd included, can be passed directly.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_whitespace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The decimal exponent of the leading non-zero digit of a JSON number text,
// saturated; only its sign matters (it tells an overflow from an underflow
// when the conversion reports a value out of range).
int64_t decimal_magnitude(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t magnitude = 0;
  size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const bool int_is_zero = (i - int_start == 1 && text[int_start] == '0');
  // An integer part of six digits, as in 123456.789, gives 5.
  if (!int_is_zero) magnitude = static_cast<int64_t>(i - int_start) - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t leading_zeros = 0;
    while (i < text.size() && text[i] == '0') ++leading_zeros, ++i;
    // With a zero integer part the first non-zero digit lies after the point: 0.001 has two zeros
    // there and gives -3.
    if (int_is_zero) magnitude = -(leading_zeros + 1);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    // Reads text[i] without a bounds check, relying on the grammar check that put a digit or a
    // sign here.
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    int64_t exponent = 0;
    for (; i < text.size(); ++i) {
      // Once past a billion the value stops growing, so it stays below ten billion and cannot
      // overflow however long the exponent is. The loop still runs over the remaining digits.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    // The two parts add up: 0.001e5 gives -3 + 5 = 2.
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Correctly rounded conversion of a grammar-checked JSON number text.
// `overflow` is set when the magnitude is beyond the type's range; a value
// below the smallest subnormal becomes a signed zero.
template <class F>
F convert_float(std::string_view text, bool& overflow) {
  overflow = false;
  F value{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports too large and too small with the same code and leaves value unset, so the
  // magnitude has to tell them apart: 1e400 gives 400 and overflows, 1e-400 gives -400 and becomes
  // zero.
  if (res.ec == std::errc::result_out_of_range) {
    const bool negative = text[0] == '-';
    if (decimal_magnitude(text) >= 0) {
      overflow = true;
      value = std::numeric_limits<F>::infinity();
    } else {
      value = 0;
    }
    // Applied to zero as well, so -1e-400 becomes -0.0.
    if (negative) value = -value;
  }
  return value;
}


// Returns -1 for a character that is not a hex digit, which read_hex4 tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string: the quote, the backslash and
// the control characters.
struct StringStopTable {
  // Indexed by the byte as unsigned char; a plain char could be negative for bytes from 0x80 up.
  // Those bytes are not stops, so multi-byte characters pass through the scan.
  bool stop[256];
  constexpr StringStopTable() : stop() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStopTable kStringStops;

constexpr const char kControlCharacterMessage[] =
    "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace


// --- JsonNumber -------------------------------------------------------------

double JsonNumber::as_f64() const {
  switch (kind) {
    // Integers above 2^53 may be rounded here, as a double cannot hold each of them.
    case Kind::kU64: return static_cast<double>(u64);
    case Kind::kI64: return static_cast<double>(i64);
    case Kind::kF64: return f64;
  }
  return f64;
}

// Converts from the number's text instead of narrowing the double, which would round twice and
// could end on a neighbouring float. The overflow flag is not passed on: 1e39 comes back as
// infinity. The text is a view of the input, so the input must still be alive.
float JsonNumber::as_f32() const {
  bool overflow = false;
  return convert_float<float>(text, overflow);
}

std::string JsonNumber::found() const {
  switch (kind) {
    case Kind::kU64: return json_found_unsigned(u64);
    case Kind::kI64: return json_found_signed(i64);
    case Kind::kF64: return json_found_float(f64);
  }
  return {};
}

// --- Cursor and errors --------------------------------------------------------

int JsonReader::peek_token() {
  while (pos_ < input_.size() && is_whitespace(static_cast<unsigned char>(input_[pos_]))) ++pos_;
  // The byte is shown but not consumed, so calling this again gives the same answer.
  return peek();
}

JsonError JsonReader::error_at(size_t index, std::string message) const {
  const std::string_view before = input_.substr(0, index);
  const size_t last_newline = before.rfind('\n');
  const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  uint64_t line = 1;
  for (size_t i = 0; i < line_start; ++i) line += before[i] == '\n';
  return JsonError{std::move(message), line, index - line_start};
}

// For errors found after the offending byte was consumed: pos_ already counts it.
JsonError JsonReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// For errors about a byte that was only peeked at: one is added so that the column includes it. At
// the end of input there is no such byte, so nothing is added.
JsonError JsonReader::peek_error(std::string message) const {
  return error_at(pos_ < input_.size() ? pos_ + 1 : input_.size(), std::move(message));
}

// Builds the error for a value of the wrong type. A scalar is read in full, so that the message
// can quote it and the position falls after it; if it is malformed, its own syntax error is
// returned instead. Arrays and objects are named but not entered, which leaves the position before
// the bracket.
JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek_token()) {
    case kEnd:
      return peek_error("EOF while parsing a value");
    case 'n':
      advance();
      if (auto r = read_ident("ull"); !r.ok()) return std::move(r).error();
      found = json_found_null();
      break;
    case 't':
      advance();
      if (auto r = read_ident("rue"); !r.ok()) return std::move(r).error();
      found = json_found_bool(true);
      break;
    case 'f':
      advance();
      if (auto r = read_ident("alse"); !r.ok()) return std::move(r).error();
      found = json_found_bool(false);
      break;
    case '"': {
      auto s = read_string();
      if (!s.ok()) return std::move(s).error();
      found = json_found_string(*s);
      break;
    }
    case '[':
      found = json_found_sequence();
      break;
    case '{':
      found = json_found_map();
      break;
    default: {
      const int c = peek();
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      auto n = read_number();
      if (!n.ok()) return std::move(n).error();
      found = n->found();
      break;
    }
  }
  return error(invalid_type_message(found, expected));
}

// --- Scalars -------------------------------------------------------------------

Result<void, JsonError> JsonReader::read_ident(std::string_view rest) {
  // The caller has matched and consumed the first letter, so only the rest of the word is
  // compared. A wrong byte is consumed before the error, which puts the column on it.
  for (char expected : rest) {
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a value"));
    const char c = input_[pos_++];
    if (c != expected) return Err(error("expected ident"));
  }
  return {};
}

// Checks the grammar and finds the end without converting, so skip_value can use it too. What
// follows the number is not examined: for "12x" it stops after 12 and leaves the x to the next
// read.
Result<void, JsonError> JsonReader::scan_number(size_t& end, bool& is_float) {
  is_float = false;
  if (peek() == '-') advance();
  if (pos_ >= input_.size()) return Err(error("EOF while parsing a value"));
  const int first = peek();
  advance();
  if (first == '0') {
    // JSON allows no leading zeros, so 012 is refused at its second digit.
    if (is_digit(peek())) return Err(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (is_digit(peek())) advance();
  } else {
    return Err(error("invalid number"));
  }
  if (peek() == '.') {
    is_float = true;
    advance();
    // At least one digit must follow the point: "1." is an error, unlike in C++.
    if (!is_digit(peek())) {
      return Err(peek_error(peek() == kEnd ? "EOF while parsing a value" : "invalid number"));
    }
    while (is_digit(peek())) advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    advance();
    if (peek() == '+' || peek() == '-') advance();
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a value"));
    const int c = peek();
    advance();
    if (!is_digit(c)) return Err(error("invalid number"));
    while (is_digit(peek())) advance();
  }
  end = pos_;
  return {};
}

// Keeps an integer exact if it fits in 64 bits and turns the rest into a double. The kind is
// chosen by how the number is written and not by its value: 1.0 and 1e3 are floats.
Result<JsonNumber, JsonError> JsonReader::read_number() {
  peek_token();
  const size_t start = pos_;
  size_t end = 0;
  bool is_float = false;
  VELKOR_TRY(scan_number(end, is_float));
  JsonNumber number;
  number.text = input_.substr(start, end - start);
  const bool negative = number.text[0] == '-';
  if (!is_float) {
    // An unsigned from_chars accepts no minus sign, so it is cut off here and applied below.
    const std::string_view digits = number.text.substr(negative ? 1 : 0);
    uint64_t magnitude = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Fails for integers above 2^64 - 1, which then fall through to the float conversion.
    if (res.ec == std::errc()) {
      // The magnitude of the smallest int64_t, one more than that of the largest.
      constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;
      if (!negative) {
        number.kind = JsonNumber::Kind::kU64;
        number.u64 = magnitude;
        return number;
      }
      if (magnitude != 0 && magnitude <= kMinI64Magnitude) {
        number.kind = JsonNumber::Kind::kI64;
        // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts to
        // -5. Negating as int64_t would overflow for a magnitude of 2^63.
        number.i64 = static_cast<int64_t>(0 - magnitude);
        return number;
      }
      // "-0" and negatives below the signed range fall through to a float.
    }
  }
  bool overflow = false;
  number.kind = JsonNumber::Kind::kF64;
  number.f64 = convert_float<double>(number.text, overflow);
  if (overflow) return Err(error("number out of range"));
  return number;
}

Result<uint16_t, JsonError> JsonReader::read_hex4() {
  if (input_.size() - pos_ < 4) {
    // Moves to the end so that the error is placed where the input runs out.
    pos_ = input_.size();
    return Err(error("EOF while parsing a string"));
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(input_[pos_ + k]);
    // A bad digit is only noted, and all four are consumed before the error, so the column is that
    // of the fourth.
    ok = ok && h >= 0;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return Err(error("invalid escape"));
  return static_cast<uint16_t>(value);
}

Result<void, JsonError> JsonReader::read_unicode_escape(std::string& out) {
  VELKOR_ASSIGN_OR_RETURN(const uint16_t n, read_hex4());
  // A low surrogate may only come second in a pair, so it is refused here.
  if (n >= 0xDC00 && n <= 0xDFFF) return Err(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a string"));
    const char c = input_[pos_++];
    if (c != expected) return Err(error("unexpected end of hex escape"));
  }
  VELKOR_ASSIGN_OR_RETURN(const uint16_t low, read_hex4());
  if (low < 0xDC00 || low > 0xDFFF) return Err(error("lone leading surrogate in hex escape"));
  append_utf8(out, 0x10000 + ((uint32_t{n} - 0xD800) << 10) + (low - 0xDC00));
  return {};
}

Result<void, JsonError> JsonReader::read_escape(std::string& out) {
  // Entered with the backslash already consumed, so this byte selects the escape.
  if (pos_ >= input_.size()) return Err(error("EOF while parsing a string"));
  const char c = input_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return read_unicode_escape(out);
    default: return Err(error("invalid escape"));
  }
  return {};
}

// The next token must be a quotation mark, as it is skipped without a check. Without escapes the
// result is a view of the input and scratch is untouched; otherwise it is a view of scratch, valid
// only until scratch is changed or destroyed.
Result<std::string_view, JsonError> JsonReader::read_string_view(std::string& scratch) {
  peek_token();
  advance();  // the opening quotation mark
  size_t run_start = pos_;
  bool escaped = false;
  for (;;) {
    while (pos_ < input_.size() && !kStringStops.stop[static_cast<unsigned char>(input_[pos_])]) {
      ++pos_;
    }
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a string"));
    const char c = input_[pos_];
    if (c == '"') {
      std::string_view text;
      if (escaped) {
        // Adds the run after the last escape. For a\nb, the scratch gets "a", then the line feed,
        // then "b" here.
        scratch.append(input_.data() + run_start, pos_ - run_start);
        text = scratch;
      } else {
        text = input_.substr(run_start, pos_ - run_start);
      }
      ++pos_;
      // Runs on the decoded text after the closing quote is consumed, so an error points to the
      // end of the string, not to the bad byte.
      if (utf8_ == Utf8::kValidate && !is_valid_utf8(text)) {
        return Err(error("invalid unicode code point"));
      }
      return text;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared at the first escape only, since later ones add to the same text; the reader may
        // have been handed a scratch with an earlier key in it.
        scratch.clear();
        escaped = true;
      }
      scratch.append(input_.data() + run_start, pos_ - run_start);
      ++pos_;
      VELKOR_TRY(read_escape(scratch));
      run_start = pos_;
      continue;
    }
    // Steps over the control character so that the column includes it.
    ++pos_;
    return Err(error(kControlCharacterMessage));
  }
}

Result<std::string, JsonError> JsonReader::read_string() {
  std::string scratch;
  VELKOR_ASSIGN_OR_RETURN(std::string_view text, read_string_view(scratch));
  // Equal pointers mean the text was decoded into scratch, which is then the result itself;
  // otherwise it is a view of the input and must be copied.
  if (text.data() == scratch.data()) return scratch;
  return std::string(text);
}

// False means some other value comes next and only whitespace was consumed, so the caller can go
// on to read it. Once an n is seen, a word other than null is an error.
Result<bool, JsonError> JsonReader::read_null() {
  if (peek_token() != 'n') return false;
  advance();
  VELKOR_TRY(read_ident("ull"));
  return true;
}

Result<JsonNumber, JsonError> JsonReader::read_number_for(std::string_view expected) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing a value"));
  // Checked before reading, so that a string or a list is reported against what the caller
  // expected and not as an invalid number.
  if (c != '-' && !is_digit(c)) return Err(invalid_type(expected));
  return read_number();
}

namespace {

// Range check shared by the integer reads: the number's value as an
// integer in [min, max], else invalid value (or invalid type for a float).
template <class T>
Result<T, JsonError> integer_in_range(JsonReader& reader, const JsonNumber& n, std::string_view expected) {
  using Limits = std::numeric_limits<T>;
  switch (n.kind) {
    case JsonNumber::Kind::kU64:
      // 300 read as uint8_t exceeds 255 and leaves the switch for the invalid value error.
      if (n.u64 <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(n.u64);
      break;
    case JsonNumber::Kind::kI64:
      // This kind holds only negative numbers, so the lower bound is the one to check, and an
      // unsigned type refuses them all.
      if constexpr (Limits::is_signed) {
        if (n.i64 >= static_cast<int64_t>(Limits::min())) return static_cast<T>(n.i64);
      }
      break;
    case JsonNumber::Kind::kF64:
      // Refuses 1.0 as well as 1.5, and integers too large for 64 bits, since those were read as
      // floats.
      return Err(reader.error(invalid_type_message(n.found(), expected)));
  }
  return Err(reader.error(invalid_value_message(n.found(), expected)));
}

}  // namespace

// The integer reads share this pattern: read_number_for settles syntax and type, then
// integer_in_range settles the range. The number is consumed by then, so a range error is placed
// after it.
Result<uint64_t, JsonError> JsonReader::read_u64(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<uint64_t>(*this, n, expected);
}

Result<uint32_t, JsonError> JsonReader::read_u32(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<uint32_t>(*this, n, expected);
}

Result<uint8_t, JsonError> JsonReader::read_u8(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<uint8_t>(*this, n, expected);
}

Result<int64_t, JsonError> JsonReader::read_i64(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<int64_t>(*this, n, expected);
}

Result<int32_t, JsonError> JsonReader::read_i32(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<int32_t>(*this, n, expected);
}

Result<int8_t, JsonError> JsonReader::read_i8(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return integer_in_range<int8_t>(*this, n, expected);
}

Result<double, JsonError> JsonReader::read_f64(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  // Integers are accepted too: 3 reads as 3.0.
  return n.as_f64();
}

Result<float, JsonError> JsonReader::read_f32(std::string_view expected) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, read_number_for(expected));
  return n.as_f32();
}

Result<bool, JsonError> JsonReader::read_bool(std::string_view expected) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing a value"));
  if (c == 't' || c == 'f') {
    advance();
    // The first letter commits to the word, so "tru" is a syntax error and not a type mismatch.
    VELKOR_TRY(read_ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  return Err(invalid_type(expected));
}

Result<std::string, JsonError> JsonReader::read_string_value(std::string_view expected) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing a value"));
  if (c != '"') return Err(invalid_type(expected));
  return read_string();
}

// --- Containers ----------------------------------------------------------------

Result<void, JsonError> JsonReader::enter(std::string_view expected_if_not, char open) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing a value"));
  if (c != open) return Err(invalid_type(expected_if_not));
  // Comes after the type check, so a wrong type is reported as such even at the limit. The bracket
  // is not yet consumed, hence peek_error.
  if (depth_ >= kMaxDepth) return Err(peek_error("recursion limit exceeded"));
  // The readers of nested values recurse once per level; past a few levels
  // a thread with a small stack stops here, not in a crash.
  if (depth_ >= kStackCheckDepth && stack_room_below(kStackReserve)) {
    return Err(peek_error("recursion limit exceeded (the thread's stack is the limit)"));
  }
  // Raised only when all checks have passed, so a refused container leaves the depth unchanged.
  ++depth_;
  advance();
  return {};
}

// Each successful call needs an end_array(), which lowers the depth again; without it, later
// siblings would use up the nesting limit.
Result<void, JsonError> JsonReader::begin_array(std::string_view expected) {
  return enter(expected, '[');
}

Result<void, JsonError> JsonReader::begin_object(std::string_view expected) {
  return enter(expected, '{');
}

// The caller sets first to true before the loop and passes the same flag each time. For [1,2] the
// calls give true before 1, true after taking the comma, then false at the bracket, which is left
// for end_array().
Result<bool, JsonError> JsonReader::next_element(bool& first) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    // Nothing is consumed for the first element, so in "[,1]" the comma is met and refused by
    // whatever reads the element.
    first = false;
    return true;
  }
  if (c != ',') return Err(peek_error("expected `,` or `]`"));
  advance();
  const int next = peek_token();
  // Looked for here, right after the comma, as the element reader would only report a missing
  // value.
  if (next == ']') return Err(peek_error("trailing comma"));
  if (next == kEnd) return Err(peek_error("EOF while parsing a value"));
  return true;
}

// Works as next_element does, but also reads the key. The key may point into scratch, so it must
// be used or copied before the next call with that scratch; read_colon() has to follow before the
// value is read.
Result<bool, JsonError> JsonReader::next_key_view(bool& first, std::string& scratch,
                                                  std::string_view& key) {
  const int c = peek_token();
  if (c == kEnd) return Err(peek_error("EOF while parsing an object"));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return Err(peek_error("key must be a string"));
  } else {
    if (c != ',') return Err(peek_error("expected `,` or `}`"));
    advance();
    const int next = peek_token();
    if (next == '}') return Err(peek_error("trailing comma"));
    if (next == kEnd) return Err(peek_error("EOF while parsing a value"));
    if (next != '"') return Err(peek_error("key must be a string"));
  }
  VELKOR_ASSIGN_OR_RETURN(key, read_string_view(scratch));
  return true;
}

Result<bool, JsonError> JsonReader::next_key(bool& first, std::string& key) {
  std::string scratch;
  std::string_view view;
  VELKOR_ASSIGN_OR_RETURN(const bool more, next_key_view(first, scratch, view));
  // A copy is needed because the view may point into the local scratch. At the end of the object,
  // key keeps its old content.
  if (more) key.assign(view);
  return more;
}

Result<void, JsonError> JsonReader::read_colon() {
  const int c = peek_token();
  if (c == ':') {
    advance();
    return {};
  }
  if (c == kEnd) return Err(peek_error("EOF while parsing an object"));
  return Err(peek_error("expected `:`"));
}

// Also serves callers that stop before next_element() has returned false, such as after a fixed
// number of elements; what is left then becomes an error here.
Result<void, JsonError> JsonReader::end_array() {
  const int c = peek_token();
  if (c == ']') {
    advance();
    --depth_;
    return {};
  }
  if (c == kEnd) return Err(peek_error("EOF while parsing a list"));
  // Takes the comma to tell "[1,]" from "[1,2]" with an element too many; both are errors, with
  // different messages.
  if (c == ',') {
    advance();
    if (peek_token() == ']') return Err(peek_error("trailing comma"));
  }
  return Err(peek_error("trailing characters"));
}

Result<void, JsonError> JsonReader::end_object() {
  const int c = peek_token();
  if (c == '}') {
    advance();
    // Matches the increment in enter(); on the error paths the depth stays as it was.
    --depth_;
    return {};
  }
  if (c == kEnd) return Err(peek_error("EOF while parsing an object"));
  if (c == ',') {
    advance();
    if (peek_token() == '}') return Err(peek_error("trailing comma"));
  }
  return Err(peek_error("trailing characters"));
}

// --- Whole values -------------------------------------------------------------------

Result<void, JsonError> JsonReader::skip_string() {
  advance();  // the opening quotation mark
  for (;;) {
    while (pos_ < input_.size() && !kStringStops.stop[static_cast<unsigned char>(input_[pos_])]) {
      ++pos_;
    }
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a string"));
    const char c = input_[pos_++];
    if (c == '"') return {};
    if (c != '\\') return Err(error(kControlCharacterMessage));
    if (pos_ >= input_.size()) return Err(error("EOF while parsing a string"));
    switch (input_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        VELKOR_ASSIGN_OR_RETURN(const uint16_t ignored, read_hex4());
        (void)ignored;
        break;
      }
      default:
        return Err(error("invalid escape"));
    }
  }
}

// Checks and passes over one value of whatever type, calling itself for nested ones. It enters
// containers through begin_array() and begin_object(), so the nesting limit holds for skipped
// content too.
Result<void, JsonError> JsonReader::skip_value() {
  const int c = peek_token();
  switch (c) {
    case kEnd:
      return Err(peek_error("EOF while parsing a value"));
    case 'n':
      advance();
      return read_ident("ull");
    case 't':
      advance();
      return read_ident("rue");
    case 'f':
      advance();
      return read_ident("alse");
    case '"':
      return skip_string();
    case '[': {
      VELKOR_TRY(begin_array());
      bool first = true;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(const bool more, next_element(first));
        if (!more) break;
        VELKOR_TRY(skip_value());
      }
      return end_array();
    }
    case '{': {
      VELKOR_TRY(begin_object());
      bool first = true;
      // One buffer serves the keys of this object in turn; each nested object has its own. The
      // keys are decoded in full although they are not used.
      std::string scratch;
      std::string_view key;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(const bool more, next_key_view(first, scratch, key));
        if (!more) break;
        VELKOR_TRY(read_colon());
        VELKOR_TRY(skip_value());
      }
      return end_object();
    }
    default: {
      if (c != '-' && !is_digit(c)) return Err(peek_error("expected value"));
      size_t end = 0;
      bool is_float = false;
      // Only the grammar is checked, so a number out of range, such as 1e999, can be skipped
      // although read_number() refuses it.
      return scan_number(end, is_float);
    }
  }
}

Result<void, JsonError> JsonReader::finish() {
  // To be called after the top-level value: whitespace may follow it, but a second value or a
  // stray bracket is an error.
  if (peek_token() != kEnd) return Err(peek_error("trailing characters"));
  return {};
}

}  // namespace velkor::core
