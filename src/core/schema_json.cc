/*
 * Writes a schema as compact JSON and reads it back. The writers append to one string in a fixed
 * key order. The readers pass one JsonReader down from schema to label or edge type, property and
 * data type, so each continues where the previous one stopped, and the first error ends the whole
 * read. Most readers give read_record a field table and a callback that receives a field's index,
 * so the table's order and the switch cases must change together.
 */
#include "core/schema_json.h"

#include <array>

#include "core/json_record.h"
#include "core/json_writer.h"

namespace velkor::core {
namespace {

using JsonResult = Result<void, JsonError>;

// The position is the kind's number, because data_type_kind casts the index: entry 10 is
// FloatVector and kFloatVector is 10. The spelling must also match data_type_name, which the
// writer uses, or a written schema could not be read back.
constexpr std::array<std::string_view, 13> kDataTypeNames = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8",
    "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector", "Json"};

void append_properties(std::string& out, const std::vector<PropertyDefRepr>& properties) {
  out.push_back('[');
  for (size_t i = 0; i < properties.size(); ++i) {
    const PropertyDefRepr& p = properties[i];
    if (i) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, p.name);
    out += ",\"data_type\":";
    append_data_type_json(out, p.data_type);
    // All three flags are written even when false, although the reader lets them be absent.
    out += p.nullable ? ",\"nullable\":true" : ",\"nullable\":false";
    out += p.unique ? ",\"unique\":true" : ",\"unique\":false";
    out += p.indexed ? ",\"indexed\":true}" : ",\"indexed\":false}";
  }
  out.push_back(']');
}

void append_label(std::string& out, const LabelDef& label) {
  out += "{\"name\":";
  append_json_string(out, label.name);
  out += ",\"properties\":";
  append_properties(out, label.properties);
  out.push_back('}');
}

void append_edge_type(std::string& out, const EdgeTypeDef& edge) {
  out += "{\"name\":";
  append_json_string(out, edge.name);
  out += ",\"src_label\":";
  append_json_string(out, edge.src_label);
  out += ",\"dst_label\":";
  append_json_string(out, edge.dst_label);
  out += ",\"properties\":";
  append_properties(out, edge.properties);
  out.push_back('}');
}

void append_constraint(std::string& out, const Constraint& c) {
  out += "{\"name\":";
  append_json_string(out, c.name);
  out += ",\"label\":";
  append_json_string(out, c.label);
  out += ",\"properties\":[";
  for (size_t i = 0; i < c.properties.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, c.properties[i]);
  }
  // The kind is a literal because ConstraintKind has one value. Another enumerator would need a
  // change here and in read_constraint_kind.
  out += "],\"kind\":\"Unique\"}";
}

// Matches the exact spelling, case included. An unknown name gives nullopt rather than an error,
// so that the caller can report it through its reader.
std::optional<DataType::Kind> data_type_kind(std::string_view name) {
  for (size_t i = 0; i < kDataTypeNames.size(); ++i) {
    if (kDataTypeNames[i] == name) return static_cast<DataType::Kind>(i);
  }
  return std::nullopt;
}

// The same test as DataType::has_dim, for callers that hold a bare kind.
bool is_vector(DataType::Kind kind) { return kind == DataType::Kind::kFloatVector || kind == DataType::Kind::kInt8Vector; }

// {"dim": n} (other keys skipped) or [n].
Result<uint32_t, JsonError> read_vector_payload(JsonReader& reader, DataType::Kind kind) {
  // The shape's name depends on the kind, for example "variant DataType::FloatVector", so it is
  // built at run time and kept in a local that outlives the read_record call.
  const std::string shape_name = "variant DataType::" + std::string(data_type_name(kind));
  static constexpr RecordField kFields[] = {{"dim"}};
  const RecordShape shape{shape_name, kFields};
  uint32_t dim = 0;
  VELKOR_TRY(read_record(reader, shape, [&](size_t, JsonReader& r) -> JsonResult {
    VELKOR_ASSIGN_OR_RETURN(dim, r.read_u32());
    return {};
  }));
  return dim;
}

JsonResult read_properties(JsonReader& reader, std::vector<PropertyDefRepr>& out);

Result<PropertyDefRepr, JsonError> read_property(JsonReader& reader) {
  // The three flags may be absent and then stay false, so a property read without "nullable" is
  // not nullable, whereas declare_property creates nullable ones.
  static constexpr RecordField kFields[] = {{"name"},
                                            {"data_type"},
                                            {"nullable", FieldPresence::kDefaulted},
                                            {"unique", FieldPresence::kDefaulted},
                                            {"indexed", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"PropertyDefRepr", kFields};
  PropertyDefRepr p;
  VELKOR_TRY(read_record(reader, kShape, [&](size_t field, JsonReader& r) -> JsonResult {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(p.name, r.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(p.data_type, read_data_type_json(r)); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(p.nullable, r.read_bool()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(p.unique, r.read_bool()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(p.indexed, r.read_bool()); return {}; }
    }
  }));
  // Checked after the whole record, when the name is known wherever it stood among the keys. The
  // schema error's message is carried over into a JSON error.
  auto rule = validate_property_name(p.name);
  if (!rule.ok()) return Err(reader.error(core_error_message(rule.error())));
  return p;
}

JsonResult read_properties(JsonReader& reader, std::vector<PropertyDefRepr>& out) {
  // Appends in document order without clearing out, so callers pass an empty vector. After an
  // error the elements already read remain in it, and the callers drop the whole record.
  return read_sequence(reader, [&](JsonReader& r) -> JsonResult {
    VELKOR_ASSIGN_OR_RETURN(PropertyDefRepr p, read_property(r));
    out.push_back(std::move(p));
    return {};
  });
}

Result<LabelDef, JsonError> read_label(JsonReader& reader) {
  // A label must have "properties", even if the list is empty.
  static constexpr RecordField kFields[] = {{"name"}, {"properties"}};
  static constexpr RecordShape kShape{"LabelDef", kFields};
  LabelDef label;
  VELKOR_TRY(read_record(reader, kShape, [&](size_t field, JsonReader& r) -> JsonResult {
    if (field == 0) {
      VELKOR_ASSIGN_OR_RETURN(label.name, r.read_string_value());
      return {};
    }
    return read_properties(r, label.properties);
  }));
  return label;
}

Result<EdgeTypeDef, JsonError> read_edge_type(JsonReader& reader) {
  // Unlike a label, an edge type may leave out "properties", and its list then stays empty.
  static constexpr RecordField kFields[] = {
      {"name"}, {"src_label"}, {"dst_label"}, {"properties", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"EdgeTypeDef", kFields};
  EdgeTypeDef edge;
  VELKOR_TRY(read_record(reader, kShape, [&](size_t field, JsonReader& r) -> JsonResult {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(edge.name, r.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(edge.src_label, r.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(edge.dst_label, r.read_string_value()); return {}; }
      default: return read_properties(r, edge.properties);
    }
  }));
  return edge;
}

// "Unique" or {"Unique": null}.
Result<ConstraintKind, JsonError> read_constraint_kind(JsonReader& reader) {
  static constexpr std::string_view kNames[] = {"Unique"};
  // Shared by the string and object forms, so an unknown name gets the same message in both.
  auto check = [&](std::string_view name) -> JsonResult {
    if (name != "Unique") return Err(reader.error(unknown_variant_message(name, kNames)));
    return {};
  };
  const int c = reader.peek_token();
  if (c == '"') {
    VELKOR_ASSIGN_OR_RETURN(std::string name, reader.read_string());
    VELKOR_TRY(check(name));
    return ConstraintKind::kUnique;
  }
  if (c == '{') {
    VELKOR_TRY(reader.begin_object());
    // next_key uses first to tell the opening key from later ones. It is called once because this
    // form holds a single key, and an empty object is refused.
    bool first = true;
    std::string name;
    VELKOR_ASSIGN_OR_RETURN(bool more, reader.next_key(first, name));
    if (!more) return Err(reader.error("expected value"));
    VELKOR_TRY(check(name));
    VELKOR_TRY(reader.read_colon());
    VELKOR_ASSIGN_OR_RETURN(bool is_null, reader.read_null());
    if (!is_null) return Err(reader.invalid_type("unit"));
    VELKOR_TRY(reader.end_object());
    return ConstraintKind::kUnique;
  }
  return Err(reader.invalid_type("enum ConstraintKind"));
}

Result<Constraint, JsonError> read_constraint(JsonReader& reader) {
  static constexpr RecordField kFields[] = {{"name"}, {"label"}, {"properties"}, {"kind"}};
  static constexpr RecordShape kShape{"Constraint", kFields};
  Constraint c;
  VELKOR_TRY(read_record(reader, kShape, [&](size_t field, JsonReader& r) -> JsonResult {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(c.name, r.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(c.label, r.read_string_value()); return {}; }
      case 2:
        // The order of the names is kept: comparing two Constraint values with == depends on it,
        // though constraints_equivalent does not.
        return read_sequence(r, [&](JsonReader& rr) -> JsonResult {
          VELKOR_ASSIGN_OR_RETURN(std::string p, rr.read_string_value());
          c.properties.push_back(std::move(p));
          return {};
        });
      default: { VELKOR_ASSIGN_OR_RETURN(c.kind, read_constraint_kind(r)); return {}; }
    }
  }));
  return c;
}

}  // namespace

void append_data_type_json(std::string& out, const DataType& type) {
  // A vector type becomes an object, such as {"FloatVector":{"dim":384}}, and any other type a
  // plain string, such as "Utf8". A dim left in a non-vector type is not written, in line with
  // operator==, which ignores it there.
  if (type.has_dim()) {
    out += "{\"";
    out += data_type_name(type.kind);
    out += "\":{\"dim\":";
    append_json_u64(out, type.dim);
    out += "}}";
    return;
  }
  append_json_string(out, data_type_name(type.kind));
}

// An empty schema at version 0 gives {"version":0,"labels":{},"edge_types":{},"constraints":[]}.
void append_schema_json(std::string& out, const Schema& schema) {
  out += "{\"version\":";
  append_json_u64(out, schema.version);
  out += ",\"labels\":{";
  bool first = true;
  // The map iterates in byte order of its keys, so the output does not depend on the order in
  // which labels were added. The key comes from the map and the inner "name" from the definition
  // itself.
  for (const auto& [name, label] : schema.labels) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_label(out, label);
  }
  out += "},\"edge_types\":{";
  // Must be reset, or the first edge type would be preceded by a comma whenever there were labels.
  first = true;
  for (const auto& [name, edge] : schema.edge_types) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_edge_type(out, edge);
  }
  out += "},\"constraints\":[";
  for (size_t i = 0; i < schema.constraints.size(); ++i) {
    if (i) out.push_back(',');
    append_constraint(out, schema.constraints[i]);
  }
  out += "]}";
}

// Accepts both forms that append_data_type_json writes, and also an object with a null payload for
// a plain type, so {"Utf8": null} reads the same as "Utf8".
Result<DataType, JsonError> read_data_type_json(JsonReader& reader) {
  const int c = reader.peek_token();
  if (c == '"') {
    VELKOR_ASSIGN_OR_RETURN(std::string name, reader.read_string());
    std::optional<DataType::Kind> kind = data_type_kind(name);
    if (!kind) return Err(reader.error(unknown_variant_message(name, kDataTypeNames)));
    // A bare "FloatVector" carries no dimension, so vector kinds are refused in the string form.
    if (is_vector(*kind)) return Err(reader.error(invalid_type_message("unit variant", "struct variant")));
    return DataType::of(*kind);
  }
  if (c == '{') {
    VELKOR_TRY(reader.begin_object());
    bool first = true;
    std::string name;
    VELKOR_ASSIGN_OR_RETURN(bool more, reader.next_key(first, name));
    if (!more) return Err(reader.error("expected value"));
    std::optional<DataType::Kind> kind = data_type_kind(name);
    if (!kind) return Err(reader.error(unknown_variant_message(name, kDataTypeNames)));
    VELKOR_TRY(reader.read_colon());
    // Starts with dim 0, which is replaced for the vector kinds alone.
    DataType type = DataType::of(*kind);
    if (is_vector(*kind)) {
      VELKOR_ASSIGN_OR_RETURN(type.dim, read_vector_payload(reader, *kind));
    } else {
      VELKOR_ASSIGN_OR_RETURN(bool is_null, reader.read_null());
      if (!is_null) return Err(reader.invalid_type("unit variant"));
    }
    // Closes the outer object that names the kind; a vector's inner payload has already been
    // consumed by read_vector_payload.
    VELKOR_TRY(reader.end_object());
    return type;
  }
  return Err(reader.invalid_type("enum DataType"));
}

Result<Schema, JsonError> read_schema_json(JsonReader& reader) {
  static constexpr RecordField kFields[] = {
      {"version"}, {"labels"}, {"edge_types"}, {"constraints", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"Schema", kFields};
  Schema schema;
  VELKOR_TRY(read_record(reader, kShape, [&](size_t field, JsonReader& r) -> JsonResult {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(schema.version, r.read_u64()); return {}; }
      case 1:
        return read_map(r, [&](std::string_view key, JsonReader& rr) -> JsonResult {
          // Copied before the nested read, so the name does not rely on the key's view staying
          // valid while the reader moves on.
          std::string name(key);
          VELKOR_ASSIGN_OR_RETURN(LabelDef label, read_label(rr));
          // When a key is repeated, the last definition replaces the earlier one.
          schema.labels.insert_or_assign(std::move(name), std::move(label));
          return {};
        });
      case 2:
        return read_map(r, [&](std::string_view key, JsonReader& rr) -> JsonResult {
          std::string name(key);
          VELKOR_ASSIGN_OR_RETURN(EdgeTypeDef edge, read_edge_type(rr));
          schema.edge_types.insert_or_assign(std::move(name), std::move(edge));
          return {};
        });
      default:
        return read_sequence(r, [&](JsonReader& rr) -> JsonResult {
          VELKOR_ASSIGN_OR_RETURN(Constraint c, read_constraint(rr));
          // Document order is kept, and find_constraint relies on it to decide which of two
          // constraints with the same name it returns.
          schema.constraints.push_back(std::move(c));
          return {};
        });
    }
  }));
  return schema;
}

std::string encode_schema(const Schema& schema) {
  std::string out;
  append_schema_json(out, schema);
  return out;
}

Result<Schema, JsonError> decode_schema(std::string_view text) {
  JsonReader reader(text, JsonReader::Utf8::kValidate);
  VELKOR_ASSIGN_OR_RETURN(Schema schema, read_schema_json(reader));
  // Called here and not in read_schema_json, which can therefore also read a schema nested inside
  // a larger document.
  VELKOR_TRY(reader.finish());
  return schema;
}

}  // namespace velkor::core
