// File: core/json_reader.h
//
// JsonReader: a single-pass cursor over the bytes of one JSON document, the
// reader under every document of velkor (tagged property values, write
// records, the manifest, the schema, descriptors). Callers pull tokens and
// build their values as they go; nothing is materialised as a DOM.
//
// Errors and positions. Every failure is a JsonError (core/json_error.h).
// Syntax errors carry the fixed texts below; the typed reads produce the
// "invalid type/value" texts. Positions follow one rule: an error about the
// next, unread byte points at that byte ("peek" position); an error about
// what was just read points at its last byte. The fixed texts:
//   EOF while parsing a list | an object | a string | a value
//   expected `:` | expected `,` or `]` | expected `,` or `}`
//   expected ident | expected value | invalid escape | invalid number
//   number out of range | invalid unicode code point | key must be a string
//   control character (\u0000-\u001F) found while parsing a string
//   lone leading surrogate in hex escape | unexpected end of hex escape
//   trailing comma | trailing characters | recursion limit exceeded
//
// Nesting. At most kMaxDepth (127) arrays and objects may be open at once;
// opening one more fails with "recursion limit exceeded". The count covers
// every bracket of the document, skipped values included. A thread whose
// stack runs low stops sooner, with "recursion limit exceeded (the thread's
// stack is the limit)".
//
// Numbers are classified when read: an integer without fraction or
// exponent is kU64 when non-negative and within 64 unsigned bits, kI64 when
// negative and within the signed range; "-0", a longer integer, or any
// number with a fraction or exponent is kF64, converted with correct
// rounding (every shortest float text reads back bit for bit). A magnitude
// beyond the double range fails with "number out of range"; one below it
// reads as a signed zero.
//
// UTF-8. With Utf8::kValidate every string that is read and every object
// key must be valid UTF-8, else "invalid unicode code point" (string values
// inside skipped values are checked for syntax only). With Utf8::kTrusted
// the input is taken to be UTF-8.
//
// Typical use (objects; see core/json_record.h for records by field table):
//
//   JsonReader r(text);
//   VELKOR_TRY(r.begin_object("a map"));
//   bool first = true;
//   std::string key;
//   for (;;) {
//     VELKOR_ASSIGN_OR_RETURN(bool more, r.next_key(first, key));
//     if (!more) break;
//     VELKOR_TRY(r.read_colon());
//     VELKOR_ASSIGN_OR_RETURN(uint64_t n, r.read_u64());
//     ...
//   }
//   VELKOR_TRY(r.end_object());
//   VELKOR_TRY(r.finish());          // only whitespace may follow
//
// Ownership: the reader views `input`, which must outlive it; views it
// returns point into `input` or into a caller-supplied scratch string.
// Thread safety: one reader per thread; distinct readers are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_error.h"
#include "core/result.h"
#include "core/utf8.h"  // is_valid_utf8, for callers that check raw bytes

namespace velkor::core {

// A JSON number as read, with its source text.
struct JsonNumber {
  enum class Kind : unsigned char { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  uint64_t u64 = 0;   // kU64
  int64_t i64 = 0;    // kI64 (always negative)
  double f64 = 0.0;   // kF64
  std::string_view text;

  double as_f64() const;
  // The number rounded once, from its text, to a 32-bit float; beyond the
  // float range it is an infinity (below it, a signed zero).
  float as_f32() const;
  // "integer `300`" or "floating point `1.5`".
  std::string found() const;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;
  // Levels opened before the running thread's stack is looked at, and the
  // room kept below the reader and its callers' recursion.
  static constexpr int kStackCheckDepth = 8;
  static constexpr size_t kStackReserve = 32 * 1024;
  static constexpr int kEnd = -1;
  enum class Utf8 : unsigned char { kTrusted, kValidate };

  explicit JsonReader(std::string_view input, Utf8 utf8 = Utf8::kTrusted)
      : input_(input), utf8_(utf8) {}

  // --- Cursor -------------------------------------------------------------
  // The next byte (0..255) or kEnd, without skipping whitespace.
  int peek() const {
    return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : kEnd;
  }
  // Skips space, tab, line feed and carriage return, then peeks.
  int peek_token();
  void advance() { ++pos_; }
  size_t offset() const { return pos_; }
  int depth() const { return depth_; }

  // --- Errors ---------------------------------------------------------------
  // At the last consumed byte.
  JsonError error(std::string message) const;
  // At the next byte (the end of input when there is none).
  JsonError peek_error(std::string message) const;
  // The invalid-type error for the value that starts at the next token: a
  // scalar is read to describe it ("integer `3`", "string \"x\""); an array
  // or object is described without being consumed. Syntax errors met while
  // reading the scalar win over the type error.
  JsonError invalid_type(std::string_view expected);

  // --- Scalars (leading whitespace skipped) ---------------------------------
  Result<JsonNumber, JsonError> read_number();
  // A string at the next token. REQUIRES: the next token is a quotation
  // mark (read_string_value checks the kind instead). `scratch` is used only
  // when the string has escapes; the view lives until `scratch` or the
  // input changes.
  Result<std::string_view, JsonError> read_string_view(std::string& scratch);
  Result<std::string, JsonError> read_string();
  // Consumes a null literal when one is next; false (nothing consumed) for
  // any other token.
  Result<bool, JsonError> read_null();

  // Typed reads with type and range checks: a value of the
  // wrong JSON kind gives "invalid type: {found}, expected {expected}", an
  // integer out of the width "invalid value: integer `n`, expected {..}".
  Result<uint64_t, JsonError> read_u64(std::string_view expected = "u64");
  Result<uint32_t, JsonError> read_u32(std::string_view expected = "u32");
  Result<uint8_t, JsonError> read_u8(std::string_view expected = "u8");
  Result<int64_t, JsonError> read_i64(std::string_view expected = "i64");
  Result<int32_t, JsonError> read_i32(std::string_view expected = "i32");
  Result<int8_t, JsonError> read_i8(std::string_view expected = "i8");
  // Any number; integers convert to the float.
  Result<double, JsonError> read_f64(std::string_view expected = "f64");
  Result<float, JsonError> read_f32(std::string_view expected = "f32");
  Result<bool, JsonError> read_bool(std::string_view expected = "a boolean");
  Result<std::string, JsonError> read_string_value(std::string_view expected = "a string");

  // --- Containers -----------------------------------------------------------
  // Opens an array / object at the next token; any other value fails with
  // the invalid-type error naming `expected`. Counts toward the depth.
  Result<void, JsonError> begin_array(std::string_view expected = "a sequence");
  Result<void, JsonError> begin_object(std::string_view expected = "a map");
  // True when another element follows (cursor at it); false at "]" (which
  // end_array then consumes). `first` starts true and is updated.
  Result<bool, JsonError> next_element(bool& first);
  // True when another member follows, its key read into `key`; the caller
  // then calls read_colon() and reads or skips the value. False at "}".
  Result<bool, JsonError> next_key(bool& first, std::string& key);
  // As next_key, returning a view into the input or `scratch`.
  Result<bool, JsonError> next_key_view(bool& first, std::string& scratch, std::string_view& key);
  Result<void, JsonError> read_colon();
  // Closes the array / object. Also used to stop early: a comma and another
  // element fails with "trailing characters" ("trailing comma" when the
  // bracket follows the comma), as does a member left in an object.
  Result<void, JsonError> end_array();
  Result<void, JsonError> end_object();

  // --- Whole values ---------------------------------------------------------
  // Reads and discards one well-formed value (numbers are checked for
  // grammar only, strings for escapes and control characters only).
  Result<void, JsonError> skip_value();
  // The end of the document: only whitespace may follow.
  Result<void, JsonError> finish();

 private:
  JsonError error_at(size_t index, std::string message) const;
  Result<void, JsonError> enter(std::string_view expected_if_not, char open);
  Result<void, JsonError> read_ident(std::string_view rest);
  Result<void, JsonError> scan_number(size_t& end, bool& is_float);
  Result<void, JsonError> read_escape(std::string& out);
  Result<void, JsonError> read_unicode_escape(std::string& out);
  Result<uint16_t, JsonError> read_hex4();
  Result<void, JsonError> skip_string();
  Result<JsonNumber, JsonError> read_number_for(std::string_view expected);

  std::string_view input_;
  size_t pos_ = 0;
  int depth_ = 0;
  Utf8 utf8_;
};


}  // namespace velkor::core
