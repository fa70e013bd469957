/*
 * Holds the token loops that the header's templates call through plain function pointers. Each
 * loop opens the container, asks the reader for the next key or element, and hands the reader to
 * the callback, which must consume exactly one value before it returns. Records come in through
 * read_record_erased, which peeks at the next token and picks the object or the array loop. The
 * first failure ends the read and goes back to the caller, and what the callbacks have stored by
 * then stays in their context.
 */
#include "core/json_record.h"

#include <cassert>
#include <cstdint>
#include <vector>

namespace velkor::core {
namespace {

std::string struct_expectation(std::string_view name) {
  std::string out = "struct ";
  out.append(name);
  return out;
}

Result<void, JsonError> read_record_object(JsonReader& reader, const RecordShape& shape,
                                           FieldReader read_field, void* context) {
  VELKOR_TRY(reader.begin_object());
  // One bit per field index, set when the field's key is met. For fields name, size, the text
  // {"size":1} leaves seen at 2, so bit 0 is clear and name is reported missing.
  uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_key_view(first, scratch, key));
    if (!more) break;
    size_t field = 0;
    while (field < shape.fields.size() && shape.fields[field].name != key) ++field;
    if (field == shape.fields.size()) {
      if (shape.deny_unknown_fields) {
        std::vector<std::string_view> names;
        for (const RecordField& f : shape.fields) names.push_back(f.name);
        return Err(reader.error(unknown_field_message(key, names)));
      }
      // The colon and value must be consumed before the next key is asked for. No bit is set here,
      // so an unknown key may repeat without a duplicate error.
      VELKOR_TRY(reader.read_colon());
      VELKOR_TRY(reader.skip_value());
      continue;
    }
    const uint64_t bit = uint64_t{1} << field;
    // Checked before the colon is read, so the second value never reaches the callback and the
    // error is placed just after the repeated key.
    if (seen & bit) return Err(reader.error(duplicate_field_message(shape.fields[field].name)));
    seen |= bit;
    VELKOR_TRY(reader.read_colon());
    VELKOR_TRY(read_field(context, field, reader));
  }
  VELKOR_TRY(reader.end_object());
  // Runs after the closing brace, since keys may come in any order. Absent optional and defaulted
  // fields pass without a callback.
  for (size_t field = 0; field < shape.fields.size(); ++field) {
    if (shape.fields[field].presence == FieldPresence::kRequired && !(seen & (uint64_t{1} << field))) {
      return Err(reader.error(missing_field_message(shape.fields[field].name)));
    }
  }
  return {};
}

Result<void, JsonError> read_record_array(JsonReader& reader, const RecordShape& shape,
                                          FieldReader read_field, void* context) {
  VELKOR_TRY(reader.begin_array());
  bool first = true;
  for (size_t field = 0; field < shape.fields.size(); ++field) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
    if (more) {
      // The position alone picks the field. With ["a",1] and four fields, the loop finds no
      // element at field 2; if that field is not defaulted, the error says invalid length 2.
      VELKOR_TRY(read_field(context, field, reader));
    } else if (shape.fields[field].presence != FieldPresence::kDefaulted) {
      // The array is closed before the error is placed, so it points past it.
      (void)reader.end_array();
      return Err(reader.error(invalid_length_message(
          field, struct_length_expectation(shape.name, shape.fields.size()))));
    }
  }
  // Elements beyond the last field are not read by the loop; closing the array here is what
  // rejects them.
  return reader.end_array();
}

}  // namespace

Result<void, JsonError> read_record_erased(JsonReader& reader, const RecordShape& shape,
                                           FieldReader read_field, void* context) {
  // The seen mask has 64 bits, and shifting a uint64_t by 64 or more is undefined.
  assert(shape.fields.size() <= 64);
  const int c = reader.peek_token();
  if (c == '{') return read_record_object(reader, shape, read_field, context);
  if (c == '[') return read_record_array(reader, shape, read_field, context);
  if (c == JsonReader::kEnd) return Err(reader.peek_error("EOF while parsing a value"));
  return Err(reader.invalid_type(struct_expectation(shape.name)));
}

Result<void, JsonError> read_sequence_erased(JsonReader& reader, std::string_view expected,
                                             ElementReader read_element, void* context) {
  VELKOR_TRY(reader.begin_array(expected));
  bool first = true;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
    if (!more) break;
    VELKOR_TRY(read_element(context, reader));
  }
  return reader.end_array();
}

Result<void, JsonError> read_map_erased(JsonReader& reader, std::string_view expected,
                                        EntryReader read_entry, void* context) {
  VELKOR_TRY(reader.begin_object(expected));
  bool first = true;
  std::string scratch;
  // The same key and scratch serve each round, so a callback that keeps the key must copy it.
  std::string_view key;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_key_view(first, scratch, key));
    if (!more) break;
    VELKOR_TRY(reader.read_colon());
    VELKOR_TRY(read_entry(context, key, reader));
  }
  return reader.end_object();
}

Result<size_t, JsonError> read_unit_variant(JsonReader& reader,
                                           std::span<const std::string_view> names,
                                           std::string_view expected) {
  auto index_of = [&](std::string_view name) -> Result<size_t, JsonError> {
    // Returns the first match, so with a repeated name the lower index wins.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return Err(reader.error(unknown_variant_message(name, names)));
  };
  const int c = reader.peek_token();
  if (c == '"') {
    VELKOR_ASSIGN_OR_RETURN(std::string name, reader.read_string());
    return index_of(name);
  }
  if (c != '{') return Err(reader.invalid_type(expected));
  VELKOR_TRY(reader.begin_object());
  bool first = true;
  std::string name;
  VELKOR_ASSIGN_OR_RETURN(bool more, reader.next_key(first, name));
  if (!more) return Err(reader.error("expected value"));
  // The name is looked up before the colon is read, so an unknown variant is reported ahead of any
  // problem with its value.
  VELKOR_ASSIGN_OR_RETURN(size_t index, index_of(name));
  VELKOR_TRY(reader.read_colon());
  VELKOR_ASSIGN_OR_RETURN(bool is_null, reader.read_null());
  if (!is_null) return Err(reader.invalid_type("unit variant"));
  // Closing the object at once is what limits it to one member.
  VELKOR_TRY(reader.end_object());
  return index;
}

}  // namespace velkor::core
