/*
 * Writes node and edge write records as compact JSON and reads them back. Both encoders share one
 * helper for the leading members and then close the object themselves. The decoders hand a shape
 * table and a callback to the record reader, which passes the callback a field index, and
 * afterwards require the input to end. The projected node decode takes the same route into a
 * record the caller supplies, building only the named properties. A separate lookup tests label
 * ids by name.
 */
#include "core/write_record.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/tagged_json.h"

namespace velkor::core {
namespace {

// The position in this table is the field index the callbacks switch on, and also the place in the
// array form. The edge table repeats the first two entries, which lets both records share
// read_common_field.
constexpr RecordField kNodeFields[] = {{"properties", FieldPresence::kDefaulted},
                                       {"schema_version", FieldPresence::kDefaulted},
                                       {"labels", FieldPresence::kDefaulted}};
constexpr RecordField kEdgeFields[] = {{"properties", FieldPresence::kDefaulted},
                                       {"schema_version", FieldPresence::kDefaulted}};
constexpr RecordShape kNodeShape{"NodeWriteRecord", kNodeFields};
constexpr RecordShape kEdgeShape{"EdgeWriteRecord", kEdgeFields};

// The record's own object is open around its property map.
constexpr int kRecordLevels = 1;

// Leaves the object open after schema_version, so the caller must add what remains and the closing
// brace. On failure `out` holds partial text, which the callers drop.
Result<void, CoreError> encode_common(const PropertyMap& properties, uint64_t schema_version,
                                      std::string& out) {
  out.append("{\"properties\":");
  VELKOR_TRY(encode_property_map_checked(properties, kRecordLevels, out));
  out.append(",\"schema_version\":");
  append_json_u64(out, schema_version);
  return {};
}

// Reads field 0 (properties) or 1 (schema_version), shared by both records.
Result<void, JsonError> read_common_field(size_t field, JsonReader& reader, PropertyMap& properties,
                                          uint64_t& schema_version) {
  // Any index but 0 is read as the schema version, so callers must pass only 0 or 1.
  if (field == 0) {
    VELKOR_ASSIGN_OR_RETURN(properties, read_property_map(reader));
  } else {
    VELKOR_ASSIGN_OR_RETURN(schema_version, reader.read_u64("u64"));
  }
  return {};
}

}  // namespace

Result<std::string, CoreError> encode_node_json(const NodeWriteRecord& record) {
  std::string out;
  VELKOR_TRY(encode_common(record.properties, record.schema_version, out));
  out.append(",\"labels\":[");
  for (size_t i = 0; i < record.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_u64(out, record.labels[i]);
  }
  // Closes the label array and also the object that encode_common opened.
  out.append("]}");
  return out;
}

Result<std::string, CoreError> encode_edge_json(const EdgeWriteRecord& record) {
  std::string out;
  VELKOR_TRY(encode_common(record.properties, record.schema_version, out));
  out.push_back('}');
  return out;
}

Result<NodeWriteRecord, JsonError> decode_node_json(std::string_view bytes) {
  JsonReader reader(bytes, JsonReader::Utf8::kValidate);
  NodeWriteRecord record;
  VELKOR_TRY(read_record(reader, kNodeShape, [&](size_t field, JsonReader& r) -> Result<void, JsonError> {
    // Index 2, the labels, is the only one left after this line.
    if (field < 2) return read_common_field(field, r, record.properties, record.schema_version);
    return read_sequence(r, [&](JsonReader& r) -> Result<void, JsonError> {
      VELKOR_ASSIGN_OR_RETURN(const uint32_t id, r.read_u32("u32"));
      record.labels.push_back(id);
      return {};
    });
  }));
  // Has to follow the record: it rejects leftovers such as the x in "{}x", while trailing
  // whitespace passes.
  VELKOR_TRY(reader.finish());
  return record;
}

Result<void, JsonError> decode_node_json_projected(std::string_view bytes, std::span<const std::string> names,
                                                   NodeWriteRecord& out) {
  // The callbacks below only add properties and labels, so entries of an earlier decode would
  // survive without this reset. After an error `out` may be partly filled.
  out.properties.clear();
  out.labels.clear();
  out.schema_version = 0;
  JsonReader reader(bytes, JsonReader::Utf8::kValidate);
  VELKOR_TRY(read_record(reader, kNodeShape, [&](size_t field, JsonReader& r) -> Result<void, JsonError> {
    if (field == 0) {
      return read_map(r, [&](std::string_view key, JsonReader& r) -> Result<void, JsonError> {
        // Puts the property's name before the error, whether its value was skipped or built.
        auto within = [&](JsonError error) { return json_error_within("property `" + std::string(key) + "`", error); };
        if (std::find(names.begin(), names.end(), key) == names.end()) {
          // Skipping still moves the reader past the value and reports malformed JSON inside it.
          auto skipped = r.skip_value();
          if (!skipped.ok()) return Err(within(std::move(skipped).error()));
          return {};
        }
        auto read = read_tagged_value(r);
        if (!read.ok()) return Err(within(std::move(read).error()));
        // A repeated key keeps the later value, as read_property_map does.
        out.properties.insert_or_assign(std::string(key), std::move(read).value());
        return {};
      });
    }
    if (field == 1) {
      VELKOR_ASSIGN_OR_RETURN(out.schema_version, r.read_u64("u64"));
      return {};
    }
    return read_sequence(r, [&](JsonReader& r) -> Result<void, JsonError> {
      VELKOR_ASSIGN_OR_RETURN(const uint32_t id, r.read_u32("u32"));
      out.labels.push_back(id);
      return {};
    });
  }));
  return reader.finish();
}

Result<EdgeWriteRecord, JsonError> decode_edge_json(std::string_view bytes) {
  JsonReader reader(bytes, JsonReader::Utf8::kValidate);
  EdgeWriteRecord record;
  VELKOR_TRY(read_record(reader, kEdgeShape, [&](size_t field, JsonReader& r) {
    return read_common_field(field, r, record.properties, record.schema_version);
  }));
  VELKOR_TRY(reader.finish());
  return record;
}

bool labels_contain(std::span<const uint32_t> ids, const LabelIds& dictionary, std::string_view name) {
  // The map's transparent comparator lets the string_view be looked up without building a
  // std::string.
  const auto it = dictionary.find(name);
  if (it == dictionary.end()) return false;
  // A linear scan, so the ids need not be sorted or unique.
  return std::find(ids.begin(), ids.end(), it->second) != ids.end();
}

}  // namespace velkor::core
