/*
 * Turns JSON text into a JsonValue tree and offers lookups on it. parse_json() drives a core
 * JsonReader through the recursive read_value(), which fills each node in place, and any error on
 * the way discards the whole tree. Callers then use find() and string_at() on the result.
 * json_quote() goes the other way, for a single string.
 */
#include "storage/store/cloud_json.h"

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace velkor::storage {
namespace {

using core::JsonError;
using core::JsonReader;
using core::Result;

// Builds the tree on the namespace codec's tokenizer, so the cloud answers
// and the namespace documents share one JSON grammar (and its depth limit).
Result<void, JsonError> read_value(JsonReader& reader, JsonValue& out) {
  // The next token alone decides the kind. Anything that starts no other kind falls to the default
  // branch, where read_number() accepts or rejects it.
  switch (reader.peek_token()) {
    case '"': {
      out.kind = JsonValue::Kind::kString;
      VELKOR_ASSIGN_OR_RETURN(out.text, reader.read_string());
      return {};
    }
    case '[': {
      out.kind = JsonValue::Kind::kArray;
      VELKOR_TRY(reader.begin_array());
      bool first = true;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(bool more, reader.next_element(first));
        if (!more) break;
        // The new element is filled through a reference into the vector. That is sound because no
        // sibling is added until the recursive call returns.
        VELKOR_TRY(read_value(reader, out.items.emplace_back()));
      }
      return reader.end_array();
    }
    case '{': {
      out.kind = JsonValue::Kind::kObject;
      VELKOR_TRY(reader.begin_object());
      bool first = true;
      std::string key;
      for (;;) {
        VELKOR_ASSIGN_OR_RETURN(bool more, reader.next_key(first, key));
        if (!more) break;
        VELKOR_TRY(reader.read_colon());
        // The key is moved into the member, and next_key() fills the variable again on the next
        // round. Members keep their document order.
        auto& member = out.members.emplace_back(std::move(key), JsonValue{});
        VELKOR_TRY(read_value(reader, member.second));
      }
      return reader.end_object();
    }
    case 't':
    case 'f': {
      out.kind = JsonValue::Kind::kBool;
      VELKOR_ASSIGN_OR_RETURN(out.boolean, reader.read_bool());
      return {};
    }
    case 'n': {
      out.kind = JsonValue::Kind::kNull;
      VELKOR_ASSIGN_OR_RETURN(bool is_null, reader.read_null());
      if (!is_null) return core::Err(reader.error("expected ident"));
      return {};
    }
    default: {
      out.kind = JsonValue::Kind::kNumber;
      VELKOR_ASSIGN_OR_RETURN(core::JsonNumber number, reader.read_number());
      // The digits are kept as written, so a large integer such as 9007199254740993 is not rounded
      // as it would be in a double.
      out.text = std::string(number.text);
      return {};
    }
  }
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  // A linear search in document order: if a name occurs twice in `members`, the first one wins.
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<std::string> JsonValue::string_at(std::string_view key) const {
  const JsonValue* value = find(key);
  // Numbers and strings are treated alike, so both "size": 42 and "size": "42" give "42". Other
  // kinds give nullopt, as an absent member does.
  if (!value || (value->kind != Kind::kString && value->kind != Kind::kNumber)) return std::nullopt;
  return value->text;
}

std::optional<JsonValue> parse_json(std::string_view text) {
  JsonReader reader(text, JsonReader::Utf8::kValidate);
  JsonValue value;
  // finish() runs after the value, so a valid value followed by further text is refused too.
  if (!read_value(reader, value).ok() || !reader.finish().ok()) return std::nullopt;
  return value;
}

std::string json_quote(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

}  // namespace velkor::storage
