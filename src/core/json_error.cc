/*
 * Builds the texts of typed-reading errors from small pieces: a phrase for what was found, a
 * phrase for what was expected, and a builder that joins them. The builders return only the
 * message; the position is held in JsonError and added when it is displayed.
 */
#include "core/json_error.h"

#include "core/debug_quote.h"
#include "core/float_text.h"

namespace velkor::core {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string json_found_null() { return "null"; }
std::string json_found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
// Same wording as the signed form below, so a message does not show which of the two types held
// the number.
std::string json_found_unsigned(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string json_found_signed(int64_t value) { return "integer `" + std::to_string(value) + "`"; }
// The value must be finite, as float_text requires.
std::string json_found_float(double value) { return "floating point `" + float_text(value) + "`"; }
// Quoting escapes line feeds and invalid bytes, so the message stays on one line and is valid
// UTF-8 even when the text is not.
std::string json_found_string(std::string_view text) { return "string " + debug_quote(text); }
std::string json_found_sequence() { return "sequence"; }
std::string json_found_map() { return "map"; }

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length_message(uint64_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length);
  out.append(", expected ").append(expected);
  return out;
}

// The name goes between the backquotes as it is, with no escaping, unlike a found string.
std::string duplicate_field_message(std::string_view field) {
  std::string out = "duplicate field `";
  out.append(field).append("`");
  return out;
}

std::string missing_field_message(std::string_view field) {
  std::string out = "missing field `";
  out.append(field).append("`");
  return out;
}

// Two names are joined by "or"; three or more become a comma list after "one of". An empty list
// would leave a bare "one of ", so the unknown_field and unknown_variant builders handle that case
// before calling this.
std::string json_one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

std::string unknown_field_message(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = "unknown field `";
  out.append(field).append("`");
  // For a type with no fields there is nothing to list, so the ending changes.
  if (expected.empty()) return out + ", there are no fields";
  return out + ", expected " + json_one_of(expected);
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(variant).append("`");
  if (expected.empty()) return out + ", there are no variants";
  return out + ", expected " + json_one_of(expected);
}

std::string struct_length_expectation(std::string_view struct_name, size_t field_count) {
  std::string out = "struct ";
  out.append(struct_name).append(" with ").append(std::to_string(field_count));
  // Singular for exactly one; zero takes the plural.
  out.append(field_count == 1 ? " element" : " elements");
  return out;
}

// Line and column pass through unchanged. Wrapping twice puts the outer context first: "record"
// around "property" gives "record: property: ...".
JsonError json_error_within(std::string_view context, JsonError error) {
  std::string message(context);
  message.append(": ").append(error.message);
  error.message = std::move(message);
  return error;
}

}  // namespace velkor::core
