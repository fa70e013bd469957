/*
 * Reads and writes the JSON forms of table and column statistics, and keeps degree counters and
 * alpha within the range those forms can carry. Writers emit objects with a fixed key order, while
 * readers of the two tagged types, scalars and kind-specific statistics, also take a positional
 * array. A tag decides how the rest is read, so an object value met before its tag is captured as
 * a slice of the document and read again once the tag is known. `doc` is handed down for this and
 * must be the text the reader is working on. Names, field tables and variant alternatives are
 * matched by position and have to change together.
 */
#include "storage/manifest/table_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/json_record.h"
#include "storage/manifest/json_support.h"

namespace velkor::storage {
namespace {

using core::JsonReader;
using core::JsonWriter;
using core::RecordField;
using core::RecordShape;

// Indexed by StatScalar::Type when writing and cast back to it when reading, so the order must
// follow the enumerators.
constexpr std::array<std::string_view, 10> kScalarTypes = {
    "Bool", "Int32", "Int64", "Float32", "Float64", "Utf8", "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc"};
// Indexed by KindSpecificStats::index(), so the order must follow the variant's alternatives.
// kCaseFields and empty_case use the same numbering: 1 means "Edges", kEdgesFields and EdgesStats
// alike.
constexpr std::array<std::string_view, 4> kKindCases = {"Nodes", "Edges", "VectorGraph", "TextIndex"};
constexpr std::string_view kScalarExpectation = "adjacently tagged enum StatScalar";

// JSON has no form for NaN or the infinities. Types other than the two floats pass without a look
// at `real`, which carries no meaning for them.
bool finite_payload(const StatScalar& s) {
  return (s.type != StatScalar::Type::kFloat32 && s.type != StatScalar::Type::kFloat64) || std::isfinite(s.real);
}

// Picks the member by type, since several types share one: the integer, date and timestamp types
// all live in `integer`, both string types in `text`, both floats in `real`.
void write_scalar_value(JsonWriter& w, const StatScalar& s) {
  switch (s.type) {
    case StatScalar::Type::kBool: w.boolean(s.flag); break;
    case StatScalar::Type::kInt32:
    case StatScalar::Type::kInt64:
    case StatScalar::Type::kDate32:
    case StatScalar::Type::kTimestampMicrosUtc: w.i64(s.integer); break;
    // A Float32 is held as a double. Narrowing it gives back the exact float it was widened from,
    // and the writer then formats it as a float; through f64, 0.1f would appear as
    // 0.10000000149011612.
    case StatScalar::Type::kFloat32: w.f32(static_cast<float>(s.real)); break;
    case StatScalar::Type::kFloat64: w.f64(s.real); break;
    case StatScalar::Type::kUtf8:
    case StatScalar::Type::kLargeUtf8: w.string(s.text); break;
    case StatScalar::Type::kBinary: write_byte_array(w, s.bytes); break;
  }
}

// s.type must be set before the call, as it selects both the JSON type expected and the member
// filled. Int32 and Date32 go through read_i32 although `integer` also holds 64-bit values, so
// that a number too large for the declared type is refused.
JsonVoid read_scalar_value(JsonReader& r, StatScalar& s) {
  switch (s.type) {
    case StatScalar::Type::kBool: { VELKOR_ASSIGN_OR_RETURN(s.flag, r.read_bool()); return {}; }
    case StatScalar::Type::kInt32:
    case StatScalar::Type::kDate32: { VELKOR_ASSIGN_OR_RETURN(s.integer, r.read_i32()); return {}; }
    case StatScalar::Type::kInt64:
    case StatScalar::Type::kTimestampMicrosUtc: { VELKOR_ASSIGN_OR_RETURN(s.integer, r.read_i64()); return {}; }
    case StatScalar::Type::kFloat32: { VELKOR_ASSIGN_OR_RETURN(float f, r.read_f32()); s.real = f; return {}; }
    case StatScalar::Type::kFloat64: { VELKOR_ASSIGN_OR_RETURN(s.real, r.read_f64()); return {}; }
    case StatScalar::Type::kUtf8:
    case StatScalar::Type::kLargeUtf8: { VELKOR_ASSIGN_OR_RETURN(s.text, r.read_string_value()); return {}; }
    case StatScalar::Type::kBinary: { VELKOR_ASSIGN_OR_RETURN(s.bytes, read_byte_array(r)); return {}; }
  }
  return {};
}

// A variant name as a string, or a one-member object {"Name": null}.
template <size_t N>
JsonResult<size_t> read_variant_name(JsonReader& r, const std::array<std::string_view, N>& names) {
  // The comparison is exact, including case. An unknown name gives an error that lists the
  // accepted names.
  auto index_of = [&](std::string_view name) -> JsonResult<size_t> {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return core::Err(r.error(core::unknown_variant_message(name, names)));
  };
  const int c = r.peek_token();
  if (c == '"') {
    VELKOR_ASSIGN_OR_RETURN(std::string name, r.read_string());
    return index_of(name);
  }
  if (c == '{') {
    VELKOR_TRY(r.begin_object());
    bool first = true;
    std::string name;
    VELKOR_ASSIGN_OR_RETURN(bool more, r.next_key(first, name));
    // An empty object names no variant, so it is refused before the name is looked up.
    if (!more) return core::Err(r.error("expected value"));
    VELKOR_ASSIGN_OR_RETURN(size_t index, index_of(name));
    VELKOR_TRY(r.read_colon());
    VELKOR_ASSIGN_OR_RETURN(bool is_null, r.read_null());
    // The variants are tags without data, so only null may follow the name: {"Int32": null} is
    // read as "Int32", while {"Int32": 5} is a type error.
    if (!is_null) return core::Err(r.invalid_type("unit variant"));
    VELKOR_TRY(r.end_object());
    return index;
  }
  return core::Err(r.invalid_type("variant identifier"));
}

// Accepts the two keys in either order. In {"value":7,"type":"Int32"} the text 7 is captured
// first, and after the closing brace it is read as an Int32. With the type first, the value is
// read in place.
JsonResult<std::optional<StatScalar>> read_scalar_object(JsonReader& r, std::string_view doc) {
  VELKOR_TRY(r.begin_object());
  StatScalar s;
  bool have_type = false, have_value = false;
  std::string_view pending;  // a value met before the type
  bool first = true;
  std::string key;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(bool more, r.next_key(first, key));
    if (!more) break;
    VELKOR_TRY(r.read_colon());
    if (key == "type") {
      // Checked before the value is read, so a second "type" can never change how an already
      // stored value is interpreted.
      if (have_type) return core::Err(r.error(core::duplicate_field_message("type")));
      have_type = true;
      VELKOR_ASSIGN_OR_RETURN(size_t index, read_variant_name(r, kScalarTypes));
      s.type = static_cast<StatScalar::Type>(index);
    } else if (key == "value") {
      if (have_value) return core::Err(r.error(core::duplicate_field_message("value")));
      have_value = true;
      if (have_type) {
        VELKOR_TRY(read_scalar_value(r, s));
      } else {
        // capture_value steps over the value and yields its text without interpreting it. The view
        // must stay valid until the reread below, so `doc` has to outlive this call.
        VELKOR_ASSIGN_OR_RETURN(pending, capture_value(r, doc));
      }
    } else {
      // Unknown keys are skipped, whatever their value.
      VELKOR_TRY(r.skip_value());
    }
  }
  VELKOR_TRY(r.end_object());
  if (!have_type) return core::Err(r.error(core::missing_field_message("type")));
  if (!have_value) return core::Err(r.error(core::missing_field_message("value")));
  // An empty view means nothing was deferred, because the text of a JSON value has at least one
  // character. The reread waits until both presence checks have passed, so s.type is known to come
  // from the input and not from its default.
  if (!pending.empty()) VELKOR_TRY(reread(r, pending, [&](JsonReader& sub) { return read_scalar_value(sub, s); }));
  return std::optional<StatScalar>(std::move(s));
}

// The positional form is the type followed by the value, as in ["Int32",7]. The order is fixed, so
// nothing has to be captured and `doc` is not needed.
JsonResult<std::optional<StatScalar>> read_scalar_array(JsonReader& r) {
  VELKOR_TRY(r.begin_array());
  StatScalar s;
  bool first = true;
  for (size_t i = 0; i < 2; ++i) {
    VELKOR_ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) {
      (void)r.end_array();
      // `i` is the number of elements found so far: [] reports length 0 and ["Int32"] reports
      // length 1. The result of closing the array is dropped so that the length error is the one
      // returned.
      return core::Err(r.error(core::invalid_length_message(i, kScalarExpectation)));
    }
    if (i == 0) {
      VELKOR_ASSIGN_OR_RETURN(size_t index, read_variant_name(r, kScalarTypes));
      s.type = static_cast<StatScalar::Type>(index);
    } else {
      VELKOR_TRY(read_scalar_value(r, s));
    }
  }
  VELKOR_TRY(r.end_array());
  return std::optional<StatScalar>(std::move(s));
}

void write_histogram(JsonWriter& w, const DegreeHistogram& h) {
  w.begin_object();
  w.key("counts");
  w.begin_array();
  for (uint32_t c : h.counts) w.u64(c);
  w.end_array();
  w.key("max_degree");
  w.u64(h.max_degree);
  w.key("sum_degree");
  w.u64(h.sum_degree);
  w.end_object();
}

// Field tables of the four KindSpecificStats cases.
constexpr RecordField kNodesFields[] = {{"tombstone_count"}};
// The position of a name in these tables is the field number that read_case_field switches on, and
// also the order of the values in the array form.
constexpr RecordField kEdgesFields[] = {{"key_count"}, {"tombstone_count"}, {"degree_histogram"}};
constexpr RecordField kVectorGraphFields[] = {{"dim"}, {"metric"}, {"point_count"}, {"r"},
                                              {"l_build"}, {"alpha"}, {"entry_medoid"}};
constexpr RecordField kTextIndexFields[] = {{"doc_count"}, {"term_count"}, {"total_len"}};
constexpr std::span<const RecordField> kCaseFields[] = {kNodesFields, kEdgesFields, kVectorGraphFields,
                                                        kTextIndexFields};

// Creates the alternative that read_case_field will later recognise by its type. `index` comes
// from a lookup in kKindCases, so the default branch stands for 3.
KindSpecificStats empty_case(size_t index) {
  switch (index) {
    case 0: return NodesStats{};
    case 1: return EdgesStats{};
    case 2: return VectorGraphStats{};
    default: return TextIndexStats{};
  }
}

// The alternative already held by `stats` selects the group of fields, and `field` is a position
// in that alternative's table. Nodes has a single field, so its number is not looked at. In the
// other groups the default branch is the last field of the table, so adding a field means giving
// the present last one its own case.
JsonVoid read_case_field(JsonReader& r, KindSpecificStats& stats, size_t field) {
  if (auto* n = std::get_if<NodesStats>(&stats)) {
    VELKOR_ASSIGN_OR_RETURN(n->tombstone_count, r.read_u64());
    return {};
  }
  if (auto* e = std::get_if<EdgesStats>(&stats)) {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(e->key_count, r.read_u64()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(e->tombstone_count, r.read_u64()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(e->degree_histogram, read_degree_histogram(r)); return {}; }
    }
  }
  if (auto* v = std::get_if<VectorGraphStats>(&stats)) {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(v->dim, r.read_u32()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(v->metric, r.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(v->point_count, r.read_u64()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(v->r, r.read_u64()); return {}; }
      case 4: { VELKOR_ASSIGN_OR_RETURN(v->l_build, r.read_u64()); return {}; }
      // Goes through read_alpha, not read_f32, so that the stored value is finite and can be
      // written out again.
      case 5: { VELKOR_ASSIGN_OR_RETURN(v->alpha, read_alpha(r)); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(v->entry_medoid, r.read_u32()); return {}; }
    }
  }
  auto& t = std::get<TextIndexStats>(stats);
  switch (field) {
    case 0: { VELKOR_ASSIGN_OR_RETURN(t.doc_count, r.read_u64()); return {}; }
    case 1: { VELKOR_ASSIGN_OR_RETURN(t.term_count, r.read_u64()); return {}; }
    default: { VELKOR_ASSIGN_OR_RETURN(t.total_len, r.read_u64()); return {}; }
  }
}

// Builds the expectation part of a length error, for example "struct variant
// KindSpecificStats::Nodes with 1 element" or "KindSpecificStats::Edges with 3 elements". The tag
// is not included in the count.
std::string case_length_expectation(size_t index) {
  const size_t n = kCaseFields[index].size();
  return "struct variant KindSpecificStats::" + std::string(kKindCases[index]) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Expects the tag first and then the fields in table order: ["Edges",9,2,{...}] sets key_count to
// 9, tombstone_count to 2 and then reads the histogram. Every field is required here.
JsonResult<KindSpecificStats> read_kind_array(JsonReader& r) {
  VELKOR_TRY(r.begin_array());
  bool first = true;
  VELKOR_ASSIGN_OR_RETURN(bool more, r.next_element(first));
  if (!more) {
    (void)r.end_array();
    return core::Err(r.error(core::missing_field_message("kind")));
  }
  VELKOR_ASSIGN_OR_RETURN(size_t index, read_variant_name(r, kKindCases));
  KindSpecificStats stats = empty_case(index);
  for (size_t field = 0; field < kCaseFields[index].size(); ++field) {
    VELKOR_ASSIGN_OR_RETURN(bool has, r.next_element(first));
    if (!has) {
      (void)r.end_array();
      // `field` counts the values after the tag, in line with the expectation text: ["Edges",9]
      // reports length 1, not 2.
      return core::Err(r.error(core::invalid_length_message(field, case_length_expectation(index))));
    }
    VELKOR_TRY(read_case_field(r, stats, field));
  }
  VELKOR_TRY(r.end_array());
  return stats;
}

// Works in two passes, because "kind" may stand anywhere. The first finds the tag and keeps every
// other member as captured text; the second matches these against the fields of the chosen case
// and reads them. Unlike read_scalar_object, it defers members even when the tag came first.
JsonResult<KindSpecificStats> read_kind_object(JsonReader& r, std::string_view doc) {
  VELKOR_TRY(r.begin_object());
  std::optional<size_t> index;
  // Key and raw value text in document order. The key is copied because `key` is reused for the
  // next member; the value is a view, valid as long as `doc` is.
  std::vector<std::pair<std::string, std::string_view>> kept;
  bool first = true;
  std::string key;
  for (;;) {
    VELKOR_ASSIGN_OR_RETURN(bool more, r.next_key(first, key));
    if (!more) break;
    VELKOR_TRY(r.read_colon());
    if (key == "kind") {
      if (index) return core::Err(r.error(core::duplicate_field_message("kind")));
      // Only a plain string is taken as the tag in an object; the {"Name": null} form is accepted
      // in the array form alone.
      if (r.peek_token() != '"') return core::Err(r.invalid_type("variant identifier"));
      VELKOR_ASSIGN_OR_RETURN(std::string name, r.read_string());
      for (size_t i = 0; i < kKindCases.size() && !index; ++i) {
        if (kKindCases[i] == name) index = i;
      }
      if (!index) return core::Err(r.error(core::unknown_variant_message(name, kKindCases)));
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::string_view captured, capture_value(r, doc));
    kept.emplace_back(key, captured);
  }
  VELKOR_TRY(r.end_object());
  if (!index) return core::Err(r.error(core::missing_field_message("kind")));
  KindSpecificStats stats = empty_case(*index);
  const std::span<const RecordField> fields = kCaseFields[*index];
  // One bit per field position of the chosen case. The largest table has seven fields, far below
  // the 64 bits available.
  uint64_t seen = 0;
  for (const auto& [name, captured] : kept) {
    size_t field = 0;
    while (field < fields.size() && fields[field].name != name) ++field;
    // A name that the chosen case does not have is ignored, even if another case has it: "dim"
    // under "Nodes" has no effect. Repeats of such names are ignored too.
    if (field == fields.size()) continue;
    // Tested before the value is read, so a repeated field is an error and the later value does
    // not replace the earlier one.
    if (seen & (uint64_t{1} << field)) return core::Err(r.error(core::duplicate_field_message(name)));
    seen |= uint64_t{1} << field;
    VELKOR_TRY(reread(r, captured, [&](JsonReader& sub) { return read_case_field(sub, stats, field); }));
  }
  // Reports the first missing field in table order, not in document order.
  for (size_t field = 0; field < fields.size(); ++field) {
    if (!(seen & (uint64_t{1} << field))) return core::Err(r.error(core::missing_field_message(fields[field].name)));
  }
  return stats;
}

}  // namespace

// Counts one key in the bucket of its degree's power of two: bucket i covers 2^i up to 2^(i+1)-1.
// A degree of 5 has bit width 3 and lands in bucket 2, which covers 4 to 7; the largest uint64_t
// lands in bucket 63.
void DegreeHistogram::add_key(uint64_t degree) {
  // Zero has no bucket: its bit width is 0, and subtracting 1 would give an index far outside the
  // array. Such a key leaves the histogram unchanged.
  if (degree == 0) return;
  max_degree = std::max(max_degree, degree);
  // Compares with the room left instead of adding first, as the unsigned sum would wrap around.
  // Once at the maximum, the sum stays there.
  sum_degree = degree > std::numeric_limits<uint64_t>::max() - sum_degree ? std::numeric_limits<uint64_t>::max()
                                                                         : sum_degree + degree;
  uint32_t& counter = counts[static_cast<size_t>(std::bit_width(degree) - 1)];
  // A full bucket also stays at its maximum, since wrapping to 0 would make the most crowded
  // bucket look empty.
  if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
}

// Maps any float to a finite one: NaN becomes 0, and an infinity becomes the largest finite value
// of its sign. NaN has to be handled first, because comparisons with it are false and std::clamp
// would return it unchanged. Finite values pass as they are.
float finite_alpha(float alpha) {
  if (std::isnan(alpha)) return 0.0f;
  return std::clamp(alpha, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max());
}

JsonResult<float> read_alpha(JsonReader& r) {
  VELKOR_ASSIGN_OR_RETURN(float alpha, r.read_f32());
  return finite_alpha(alpha);
}

// Bytes are written as an array of numbers, so {0, 255} becomes [0,255], not as the Base64 text
// used for table keys.
void write_byte_array(JsonWriter& w, const std::vector<uint8_t>& bytes) {
  w.begin_array();
  for (uint8_t b : bytes) w.u64(b);
  w.end_array();
}

JsonResult<std::vector<uint8_t>> read_byte_array(JsonReader& r) {
  std::vector<uint8_t> out;
  VELKOR_TRY(read_list(r, out, [](JsonReader& e) { return e.read_u8(); }));
  return out;
}

void write_stat_scalar(JsonWriter& w, const std::optional<StatScalar>& value) {
  // A non-finite bound is written like an absent one, so it reads back as absent: the bound is
  // lost, but the document stays valid JSON.
  if (!value || !finite_payload(*value)) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("type");
  w.string(kScalarTypes[static_cast<size_t>(value->type)]);
  w.key("value");
  write_scalar_value(w, *value);
  w.end_object();
}

// Writes the tag first and then the fields in the order of kCaseFields, using the same names. A
// name changed on one side only would make read_kind_object report a missing field.
void write_kind_specific_stats(JsonWriter& w, const KindSpecificStats& stats) {
  w.begin_object();
  w.key("kind");
  w.string(kKindCases[stats.index()]);
  if (const auto* n = std::get_if<NodesStats>(&stats)) {
    w.key("tombstone_count");
    w.u64(n->tombstone_count);
  } else if (const auto* e = std::get_if<EdgesStats>(&stats)) {
    w.key("key_count");
    w.u64(e->key_count);
    w.key("tombstone_count");
    w.u64(e->tombstone_count);
    w.key("degree_histogram");
    write_histogram(w, e->degree_histogram);
  } else if (const auto* v = std::get_if<VectorGraphStats>(&stats)) {
    w.key("dim");
    w.u64(v->dim);
    w.key("metric");
    w.string(v->metric);
    w.key("point_count");
    w.u64(v->point_count);
    w.key("r");
    w.u64(v->r);
    w.key("l_build");
    w.u64(v->l_build);
    w.key("alpha");
    // Writing applies the same limits as reading, because an alpha set in memory has not passed
    // through read_alpha.
    w.f32(finite_alpha(v->alpha));
    w.key("entry_medoid");
    w.u64(v->entry_medoid);
  } else {
    const auto& t = std::get<TextIndexStats>(stats);
    w.key("doc_count");
    w.u64(t.doc_count);
    w.key("term_count");
    w.u64(t.term_count);
    w.key("total_len");
    w.u64(t.total_len);
  }
  w.end_object();
}

void write_bloom_descriptor(JsonWriter& w, const std::optional<BloomDescriptor>& bloom) {
  if (!bloom) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("path");
  w.string(bloom->path);
  w.key("size_bytes");
  w.u64(bloom->size_bytes);
  w.key("key_count");
  w.u64(bloom->key_count);
  w.key("bits_per_key");
  w.u64(bloom->bits_per_key);
  w.key("block_count");
  w.u64(bloom->block_count);
  w.key("xxhash3_64");
  w.u64(bloom->xxhash3_64);
  w.end_object();
}

namespace {
// An empty vector and an absent one stay distinct: the first is written as [], the second as null.
void write_optional_bytes(JsonWriter& w, const std::optional<std::vector<uint8_t>>& bytes) {
  if (bytes) {
    write_byte_array(w, *bytes);
  } else {
    w.null();
  }
}
}  // namespace

void write_property_column_stats(JsonWriter& w, const PropertyColumnStats& s) {
  w.begin_object();
  w.key("name");
  w.string(s.name);
  w.key("null_count");
  w.u64(s.null_count);
  w.key("min");
  write_stat_scalar(w, s.min);
  w.key("max");
  write_stat_scalar(w, s.max);
  w.key("ndv_estimate");
  write_optional_bytes(w, s.ndv_estimate);
  w.end_object();
}

// The label id and property name together say what the figures describe; the remaining keys are
// the same as for a whole column and share its helpers.
void write_per_label_property_stat(JsonWriter& w, const PerLabelPropertyStat& s) {
  w.begin_object();
  w.key("label_id");
  w.u64(s.label_id);
  w.key("property");
  w.string(s.property);
  w.key("null_count");
  w.u64(s.null_count);
  w.key("min");
  write_stat_scalar(w, s.min);
  w.key("max");
  write_stat_scalar(w, s.max);
  w.key("ndv_estimate");
  write_optional_bytes(w, s.ndv_estimate);
  w.end_object();
}

// The null test comes first and consumes the token, giving an empty optional, which is what
// write_stat_scalar wrote for it. Otherwise the opening character chooses between the object and
// array forms.
JsonResult<std::optional<StatScalar>> read_stat_scalar(JsonReader& r, std::string_view doc) {
  VELKOR_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<StatScalar>();
  const int c = r.peek_token();
  if (c == '{') return read_scalar_object(r, doc);
  if (c == '[') return read_scalar_array(r);
  return core::Err(r.invalid_type(kScalarExpectation));
}

JsonResult<KindSpecificStats> read_kind_specific_stats(JsonReader& r, std::string_view doc) {
  const int c = r.peek_token();
  if (c == '{') return read_kind_object(r, doc);
  if (c == '[') return read_kind_array(r);
  return core::Err(r.invalid_type("internally tagged enum KindSpecificStats"));
}

JsonResult<DegreeHistogram> read_degree_histogram(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"counts"}, {"max_degree"}, {"sum_degree"}};
  static constexpr RecordShape kShape{"DegreeHistogram", kFields};
  DegreeHistogram h;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: {
        std::vector<uint32_t> counts;
        VELKOR_TRY(read_list(rr, counts, [](JsonReader& e) { return e.read_u32(); }));
        // Values are read into a vector first because the input decides how many there are, while
        // the histogram has 64 fixed buckets. Without this test a longer list would be copied past
        // the end of h.counts, and a shorter one would leave the remaining buckets at their
        // initial values.
        if (counts.size() != 64) {
          return core::Err(rr.error("DegreeHistogram counts must have 64 entries, got " + std::to_string(counts.size())));
        }
        std::copy(counts.begin(), counts.end(), h.counts.begin());
        return {};
      }
      case 1: { VELKOR_ASSIGN_OR_RETURN(h.max_degree, rr.read_u64()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(h.sum_degree, rr.read_u64()); return {}; }
    }
  }));
  return h;
}

JsonResult<std::optional<BloomDescriptor>> read_bloom_descriptor(JsonReader& r) {
  // Null has to be consumed before read_record, which expects a record at this point.
  VELKOR_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<BloomDescriptor>();
  static constexpr RecordField kFields[] = {{"path"},        {"size_bytes"},  {"key_count"},
                                            {"bits_per_key"}, {"block_count"}, {"xxhash3_64"}};
  static constexpr RecordShape kShape{"BloomDescriptor", kFields};
  BloomDescriptor b;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(b.path, rr.read_string_value()); return {}; }
      // The narrower reads set the limits of the format: size_bytes and block_count must fit 32
      // bits and bits_per_key 8 bits, so a bits_per_key of 256 is an error and is not cut down to
      // 0.
      case 1: { VELKOR_ASSIGN_OR_RETURN(b.size_bytes, rr.read_u32()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(b.key_count, rr.read_u64()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(b.bits_per_key, rr.read_u8()); return {}; }
      case 4: { VELKOR_ASSIGN_OR_RETURN(b.block_count, rr.read_u32()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(b.xxhash3_64, rr.read_u64()); return {}; }
    }
  }));
  return std::optional<BloomDescriptor>(std::move(b));
}

namespace {
// min, max and ndv_estimate: absent when missing or null.
JsonVoid read_optional_stat_fields(JsonReader& r, std::string_view doc, size_t which,
                                   std::optional<StatScalar>& min, std::optional<StatScalar>& max,
                                   std::optional<std::vector<uint8_t>>& ndv) {
  // `which` is relative to min: 0 is min, 1 is max, 2 is ndv_estimate. Both callers subtract the
  // position of their own "min" row, so the three rows must stay together and in this order.
  switch (which) {
    case 0: { VELKOR_ASSIGN_OR_RETURN(min, read_stat_scalar(r, doc)); return {}; }
    case 1: { VELKOR_ASSIGN_OR_RETURN(max, read_stat_scalar(r, doc)); return {}; }
    default: {
      VELKOR_ASSIGN_OR_RETURN(bool is_null, r.read_null());
      // Leaves `ndv` as the caller passed it, which is empty for the fresh records used here.
      if (is_null) return {};
      VELKOR_ASSIGN_OR_RETURN(ndv, read_byte_array(r));
      return {};
    }
  }
}
}  // namespace

JsonResult<PropertyColumnStats> read_property_column_stats(JsonReader& r, std::string_view doc) {
  static constexpr RecordField kFields[] = {{"name"},
                                            {"null_count"},
                                            {"min", core::FieldPresence::kOptional},
                                            {"max", core::FieldPresence::kOptional},
                                            {"ndv_estimate", core::FieldPresence::kOptional}};
  static constexpr RecordShape kShape{"PropertyColumnStats", kFields};
  PropertyColumnStats s;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(s.name, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(s.null_count, rr.read_u64()); return {}; }
      // Positions 2, 3 and 4 become 0, 1 and 2. A field inserted before "min" would need a larger
      // offset here.
      default: return read_optional_stat_fields(rr, doc, field - 2, s.min, s.max, s.ndv_estimate);
    }
  }));
  return s;
}

JsonResult<PerLabelPropertyStat> read_per_label_property_stat(JsonReader& r, std::string_view doc) {
  static constexpr RecordField kFields[] = {{"label_id"},
                                            {"property"},
                                            {"null_count"},
                                            {"min", core::FieldPresence::kOptional},
                                            {"max", core::FieldPresence::kOptional},
                                            {"ndv_estimate", core::FieldPresence::kOptional}};
  static constexpr RecordShape kShape{"PerLabelPropertyStat", kFields};
  PerLabelPropertyStat s;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(s.label_id, rr.read_u32()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(s.property, rr.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(s.null_count, rr.read_u64()); return {}; }
      // The offset is 3, since this record has one more leading field than PropertyColumnStats:
      // "min" at position 3 becomes 0.
      default: return read_optional_stat_fields(rr, doc, field - 3, s.min, s.max, s.ndv_estimate);
    }
  }));
  return s;
}

}  // namespace velkor::storage
