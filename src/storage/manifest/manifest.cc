/*
 * Converts the manifest and its pointer to JSON text and back. The encoders write fields in one
 * fixed order. The decoders give read_record a table of field names and a callback that receives
 * the field's place in that table, then check that the text ends there. The first error returns at
 * once, so a partly filled value never reaches the caller.
 */
#include "storage/manifest/manifest.h"

#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/schema_json.h"
#include "storage/manifest/json_support.h"

namespace velkor::storage {

using core::FieldPresence;
using core::JsonReader;
using core::JsonWriter;
using core::RecordField;
using core::RecordShape;

std::string encode_manifest(const Manifest& m) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.u64(m.version);
  w.key("epoch");
  w.u64(m.epoch);
  w.key("writer_id");
  w.string(core::format_node_id(m.writer_id));
  // No key call precedes this one: the helper writes the created_at key along with the value.
  encode_utc_timestamp(w, m.created_at);
  w.key("schema");
  // The schema is already encoded JSON, so it goes in raw; string() would turn the object into a
  // quoted text.
  w.raw(core::encode_schema(m.schema));
  w.key("ssts");
  w.begin_array();
  for (const SstDescriptor& d : m.ssts) encode_sst_descriptor(w, d);
  w.end_array();
  w.key("wal_segments");
  w.begin_array();
  for (const WalSegmentDescriptor& d : m.wal_segments) write_wal_segment(w, d);
  w.end_array();
  w.key("label_dict");
  w.begin_array();
  // Ids are not written: a name's place in the array stands for its id, so the order must be kept.
  for (const std::string& name : m.label_dict.names()) w.string(name);
  w.end_array();
  w.key("vector_indexes");
  w.begin_array();
  for (const VectorIndexDescriptor& d : m.vector_indexes) write_vector_index(w, d);
  w.end_array();
  w.key("text_indexes");
  w.begin_array();
  for (const TextIndexDescriptor& d : m.text_indexes) write_text_index(w, d);
  w.end_array();
  w.end_object();
  return out;
}

core::Result<Manifest, core::JsonError> decode_manifest(std::string_view text) {
  // The order is a contract: an entry's index is the case number below (ssts is 5) and its place
  // when the manifest comes as an array. The first five fields are required; a defaulted list that
  // is absent stays empty as constructed in m.
  static constexpr RecordField kFields[] = {
      {"version"},
      {"epoch"},
      {"writer_id"},
      {"created_at"},
      {"schema"},
      {"ssts", FieldPresence::kDefaulted},
      {"wal_segments", FieldPresence::kDefaulted},
      {"label_dict", FieldPresence::kDefaulted},
      {"vector_indexes", FieldPresence::kDefaulted},
      {"text_indexes", FieldPresence::kDefaulted},
  };
  static constexpr RecordShape kShape{"Manifest", kFields};
  JsonReader r(text, JsonReader::Utf8::kValidate);
  Manifest m;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(m.version, rr.read_u64()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(m.epoch, rr.read_u64()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(m.writer_id, decode_uuid(rr)); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(m.created_at, decode_utc_timestamp(rr)); return {}; }
      case 4: { VELKOR_ASSIGN_OR_RETURN(m.schema, core::read_schema_json(rr)); return {}; }
      // Unlike the other list readers, this one also takes the whole document text, hence the
      // lambda.
      case 5: return read_list(rr, m.ssts, [&](JsonReader& e) { return decode_sst_descriptor(e, text); });
      case 6: return read_list(rr, m.wal_segments, read_wal_segment);
      case 7: {
        std::vector<std::string> names;
        VELKOR_TRY(read_list(rr, names, [](JsonReader& e) { return e.read_string_value(); }));
        // Rebuilds the ids from the places in the list, the inverse of the label_dict loop in
        // encode_manifest.
        m.label_dict = core::NameInterner::name_positions(std::move(names));
        return {};
      }
      case 8: return read_list(rr, m.vector_indexes, read_vector_index);
      // Takes field 9, the last entry; a field added to the table needs a case of its own or it
      // would be read as text indexes.
      default: return read_list(rr, m.text_indexes, read_text_index);
    }
  }));
  // Without this, text after a complete record would pass unnoticed.
  VELKOR_TRY(r.finish());
  return m;
}

std::string encode_manifest_pointer(const ManifestPointer& p) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.u64(p.version);
  w.key("epoch");
  w.u64(p.epoch);
  w.key("manifest_path");
  w.string(p.manifest_path);
  w.end_object();
  return out;
}

core::Result<ManifestPointer, core::JsonError> decode_manifest_pointer(std::string_view text) {
  // Nothing is defaulted here, so a pointer lacking one of the three fields is refused.
  static constexpr RecordField kFields[] = {{"version"}, {"epoch"}, {"manifest_path"}};
  static constexpr RecordShape kShape{"ManifestPointer", kFields};
  JsonReader r(text, JsonReader::Utf8::kValidate);
  ManifestPointer p;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(p.version, rr.read_u64()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(p.epoch, rr.read_u64()); return {}; }
      // Any string passes here; load_manifest checks that the path lies below the namespace root.
      default: { VELKOR_ASSIGN_OR_RETURN(p.manifest_path, rr.read_string_value()); return {}; }
    }
  }));
  VELKOR_TRY(r.finish());
  return p;
}

}  // namespace velkor::storage
