// File: core/json_writer.h
//
// Compact JSON writing for every document velkor stores: no whitespace
// between tokens, no trailing newline, integers as plain decimals, floats in
// the float text of core/float_text.h. Strings escape the quotation mark and
// the backslash with a backslash, U+0008/09/0A/0C/0D as \b \t \n \f \r, every
// other control character U+0000..U+001F as \u00xx (lower-case hex), and keep
// every other byte (the solidus, U+007F, non-ASCII UTF-8) as it is. The same
// calls always give the same bytes.
//
// Two layers:
//   - append_json_* free functions append one token to a std::string; the
//     caller writes commas and colons. Used by the hot codecs.
//   - JsonWriter wraps a std::string& and places commas and colons itself:
//
//       std::string out;
//       JsonWriter w(out);
//       w.begin_object();
//       w.key("version");  w.u64(3);
//       w.key("labels");   w.begin_array(); w.string("Person"); w.end_array();
//       w.key("created");  w.null();
//       w.end_object();              // {"version":3,"labels":["Person"],"created":null}
//
// Strings are written byte for byte: the caller passes valid UTF-8.
// Neither layer fails; nesting is the caller's business (JsonWriter asserts
// balanced begin/end and key-before-value inside objects in debug builds).
// Thread safety: a JsonWriter is used by one thread; the free functions are
// pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::core {

// A JSON string token: quotation marks around the escaped text.
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, uint64_t value);
void append_json_i64(std::string& out, int64_t value);
// Finite values use the float text; NaN and infinities are written null.
void append_json_f64(std::string& out, double value);
void append_json_f32(std::string& out, float value);

class JsonWriter {
 public:
  // `out` must outlive the writer; text is appended after what it holds.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object member's key; the next call writes its value.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(uint64_t value);
  void i64(int64_t value);
  void f64(double value);  // null when not finite
  void f32(float value);   // null when not finite
  void string(std::string_view text);
  // An already-encoded JSON value (e.g. from another encoder), as is.
  void raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  // Writes the comma that separates this value from the previous one.
  void before_value();

  std::string& out_;
  // Per open container: whether it already holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace velkor::core
