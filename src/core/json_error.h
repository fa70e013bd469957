// File: core/json_error.h
//
// JsonError: why a JSON document was rejected and where. `message` is one of
// the reader's fixed texts ("trailing characters", "EOF while parsing a
// list", ...) or a typed-reading text built by the functions below; `line`
// and `column` count bytes of the input, the line from 1, the column being
// the number of bytes of that line up to and including the byte at which
// reading stopped (0 for an error at the very start of a line, e.g. the
// empty document). The display text is
//   message + " at line " + line + " column " + column.
//
// The message builders give the typed-reading texts every document reader
// shares (what was found, what was expected):
//   invalid type: integer `3`, expected a string
//   invalid value: integer `300`, expected u8
//   invalid length 1, expected struct Constraint with 4 elements
//   duplicate field `labels`      missing field `name`
//   unknown field `x`, expected one of `a`, `b`, `c`
//   unknown variant `Foo`, expected `Unique`
// A "found" description is one of: null; boolean `true`; integer `300`;
// floating point `1.5` (the 64-bit float text); string "abc" (debug-quoted);
// sequence; map.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velkor::core {

struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // message + " at line " + line + " column " + column.
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// `error` with "{context}: " before its message, for a reader that knows
// which part of a larger whole it was reading (a property, a record).
JsonError json_error_within(std::string_view context, JsonError error);

// Descriptions of what was found.
std::string json_found_null();
std::string json_found_bool(bool value);
std::string json_found_unsigned(uint64_t value);
std::string json_found_signed(int64_t value);
std::string json_found_float(double value);
std::string json_found_string(std::string_view text);
std::string json_found_sequence();
std::string json_found_map();

std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(uint64_t length, std::string_view expected);
std::string duplicate_field_message(std::string_view field);
std::string missing_field_message(std::string_view field);
// "unknown field `x`, expected ..." (or ", there are no fields").
std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." (or ", there are no variants").
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> expected);
// `a` | `a` or `b` | one of `a`, `b`, `c`.
std::string json_one_of(std::span<const std::string_view> names);
// "struct Name with N elements" ("element" when N == 1), the expectation of
// a record given as a too-short array.
std::string struct_length_expectation(std::string_view struct_name, size_t field_count);

}  // namespace velkor::core
