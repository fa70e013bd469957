/*
 * Converts a sorted table's descriptor to and from JSON, together with the small key, timestamp
 * and UUID codecs it is built from. Encoding sends the fields straight to the writer in one fixed
 * order. Decoding gives read_record a field table and a callback; the callback stores the value
 * for a field position in a local descriptor, which is returned only once the whole record has
 * been read. Statistics and side-cars go to their own readers and writers, and the document text
 * is passed along to those that may read a piece of it a second time. No state is kept between
 * calls.
 */
#include "storage/manifest/sst_descriptor.h"

#include "core/base64.h"
#include "core/json_record.h"
#include "storage/manifest/json_support.h"

namespace velkor::storage {
namespace {

using core::FieldPresence;
using core::JsonReader;
using core::JsonWriter;
using core::RecordField;
using core::RecordShape;

// The position of a name is the numeric SstKind value: writing indexes this table by the
// enumerator and reading casts the index back. "EdgesInv" sits at 2 because kEdgesInv is 2, so a
// new kind needs its name at the matching position.
constexpr std::array<std::string_view, 5> kKindNames = {"Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex"};

JsonResult<SstKind> read_kind(JsonReader& r) {
  VELKOR_ASSIGN_OR_RETURN(size_t index, core::read_unit_variant(r, kKindNames, "enum SstKind"));
  return static_cast<SstKind>(index);
}

// The token is checked first so that a number or object is reported as a type mismatch, not as a
// malformed string. A failed key decode has only plain text for its error, which r.error turns
// into a reader error.
JsonResult<SstKey> read_key(JsonReader& r) {
  if (r.peek_token() != '"') return core::Err(r.invalid_type("a string"));
  VELKOR_ASSIGN_OR_RETURN(std::string text, r.read_string());
  auto key = decode_key_base64(text);
  if (!key.ok()) return core::Err(r.error(key.error()));
  return key.value();
}

}  // namespace

// The enumerator indexes the table without a range check, so the caller must pass one of the five
// declared kinds.
std::string_view sst_kind_name(SstKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::string encode_key_base64(const SstKey& key) { return core::base64_encode(key); }

core::Result<SstKey, std::string> decode_key_base64(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes.ok()) return core::Err("base64 decode: " + bytes.error().description);
  // The length must be checked before the copy below, because the key is a fixed array of 16 bytes
  // and std::copy does not stop at its end. Text that decodes to 15 bytes fails with "expected 16
  // bytes, got 15".
  if (bytes->size() != 16) return core::Err("expected 16 bytes, got " + std::to_string(bytes->size()));
  SstKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Emits the key as well as the value, so it must be called inside an open object. The decoder
// below reads the value alone, since by then the record reader has consumed the key.
void encode_utc_timestamp(JsonWriter& w, const core::UtcTimestamp& time) {
  w.key("created_at");
  w.string(core::format_rfc3339(time));
}

JsonResult<core::UtcTimestamp> decode_utc_timestamp(JsonReader& r) {
  if (r.peek_token() != '"') return core::Err(r.invalid_type("an RFC 3339 formatted date and time string"));
  VELKOR_ASSIGN_OR_RETURN(std::string text, r.read_string());
  auto time = core::parse_rfc3339(text);
  if (!time.ok()) return core::Err(r.error(time.error().description));
  return time.value();
}

// Shares the node id parser, so the accepted text forms are those of core::parse_node_id; the
// descriptor's id is written back in the one form format_node_id produces.
JsonResult<core::Uuid> decode_uuid(JsonReader& r) {
  if (r.peek_token() != '"') return core::Err(r.invalid_type("a formatted UUID string"));
  VELKOR_ASSIGN_OR_RETURN(std::string text, r.read_string());
  auto id = core::parse_node_id(text);
  if (!id.ok()) return core::Err(r.error("UUID parsing failed: " + id.error().description));
  return id.value();
}

void encode_sst_descriptor(JsonWriter& w, const SstDescriptor& d) {
  w.begin_object();
  w.key("id");
  w.string(core::format_node_id(d.id));
  w.key("kind");
  w.string(sst_kind_name(d.kind));
  w.key("scope");
  w.string(d.scope);
  w.key("level");
  w.u64(d.level);
  w.key("path");
  w.string(d.path);
  w.key("size_bytes");
  w.u64(d.size_bytes);
  w.key("row_count");
  w.u64(d.row_count);
  // No w.key call here: encode_utc_timestamp writes "created_at" itself, and adding one would give
  // the key twice.
  encode_utc_timestamp(w, d.created_at);
  w.key("min_key");
  w.string(encode_key_base64(d.min_key));
  w.key("max_key");
  w.string(encode_key_base64(d.max_key));
  w.key("min_lsn");
  w.u64(d.min_lsn);
  w.key("max_lsn");
  w.u64(d.max_lsn);
  w.key("schema_version_min");
  w.u64(d.schema_version_min);
  w.key("schema_version_max");
  w.u64(d.schema_version_max);
  w.key("property_stats");
  w.begin_array();
  for (const PropertyColumnStats& s : d.property_stats) write_property_column_stats(w, s);
  w.end_array();
  w.key("kind_specific");
  write_kind_specific_stats(w, d.kind_specific);
  w.key("bloom");
  write_bloom_descriptor(w, d.bloom);
  w.key("unique_property_indices");
  w.begin_array();
  for (const auto& u : d.unique_property_indices) write_unique_index(w, u);
  w.end_array();
  w.key("equality_property_indices");
  w.begin_array();
  for (const auto& e : d.equality_property_indices) write_equality_index(w, e);
  w.end_array();
  w.key("label_index");
  write_label_index(w, d.label_index);
  w.key("per_label_property_stats");
  w.begin_array();
  for (const auto& s : d.per_label_property_stats) write_per_label_property_stat(w, s);
  w.end_array();
  // An absent hash drops the key altogether, unlike bloom and label_index, so a descriptor without
  // one encodes to the same bytes as before the field was known.
  if (d.footer_xxhash3_64) {
    w.key("footer_xxhash3_64");
    w.u64(*d.footer_xxhash3_64);
  }
  w.end_object();
}

JsonResult<SstDescriptor> decode_sst_descriptor(JsonReader& r, std::string_view doc) {
  // The order is part of the format: a row's position is the case number in the switch below and
  // also the place of the value in the array form. kind_specific at position 15 is the last field
  // that must be present, which is why an array needs at least 16 values. New fields belong at the
  // end, with a matching case.
  static constexpr RecordField kFields[] = {
      {"id"},
      {"kind"},
      {"scope"},
      {"level"},
      {"path"},
      {"size_bytes"},
      {"row_count"},
      {"created_at"},
      {"min_key"},
      {"max_key"},
      {"min_lsn"},
      {"max_lsn"},
      {"schema_version_min"},
      {"schema_version_max"},
      {"property_stats", FieldPresence::kOptional},
      {"kind_specific"},
      {"bloom", FieldPresence::kDefaulted},
      {"unique_property_indices", FieldPresence::kDefaulted},
      {"equality_property_indices", FieldPresence::kDefaulted},
      {"label_index", FieldPresence::kDefaulted},
      {"per_label_property_stats", FieldPresence::kDefaulted},
      {"footer_xxhash3_64", FieldPresence::kDefaulted},
  };
  static constexpr RecordShape kShape{"SstDescriptor", kFields};
  SstDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.id, decode_uuid(rr)); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.kind, read_kind(rr)); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(d.scope, rr.read_string_value()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(d.level, rr.read_u32()); return {}; }
      case 4: { VELKOR_ASSIGN_OR_RETURN(d.path, rr.read_string_value()); return {}; }
      case 5: { VELKOR_ASSIGN_OR_RETURN(d.size_bytes, rr.read_u64()); return {}; }
      case 6: { VELKOR_ASSIGN_OR_RETURN(d.row_count, rr.read_u64()); return {}; }
      case 7: { VELKOR_ASSIGN_OR_RETURN(d.created_at, decode_utc_timestamp(rr)); return {}; }
      case 8: { VELKOR_ASSIGN_OR_RETURN(d.min_key, read_key(rr)); return {}; }
      case 9: { VELKOR_ASSIGN_OR_RETURN(d.max_key, read_key(rr)); return {}; }
      case 10: { VELKOR_ASSIGN_OR_RETURN(d.min_lsn, rr.read_u64()); return {}; }
      case 11: { VELKOR_ASSIGN_OR_RETURN(d.max_lsn, rr.read_u64()); return {}; }
      case 12: { VELKOR_ASSIGN_OR_RETURN(d.schema_version_min, rr.read_u64()); return {}; }
      case 13: { VELKOR_ASSIGN_OR_RETURN(d.schema_version_max, rr.read_u64()); return {}; }
      // The element readers that take `doc` are wrapped in a lambda to supply it; those that need
      // only the reader are passed to read_list directly.
      case 14:
        return read_list(rr, d.property_stats, [&](JsonReader& e) { return read_property_column_stats(e, doc); });
      case 15: { VELKOR_ASSIGN_OR_RETURN(d.kind_specific, read_kind_specific_stats(rr, doc)); return {}; }
      case 16: { VELKOR_ASSIGN_OR_RETURN(d.bloom, read_bloom_descriptor(rr)); return {}; }
      case 17: return read_list(rr, d.unique_property_indices, read_unique_index);
      case 18: return read_list(rr, d.equality_property_indices, read_equality_index);
      case 19: { VELKOR_ASSIGN_OR_RETURN(d.label_index, read_label_index(rr)); return {}; }
      case 20:
        return read_list(rr, d.per_label_property_stats,
                         [&](JsonReader& e) { return read_per_label_property_stat(e, doc); });
      // Position 21, the footer hash. An explicit null is consumed and leaves the optional empty,
      // the same result as a missing key; zero is a real value and is kept.
      default: {
        VELKOR_ASSIGN_OR_RETURN(bool is_null, rr.read_null());
        if (is_null) return {};
        VELKOR_ASSIGN_OR_RETURN(d.footer_xxhash3_64, rr.read_u64());
        return {};
      }
    }
  }));
  return d;
}

}  // namespace velkor::storage
