/*
 * Converts property values and property maps to JSON text and back. Null, booleans, numbers and
 * strings use plain JSON, a bare array is a float vector, and the other kinds are wrapped in an
 * object with one "$" key. Writing and checking share one recursive walk, the Encoder: the public
 * functions choose whether it produces text, enforces limits, or both. Reading starts at
 * read_tagged_value, which picks a reader by the next character; lists and maps call back into it
 * for their elements. The checked walk counts open arrays and objects against the reader's own
 * depth limit, so the level constants must match the text written.
 */
#include "core/tagged_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/debug_quote.h"
#include "core/float_text.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace velkor::core {
namespace {

// The order must match the Tag enum below: read_tagged_object casts the index found here straight
// to a Tag. The array is also the list of accepted keys handed to the unknown-field message.
constexpr std::string_view kTags[] = {"$date", "$datetime", "$list", "$map", "$bytes", "$i8vec"};
enum class Tag { kDate, kDateTime, kList, kMap, kBytes, kI8Vec };

// Open levels each kind adds around its payload (the tag object, its array).
constexpr int kVecLevels = 1;
// Serves $date and $datetime alike, whose payload is a bare number inside the tag object.
constexpr int kDateLevels = 1;
constexpr int kBytesLevels = 2;
// The tag object, the pair array and the array of codes inside it: {"$i8vec":[scale,[codes]]}.
constexpr int kI8VecLevels = 3;
// For $list the tag object and its array, for $map the tag object and the map's own braces.
constexpr int kContainerLevels = 2;

// "text is not valid UTF-8 (byte 0x85 at offset 1 of \"a�b\")": the
// offending byte and the text, debug-quoted with ill-formed bytes shown as
// U+FFFD, so the message itself stays UTF-8.
std::string invalid_utf8_problem(std::string_view what, std::string_view text, size_t bad) {
  char byte[8];
  // The cast to unsigned char matters where char is signed: byte 0x85 would otherwise widen to a
  // negative int and print as 0xFFFFFF85. The text needs five bytes with its terminator, so it
  // fits the buffer.
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[bad]));
  std::string problem(what);
  problem.append(" is not valid UTF-8 (byte ").append(byte).append(" at offset ").append(std::to_string(bad));
  problem.append(" of ").append(debug_quote(utf8_lossy(text))).append(")");
  return problem;
}

// Expects a value already known not to be finite; any positive number would come out as "inf".
std::string nonfinite_name(float value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

// Walks a value once, writing its text (when `out` is set) and, when
// `check` is set, stopping at the first part that would not read back.
class Encoder {
 public:
  // The encoder does not own `out`, which may be null for a walk that just checks. With `check`
  // off no step can fail, so value and map_body return true.
  Encoder(std::string* out, bool check) : out_(out), check_(check) {}

  // `depth`: arrays and objects open around the value.
  bool value(const PropertyValue& v, int depth);
  // Entries of a map, between braces; `depth` counts the map's own object.
  bool map_body(const PropertyMap& map, int depth);

  // Set when a checked walk returns false. By then `out` may already hold the text before the
  // failing part.
  const std::string& problem() const { return problem_; }

 private:
  // `depth` must already include the levels the value is about to open. Exactly kMaxDepth passes
  // and one more is refused.
  bool fits(int depth) {
    if (!check_ || depth <= JsonReader::kMaxDepth) return true;
    problem_ = "value nested too deeply (" + std::to_string(depth) +
               " open arrays and objects, at most " + std::to_string(JsonReader::kMaxDepth) + ")";
    return false;
  }
  // An index of SIZE_MAX means the number has no position, as for a scale. With index 2 the
  // problem reads "vector element 2 is not finite (NaN)".
  bool finite32(float f, const char* what, size_t index) {
    if (!check_ || std::isfinite(f)) return true;
    problem_ = what;
    if (index != SIZE_MAX) problem_ += " " + std::to_string(index);
    problem_ += " is not finite (" + nonfinite_name(f) + ")";
    return false;
  }
  // Text that is not UTF-8 would be written as it is and then refused by
  // every reader of the record, so it is refused here instead.
  bool utf8(std::string_view text, const char* what) {
    if (!check_) return true;
    const auto bad = utf8_error_index(text);
    if (!bad) return true;
    problem_ = invalid_utf8_problem(what, text, *bad);
    return false;
  }
  void put(std::string_view text) {
    if (out_) out_->append(text);
  }
  void put(char c) {
    if (out_) out_->push_back(c);
  }
  void put_int(int64_t v) {
    if (!out_) return;
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room. It adds no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, res.ptr);
  }
  void put_f32(float f) {
    if (out_) append_json_f32(*out_, f);
  }

  bool vec(const std::vector<float>& elements, int depth);
  bool vec_i8(const VecI8& v, int depth);
  bool bytes(const Bytes& b, int depth);
  bool list(const PropertyList& elements, int depth);

  std::string* out_;
  bool check_;
  std::string problem_;
};

// Written as a bare array with no tag, which is why a list needs its $list wrapper: without it,
// the reader would take the list for a float vector.
bool Encoder::vec(const std::vector<float>& elements, int depth) {
  if (!fits(depth + kVecLevels)) return false;
  put('[');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!finite32(elements[i], "vector element", i)) return false;
    if (i > 0) put(',');
    put_f32(elements[i]);
  }
  put(']');
  return true;
}

bool Encoder::vec_i8(const VecI8& v, int depth) {
  if (!fits(depth + kI8VecLevels)) return false;
  // The scale alone needs this check, since the codes are integers.
  if (!finite32(v.scale, "int8 vector scale", SIZE_MAX)) return false;
  put("{\"$i8vec\":[");
  put_f32(v.scale);
  put(",[");
  for (size_t i = 0; i < v.codes.size(); ++i) {
    if (i > 0) put(',');
    put_int(v.codes[i]);
  }
  put("]]}");
  return true;
}

bool Encoder::bytes(const Bytes& b, int depth) {
  if (!fits(depth + kBytesLevels)) return false;
  put("{\"$bytes\":[");
  for (size_t i = 0; i < b.data.size(); ++i) {
    if (i > 0) put(',');
    // put_int takes an int64_t, so bytes are written as numbers and not as characters: 0x00 0xFF
    // becomes {"$bytes":[0,255]}.
    put_int(b.data[i]);
  }
  put("]}");
  return true;
}

bool Encoder::list(const PropertyList& elements, int depth) {
  if (!fits(depth + kContainerLevels)) return false;
  put("{\"$list\":[");
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) put(',');
    // Elements start two levels deeper than the list. A list at depth 1 needs depth 3 for itself,
    // and a float vector inside it needs 4. An empty list still has to fit its own two levels.
    if (!value(elements[i], depth + kContainerLevels)) return false;
  }
  put("]}");
  return true;
}

// Makes no depth check of its own for the braces, so a caller that checks must do it first. Values
// get `depth` unchanged because it already counts this object.
bool Encoder::map_body(const PropertyMap& map, int depth) {
  put('{');
  bool first = true;
  for (const auto& [key, v] : map) {
    if (!first) put(',');
    first = false;
    // Tested before the key is written, as the values are tested before theirs.
    if (!utf8(key, "map key")) return false;
    if (out_) append_json_string(*out_, key);
    put(':');
    if (!value(v, depth)) return false;
  }
  put('}');
  return true;
}

// Plain scalars open no array or object and so skip the depth check; the other kinds test their
// full depth before writing anything. A failure deep inside returns false through each level,
// leaving the first problem in place.
bool Encoder::value(const PropertyValue& v, int depth) {
  switch (v.kind()) {
    case PropertyValue::Kind::kNull:
      put("null");
      return true;
    case PropertyValue::Kind::kBool:
      put(*v.get_if<bool>() ? "true" : "false");
      return true;
    case PropertyValue::Kind::kI64:
      put_int(*v.get_if<int64_t>());
      return true;
    case PropertyValue::Kind::kF64:
      if (out_) append_json_f64(*out_, *v.get_if<double>());
      return true;
    case PropertyValue::Kind::kStr:
      if (!utf8(*v.get_if<std::string>(), "text")) return false;
      if (out_) append_json_string(*out_, *v.get_if<std::string>());
      return true;
    case PropertyValue::Kind::kBytes:
      return bytes(*v.get_if<Bytes>(), depth);
    case PropertyValue::Kind::kVec:
      return vec(*v.get_if<std::vector<float>>(), depth);
    case PropertyValue::Kind::kVecI8:
      return vec_i8(*v.get_if<VecI8>(), depth);
    case PropertyValue::Kind::kDate:
      if (!fits(depth + kDateLevels)) return false;
      put("{\"$date\":");
      put_int(v.get_if<Date>()->days);
      put('}');
      return true;
    case PropertyValue::Kind::kDateTime:
      if (!fits(depth + kDateLevels)) return false;
      put("{\"$datetime\":");
      put_int(v.get_if<DateTime>()->micros);
      put('}');
      return true;
    case PropertyValue::Kind::kList:
      return list(*v.get_if<PropertyList>(), depth);
    case PropertyValue::Kind::kMap:
      if (!fits(depth + kContainerLevels)) return false;
      put("{\"$map\":");
      if (!map_body(*v.get_if<PropertyMap>(), depth + kContainerLevels)) return false;
      put('}');
      return true;
  }
  return true;
}

// Names the top-level property even when the problem lies deep inside its value, for example
// "property `p`: vector element 0 is not finite (inf)".
CoreError property_error(std::string_view key, const std::string& problem) {
  std::string text = "property `";
  text.append(key).append("`: ").append(problem);
  return CoreError::type(std::move(text));
}

// Walks a property map's entries one by one so a problem names its property.
Result<void, CoreError> walk_map_checked(const PropertyMap& map, int open_levels, std::string* out) {
  // Adds the map's own braces to what surrounds it. With open_levels 0 the values sit at depth 1,
  // and a date among them is checked at depth 2.
  const int depth = open_levels + 1;
  // Checked here because Encoder tests just the levels that values open; an empty map or one of
  // plain scalars would otherwise pass at any depth.
  if (depth > JsonReader::kMaxDepth) {
    return Err(CoreError::type("property map nested too deeply (" + std::to_string(depth) +
                               " open arrays and objects, at most " +
                               std::to_string(JsonReader::kMaxDepth) + ")"));
  }
  Encoder encoder(out, /*check=*/true);
  if (out) out->push_back('{');
  bool first = true;
  for (const auto& [key, v] : map) {
    // Done before writing so that the message can say "property name"; keys of nested maps are
    // reported as "map key" by the encoder.
    if (auto bad = utf8_error_index(key)) {
      return Err(CoreError::type(invalid_utf8_problem("property name", key, *bad)));
    }
    if (out) {
      if (!first) out->push_back(',');
      append_json_string(*out, key);
      out->push_back(':');
    }
    first = false;
    // Returning at once keeps the problem tied to this key, as one encoder serves all entries.
    if (!encoder.value(v, depth)) return Err(property_error(key, encoder.problem()));
  }
  if (out) out->push_back('}');
  return {};
}

// --- Reading ---------------------------------------------------------------

Result<PropertyValue, JsonError> read_vec(JsonReader& reader) {
  // Elements are read as numbers, not as tagged values, so this accepts just what Encoder::vec
  // writes. An empty array gives an empty vector.
  VELKOR_TRY(reader.begin_array());
  std::vector<float> elements;
  bool first = true;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
    if (!more) break;
    VELKOR_ASSIGN_OR_RETURN(const float f, reader.read_f32("f64"));
    elements.push_back(f);
  }
  VELKOR_TRY(reader.end_array());
  return PropertyValue(std::move(elements));
}

Result<PropertyValue, JsonError> read_number_value(JsonReader& reader) {
  VELKOR_ASSIGN_OR_RETURN(const JsonNumber n, reader.read_number());
  // 9223372036854775807 still becomes an integer, while 9223372036854775808 becomes a float.
  switch (n.kind) {
    case JsonNumber::Kind::kU64:
      // 2^63 and above never come from the writer; reading them as I64
      // would wrap them negative, so they keep their value as a float.
      if (n.u64 <= static_cast<uint64_t>(INT64_MAX)) return PropertyValue(static_cast<int64_t>(n.u64));
      return PropertyValue(static_cast<double>(n.u64));
    case JsonNumber::Kind::kI64:
      return PropertyValue(n.i64);
    case JsonNumber::Kind::kF64:
      break;
  }
  return PropertyValue(n.f64);
}

Result<PropertyValue, JsonError> read_i8vec(JsonReader& reader) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  VELKOR_TRY(reader.begin_array(kTuple));
  VecI8 v;
  bool first = true;
  // Asks for exactly two elements, the scale and then the codes. Anything after them is left for
  // end_array to deal with.
  for (int element = 0; element < 2; ++element) {
    VELKOR_ASSIGN_OR_RETURN(const bool more, reader.next_element(first));
    if (!more) {
      (void)reader.end_array();
      // `element` is the number of elements read so far, so a pair holding just its scale reports
      // length 1. The result of closing the array is dropped in favour of this error.
      return Err(reader.error(invalid_length_message(element, kTuple)));
    }
    if (element == 0) {
      VELKOR_ASSIGN_OR_RETURN(v.scale, reader.read_f32("f32"));
    } else {
      VELKOR_TRY(read_sequence(reader, [&](JsonReader& r) -> Result<void, JsonError> {
        VELKOR_ASSIGN_OR_RETURN(const int8_t code, r.read_i8("i8"));
        v.codes.push_back(code);
        return {};
      }));
    }
  }
  VELKOR_TRY(reader.end_array());
  return PropertyValue(std::move(v));
}

// Starts just after the colon and reads the payload alone; the caller still has to check for a
// second key and close the object.
Result<PropertyValue, JsonError> read_tag_payload(JsonReader& reader, Tag tag) {
  switch (tag) {
    case Tag::kDate: {
      VELKOR_ASSIGN_OR_RETURN(const int32_t days, reader.read_i32("i32"));
      return PropertyValue(Date{days});
    }
    case Tag::kDateTime: {
      VELKOR_ASSIGN_OR_RETURN(const int64_t micros, reader.read_i64("i64"));
      return PropertyValue(DateTime{micros});
    }
    case Tag::kList: {
      PropertyList elements;
      VELKOR_TRY(read_sequence(reader, [&](JsonReader& r) -> Result<void, JsonError> {
        // Recurses for each element, so lists may hold any kind, including further lists and maps.
        VELKOR_ASSIGN_OR_RETURN(PropertyValue element, read_tagged_value(r));
        elements.push_back(std::move(element));
        return {};
      }));
      return PropertyValue(std::move(elements));
    }
    case Tag::kMap: {
      // The payload has the same form as a whole property map, so inside it keys are free text and
      // a key such as "$date" is just a name.
      VELKOR_ASSIGN_OR_RETURN(PropertyMap map, read_property_map(reader));
      return PropertyValue(std::move(map));
    }
    case Tag::kBytes: {
      Bytes b;
      VELKOR_TRY(read_sequence(reader, [&](JsonReader& r) -> Result<void, JsonError> {
        VELKOR_ASSIGN_OR_RETURN(const uint8_t byte, r.read_u8("u8"));
        b.data.push_back(byte);
        return {};
      }));
      return PropertyValue(std::move(b));
    }
    case Tag::kI8Vec:
      return read_i8vec(reader);
  }
  return PropertyValue();
}

Result<PropertyValue, JsonError> read_tagged_object(JsonReader& reader) {
  VELKOR_TRY(reader.begin_object());
  bool first = true;
  std::string scratch;
  std::string_view key;
  VELKOR_ASSIGN_OR_RETURN(const bool has_key, reader.next_key_view(first, scratch, key));
  // An object with no key at all reads as null.
  if (!has_key) {
    VELKOR_TRY(reader.end_object());
    return PropertyValue();
  }
  // The key is matched before the next call to next_key_view, which reuses both `scratch` and
  // `key`.
  size_t tag = 0;
  while (tag < std::size(kTags) && kTags[tag] != key) ++tag;
  // Must come before the cast to Tag below, which has no meaning for an index past the table. A
  // plain object such as {"a":1} ends here: as a value, it has to be wrapped in $map.
  if (tag == std::size(kTags)) return Err(reader.error(unknown_field_message(key, kTags)));
  VELKOR_TRY(reader.read_colon());
  VELKOR_ASSIGN_OR_RETURN(PropertyValue value, read_tag_payload(reader, static_cast<Tag>(tag)));
  VELKOR_ASSIGN_OR_RETURN(const bool another, reader.next_key_view(first, scratch, key));
  if (another) {
    // Takes the name from the table, since `key` now holds the second key. Even a repeated tag is
    // refused: {"$date":1,"$date":2} gives "$date map must have exactly one key".
    std::string message(kTags[tag]);
    message += " map must have exactly one key";
    return Err(reader.error(std::move(message)));
  }
  VELKOR_TRY(reader.end_object());
  return value;
}

template <class T>
Result<T, JsonError> whole_document(std::string_view text, JsonReader::Utf8 utf8,
                                    Result<T, JsonError> (*read)(JsonReader&)) {
  // The reader works on the caller's text, but the result holds its own strings and vectors, so
  // the text need not outlive the call.
  JsonReader reader(text, utf8);
  VELKOR_ASSIGN_OR_RETURN(T value, read(reader));
  // Makes the value the whole document; without it, text left over after the value would go
  // unnoticed.
  VELKOR_TRY(reader.finish());
  return value;
}

}  // namespace

// Appends to `out` without clearing it. The result of the walk can be ignored because nothing
// fails with checks off; a value that may be too deep or hold ill-formed text should go through
// check_storable first.
void encode_tagged_value(const PropertyValue& value, std::string& out) {
  Encoder(&out, /*check=*/false).value(value, 0);
}

// Writes a plain object without the $map wrapper, so the text is meant for read_property_map and
// not for read_tagged_value. The 1 stands for the map's own braces.
void encode_property_map(const PropertyMap& map, std::string& out) {
  Encoder(&out, /*check=*/false).map_body(map, 1);
}

// `open_levels` is the number of arrays and objects the caller has open around the map. On an
// error `out` keeps what was appended so far, so the caller must drop or cut back that text.
Result<void, CoreError> encode_property_map_checked(const PropertyMap& map, int open_levels,
                                                    std::string& out) {
  return walk_map_checked(map, open_levels, &out);
}

// The same walk without output, so it accepts exactly the maps that encode_property_map_checked
// accepts at the same `open_levels`.
Result<void, CoreError> check_storable(const PropertyMap& map, int open_levels) {
  return walk_map_checked(map, open_levels, nullptr);
}

Result<void, CoreError> check_storable(const PropertyValue& value, int open_levels) {
  Encoder encoder(nullptr, /*check=*/true);
  // The value is not inside a map here, so no level is added and the error names no property.
  if (!encoder.value(value, open_levels)) return Err(CoreError::type(encoder.problem()));
  return {};
}

Result<PropertyValue, JsonError> read_tagged_value(JsonReader& reader) {
  // Peeking leaves the token in place for the reader chosen below. The result is an int so that
  // kEnd can stand beside the character values.
  const int c = reader.peek_token();
  switch (c) {
    case JsonReader::kEnd:
      return Err(reader.peek_error("EOF while parsing a value"));
    case '"': {
      VELKOR_ASSIGN_OR_RETURN(std::string s, reader.read_string());
      return PropertyValue(std::move(s));
    }
    case 't':
    case 'f': {
      VELKOR_ASSIGN_OR_RETURN(const bool b, reader.read_bool());
      return PropertyValue(b);
    }
    case 'n': {
      VELKOR_TRY(reader.skip_value());
      return PropertyValue();
    }
    case '[':
      return read_vec(reader);
    case '{':
      return read_tagged_object(reader);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number_value(reader);
      return Err(reader.peek_error("expected value"));
  }
}

Result<PropertyMap, JsonError> read_property_map(JsonReader& reader) {
  PropertyMap map;
  VELKOR_TRY(read_map(reader, [&](std::string_view key, JsonReader& r) -> Result<void, JsonError> {
    auto read = read_tagged_value(r);
    // Maps nested under $map are read here too, so an error passes through this wrapping once for
    // each map around it.
    if (!read.ok()) return Err(json_error_within("property `" + std::string(key) + "`", std::move(read).error()));
    PropertyValue value = std::move(read).value();
    // Keys usually arrive in order (the writer emits them so): append at
    // the end then; a repeated key keeps the later value.
    if (map.empty() || map.rbegin()->first < key) {
      // The hint spares a search when keys come in ascending order.
      map.emplace_hint(map.end(), std::string(key), std::move(value));
    } else {
      // Reached for a key that is out of order or repeated. For {"a":1,"a":2} the second "a" is
      // not greater than the last key, so it lands here and the map ends with 2.
      map.insert_or_assign(std::string(key), std::move(value));
    }
    return {};
  }));
  return map;
}

// For text the caller already knows to be UTF-8; decode_value_json_bytes is the variant that asks
// the reader to validate it.
Result<PropertyValue, JsonError> decode_value_json(std::string_view text) {
  return whole_document<PropertyValue>(text, JsonReader::Utf8::kTrusted, &read_tagged_value);
}

Result<PropertyMap, JsonError> decode_property_map_json(std::string_view text) {
  return whole_document<PropertyMap>(text, JsonReader::Utf8::kTrusted, &read_property_map);
}

// For raw bytes of unknown encoding; apart from the validation, the path is the same as in
// decode_value_json.
Result<PropertyValue, JsonError> decode_value_json_bytes(std::string_view bytes) {
  return whole_document<PropertyValue>(bytes, JsonReader::Utf8::kValidate, &read_tagged_value);
}

Result<PropertyMap, JsonError> decode_property_map_json_bytes(std::string_view bytes) {
  return whole_document<PropertyMap>(bytes, JsonReader::Utf8::kValidate, &read_property_map);
}

}  // namespace velkor::core
