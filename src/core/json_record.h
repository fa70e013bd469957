// File: core/json_record.h
//
// Reading records, sequences and maps with JsonReader, by the rules every
// velkor document shares:
//   - a record is a JSON object read by key: keys in any order, matched
//     byte for byte after escapes are resolved; an unknown key is skipped
//     with its value (which must be well-formed); a field given twice fails
//     with "duplicate field `f`"; after the object, the first missing
//     required field in declaration order fails with "missing field `f`";
//   - or a JSON array of the field values in declaration order: too few
//     values fail with "invalid length n, expected struct Name with K
//     elements" (unless the missing trailing fields are defaulted), one too
//     many with "trailing characters" ("trailing comma" for ",]");
//   - anything else fails with "invalid type: {found}, expected struct Name".
// A field's value is read by the caller's callback, positioned at the
// value, so the callback uses the typed reads of JsonReader. The record's
// defaults are whatever the caller initialised it with.
//
// Example (a record {name, size, tags} whose tags default to empty):
//
//   struct Item { std::string name; uint64_t size = 0; std::vector<std::string> tags; };
//   constexpr RecordField kItemFields[] = {
//       {"name"}, {"size"}, {"tags", FieldPresence::kDefaulted}};
//   constexpr RecordShape kItemShape{"Item", kItemFields};
//
//   Result<Item, JsonError> read_item(JsonReader& r) {
//     Item item;
//     VELKOR_TRY(read_record(r, kItemShape, [&](size_t field, JsonReader& r)
//                                               -> Result<void, JsonError> {
//       switch (field) {
//         case 0: { VELKOR_ASSIGN_OR_RETURN(item.name, r.read_string_value()); return {}; }
//         case 1: { VELKOR_ASSIGN_OR_RETURN(item.size, r.read_u64()); return {}; }
//         default: return read_sequence(r, [&](JsonReader& r) -> Result<void, JsonError> {
//           VELKOR_ASSIGN_OR_RETURN(std::string tag, r.read_string_value());
//           item.tags.push_back(std::move(tag));
//           return {};
//         });
//       }
//     }));
//     return item;
//   }
//   // Whole document: read_document<Item>(text, JsonReader::Utf8::kTrusted,
//   //                                     [](JsonReader& r) { return read_item(r); });
//
// Errors: the JsonError of the first failure; the callbacks' errors pass
// through unchanged. Thread safety: as JsonReader.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_error.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace velkor::core {

enum class FieldPresence : unsigned char {
  // Must be present, by key and by position.
  kRequired,
  // May be left out, by key or at the end of the array; keeps its default.
  kDefaulted,
  // May be left out by key (an optional value); required by position.
  kOptional,
};

struct RecordField {
  std::string_view name;
  FieldPresence presence = FieldPresence::kRequired;
};

struct RecordShape {
  std::string_view name;                // the record's type name, e.g. "Schema"
  std::span<const RecordField> fields;  // declaration order; at most 64
  // Fail on an unknown key ("unknown field `k`, expected one of ...")
  // instead of skipping it.
  bool deny_unknown_fields = false;
};

// Type-erased callbacks, so the loops live in the .cc once.
using FieldReader = Result<void, JsonError> (*)(void* context, size_t field, JsonReader& reader);
using ElementReader = Result<void, JsonError> (*)(void* context, JsonReader& reader);
using EntryReader = Result<void, JsonError> (*)(void* context, std::string_view key,
                                                JsonReader& reader);

Result<void, JsonError> read_record_erased(JsonReader& reader, const RecordShape& shape,
                                           FieldReader read_field, void* context);
Result<void, JsonError> read_sequence_erased(JsonReader& reader, std::string_view expected,
                                             ElementReader read_element, void* context);
Result<void, JsonError> read_map_erased(JsonReader& reader, std::string_view expected,
                                        EntryReader read_entry, void* context);

// Reads one record at the next token. `read_field(size_t field, JsonReader&)`
// reads field number `field` (index into shape.fields) and returns
// Result<void, JsonError>; it is called at most once per field.
template <class F>
Result<void, JsonError> read_record(JsonReader& reader, const RecordShape& shape, F&& read_field) {
  using Fn = std::remove_reference_t<F>;
  return read_record_erased(
      reader, shape,
      [](void* ctx, size_t field, JsonReader& r) { return (*static_cast<Fn*>(ctx))(field, r); },
      const_cast<void*>(static_cast<const void*>(&read_field)));
}

// Reads a JSON array at the next token, calling `read_element(JsonReader&)`
// once per element. Any other value fails with the invalid-type error naming
// `expected`.
template <class F>
Result<void, JsonError> read_sequence(JsonReader& reader, F&& read_element,
                                      std::string_view expected = "a sequence") {
  using Fn = std::remove_reference_t<F>;
  return read_sequence_erased(
      reader, expected, [](void* ctx, JsonReader& r) { return (*static_cast<Fn*>(ctx))(r); },
      const_cast<void*>(static_cast<const void*>(&read_element)));
}

// Reads a JSON object at the next token as a map, calling
// `read_entry(std::string_view key, JsonReader&)` once per member in text
// order (the key view lives during the call; a repeated key is simply seen
// twice). Any other value fails with the invalid-type error naming
// `expected`.
template <class F>
Result<void, JsonError> read_map(JsonReader& reader, F&& read_entry,
                                 std::string_view expected = "a map") {
  using Fn = std::remove_reference_t<F>;
  return read_map_erased(
      reader, expected,
      [](void* ctx, std::string_view key, JsonReader& r) {
        return (*static_cast<Fn*>(ctx))(key, r);
      },
      const_cast<void*>(static_cast<const void*>(&read_entry)));
}

// Reads a whole document: `read(JsonReader&)` returns Result<T, JsonError>
// for the value at the start; afterwards only whitespace may follow
// ("trailing characters").
//
//   auto item = read_document<Item>(text, JsonReader::Utf8::kValidate, read_item);
template <class T, class F>
Result<T, JsonError> read_document(std::string_view input, JsonReader::Utf8 utf8, F&& read) {
  JsonReader reader(input, utf8);
  Result<T, JsonError> value = read(reader);
  if (!value.ok()) return value;
  VELKOR_TRY(reader.finish());
  return value;
}

// Reads a payload-free enumeration case, given either as its name in a JSON
// string or as a one-member object whose key is the name and whose value is
// null; returns the case's index in `names`. An unknown name fails with
// "unknown variant `{}`, expected …"; any other JSON value with the
// invalid-type error naming `expected` (e.g. "enum SstKind").
Result<size_t, JsonError> read_unit_variant(JsonReader& reader,
                                           std::span<const std::string_view> names,
                                           std::string_view expected);

}  // namespace velkor::core
