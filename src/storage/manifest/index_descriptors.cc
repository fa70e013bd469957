/*
 * Turns the manifest's leaf descriptors into JSON and back, with a write and a read function per
 * type. A writer emits its keys in a fixed order straight into the JsonWriter. A reader hands
 * core::read_record a table of field names and a callback; the callback gets a field's position in
 * that table and stores the value in a local descriptor, which is returned only once the whole
 * record was read. Errors travel as JsonResult values through the callback and out of the reader,
 * so a caller gets either a complete descriptor or an error. The functions share no state beyond
 * constant tables.
 */
#include "storage/manifest/index_descriptors.h"

#include <array>

#include "core/json_record.h"
#include "storage/manifest/json_support.h"

namespace velkor::storage {
namespace {

using core::FieldPresence;
using core::JsonReader;
using core::JsonWriter;
using core::RecordField;
using core::RecordShape;

// The position of each name is the numeric value of its VectorMetric enumerator, so the order here
// must follow the enum: "euclidean" sits at 2 because kEuclidean is 2. Reordering the names would
// change the meaning of manifests already written.
constexpr std::array<std::string_view, 3> kMetrics = {"cosine", "dot", "euclidean"};

JsonResult<VectorMetric> read_metric(JsonReader& r) {
  // The position found in kMetrics is cast straight to the enum, so "dot" gives 1, which is kDot.
  VELKOR_ASSIGN_OR_RETURN(size_t index, core::read_unit_variant(r, kMetrics, "enum VectorMetric"));
  return static_cast<VectorMetric>(index);
}

// [label id, count]
JsonResult<std::pair<uint32_t, uint64_t>> read_label_count(JsonReader& r) {
  // Checked up front so that a value of another type is reported as a type mismatch that names the
  // expected tuple.
  if (r.peek_token() != '[') return core::Err(r.invalid_type("a tuple of size 2"));
  VELKOR_TRY(r.begin_array());
  std::pair<uint32_t, uint64_t> out;
  bool first = true;
  for (size_t i = 0; i < 2; ++i) {
    VELKOR_ASSIGN_OR_RETURN(bool more, r.next_element(first));
    // The array ended too early. Here i equals the number of elements already read, so [7] is
    // reported with length 1 and [] with length 0. The result of end_array is dropped because the
    // length error is the one to return.
    if (!more) {
      (void)r.end_array();
      return core::Err(r.error(core::invalid_length_message(i, "a tuple of size 2")));
    }
    // The label id is 32 bits wide and the count 64, so the two slots need different reads.
    if (i == 0) {
      VELKOR_ASSIGN_OR_RETURN(out.first, r.read_u32());
    } else {
      VELKOR_ASSIGN_OR_RETURN(out.second, r.read_u64());
    }
  }
  VELKOR_TRY(r.end_array());
  return out;
}

}  // namespace

void write_unique_index(JsonWriter& w, const UniquePropertyIndexDescriptor& d) {
  w.begin_object();
  w.key("property");
  w.string(d.property);
  w.key("path");
  w.string(d.path);
  w.key("size_bytes");
  w.u64(d.size_bytes);
  w.key("entry_count");
  w.u64(d.entry_count);
  // Tests presence, not value: a hash of 0 is still written, while an absent one leaves the key
  // out. read_unique_index accepts that because it marks the field kDefaulted.
  if (d.xxhash3_64) {
    w.key("xxhash3_64");
    w.u64(*d.xxhash3_64);
  }
  w.end_object();
}

// The key names must match the table in read_equality_index. The layout differs from the unique
// index only in the fourth key, distinct_values.
void write_equality_index(JsonWriter& w, const EqualityIndexDescriptor& d) {
  w.begin_object();
  w.key("property");
  w.string(d.property);
  w.key("path");
  w.string(d.path);
  w.key("size_bytes");
  w.u64(d.size_bytes);
  w.key("distinct_values");
  w.u64(d.distinct_values);
  if (d.xxhash3_64) {
    w.key("xxhash3_64");
    w.u64(*d.xxhash3_64);
  }
  w.end_object();
}

void write_label_index(JsonWriter& w, const std::optional<LabelIndexDescriptor>& d) {
  // A null stands in for the whole object, and read_label_index turns it back into an empty
  // optional.
  if (!d) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("path");
  w.string(d->path);
  w.key("size_bytes");
  w.u64(d->size_bytes);
  w.key("label_count");
  w.u64(d->label_count);
  w.key("posting_count");
  w.u64(d->posting_count);
  w.key("per_label_counts");
  w.begin_array();
  // Each pair becomes a two-element array with the id first, so id 3 with count 12 is written as
  // [3,12], the shape read_label_count expects. Without pairs the key still appears, with an empty
  // array.
  for (const auto& [id, count] : d->per_label_counts) {
    w.begin_array();
    w.u64(id);
    w.u64(count);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

void write_wal_segment(JsonWriter& w, const WalSegmentDescriptor& d) {
  w.begin_object();
  w.key("seq");
  w.u64(d.seq);
  w.key("path");
  w.string(d.path);
  w.key("last_lsn");
  w.u64(d.last_lsn);
  w.end_object();
}

void write_vector_index(JsonWriter& w, const VectorIndexDescriptor& d) {
  w.begin_object();
  w.key("name");
  w.string(d.name);
  w.key("label");
  w.string(d.label);
  w.key("property");
  w.string(d.property);
  w.key("dim");
  w.u64(d.dim);
  w.key("metric");
  // The enum value indexes kMetrics, so d.metric has to be one of the three declared enumerators.
  w.string(kMetrics[static_cast<size_t>(d.metric)]);
  w.key("r");
  w.u64(d.r);
  w.key("l_build");
  w.u64(d.l_build);
  w.key("alpha");
  // JSON has no literal for infinity or NaN, so alpha passes through finite_alpha before it is
  // written as a number.
  w.f32(finite_alpha(d.alpha));
  w.end_object();
}

void write_text_index(JsonWriter& w, const TextIndexDescriptor& d) {
  w.begin_object();
  w.key("name");
  w.string(d.name);
  w.key("label");
  w.string(d.label);
  w.key("properties");
  w.begin_array();
  for (const std::string& p : d.properties) w.string(p);
  w.end_array();
  w.end_object();
}

JsonResult<UniquePropertyIndexDescriptor> read_unique_index(JsonReader& r) {
  // The case numbers in the callback are positions in this table, so a field inserted or moved
  // here needs the same change in the switch; the default branch serves the last entry. When
  // xxhash3_64 is missing from the record, the optional stays empty.
  static constexpr RecordField kFields[] = {
      {"property"}, {"path"}, {"size_bytes"}, {"entry_count"}, {"xxhash3_64", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"UniquePropertyIndexDescriptor", kFields};
  UniquePropertyIndexDescriptor d;
  // The assign macro inside the callback returns from the lambda only; the VELKOR_TRY around
  // read_record then passes that error on to the caller.
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.property, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.path, rr.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(d.size_bytes, rr.read_u64()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(d.entry_count, rr.read_u64()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(d.xxhash3_64, rr.read_u64()); return {}; }
    }
  }));
  return d;
}

JsonResult<EqualityIndexDescriptor> read_equality_index(JsonReader& r) {
  // Position 3 is distinct_values here, where the unique index has entry_count; the switch below
  // follows this order.
  static constexpr RecordField kFields[] = {
      {"property"}, {"path"}, {"size_bytes"}, {"distinct_values"}, {"xxhash3_64", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"EqualityIndexDescriptor", kFields};
  EqualityIndexDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.property, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.path, rr.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(d.size_bytes, rr.read_u64()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(d.distinct_values, rr.read_u64()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(d.xxhash3_64, rr.read_u64()); return {}; }
    }
  }));
  return d;
}

JsonResult<std::optional<LabelIndexDescriptor>> read_label_index(JsonReader& r) {
  // Null is a valid value here and not a record, so it has to be ruled out before read_record
  // runs.
  VELKOR_ASSIGN_OR_RETURN(bool is_null, r.read_null());
  if (is_null) return std::optional<LabelIndexDescriptor>();
  static constexpr RecordField kFields[] = {
      {"path"}, {"size_bytes"}, {"label_count"}, {"posting_count"}, {"per_label_counts", FieldPresence::kDefaulted}};
  static constexpr RecordShape kShape{"LabelIndexDescriptor", kFields};
  LabelIndexDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.path, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.size_bytes, rr.read_u64()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(d.label_count, rr.read_u64()); return {}; }
      case 3: { VELKOR_ASSIGN_OR_RETURN(d.posting_count, rr.read_u64()); return {}; }
      // read_list appends the pairs in document order. When the key is absent, the vector keeps
      // its initial empty state.
      default: return read_list(rr, d.per_label_counts, read_label_count);
    }
  }));
  // Moving d hands its path and pair vector to the optional without copying them.
  return std::optional<LabelIndexDescriptor>(std::move(d));
}

JsonResult<WalSegmentDescriptor> read_wal_segment(JsonReader& r) {
  // No entry is marked kDefaulted, so a segment lacking its seq, path or last_lsn is an error
  // rather than one with zeros.
  static constexpr RecordField kFields[] = {{"seq"}, {"path"}, {"last_lsn"}};
  static constexpr RecordShape kShape{"WalSegmentDescriptor", kFields};
  WalSegmentDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.seq, rr.read_u64()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.path, rr.read_string_value()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(d.last_lsn, rr.read_u64()); return {}; }
    }
  }));
  return d;
}

JsonResult<VectorIndexDescriptor> read_vector_index(JsonReader& r) {
  // Positions 0 to 7 run across both rows, so "metric" is case 4 and "alpha" falls to the default
  // branch.
  static constexpr RecordField kFields[] = {{"name"},   {"label"}, {"property"}, {"dim"},
                                            {"metric"}, {"r"},     {"l_build"},  {"alpha"}};
  static constexpr RecordShape kShape{"VectorIndexDescriptor", kFields};
  VectorIndexDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.name, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.label, rr.read_string_value()); return {}; }
      case 2: { VELKOR_ASSIGN_OR_RETURN(d.property, rr.read_string_value()); return {}; }
      // dim is a 32-bit field, unlike r and l_build, hence the narrower read.
      case 3: { VELKOR_ASSIGN_OR_RETURN(d.dim, rr.read_u32()); return {}; }
      case 4: { VELKOR_ASSIGN_OR_RETURN(d.metric, read_metric(rr)); return {}; }
      case 5: { VELKOR_ASSIGN_OR_RETURN(d.r, rr.read_u64()); return {}; }
      case 6: { VELKOR_ASSIGN_OR_RETURN(d.l_build, rr.read_u64()); return {}; }
      default: { VELKOR_ASSIGN_OR_RETURN(d.alpha, read_alpha(rr)); return {}; }
    }
  }));
  return d;
}

JsonResult<TextIndexDescriptor> read_text_index(JsonReader& r) {
  static constexpr RecordField kFields[] = {{"name"}, {"label"}, {"properties"}};
  static constexpr RecordShape kShape{"TextIndexDescriptor", kFields};
  TextIndexDescriptor d;
  VELKOR_TRY(core::read_record(r, kShape, [&](size_t field, JsonReader& rr) -> JsonVoid {
    switch (field) {
      case 0: { VELKOR_ASSIGN_OR_RETURN(d.name, rr.read_string_value()); return {}; }
      case 1: { VELKOR_ASSIGN_OR_RETURN(d.label, rr.read_string_value()); return {}; }
      // read_list calls its argument as a function of the reader, so the lambda adapts the member
      // function read_string_value. Names keep their array order, as write_text_index does.
      default: return read_list(rr, d.properties, [](JsonReader& e) { return e.read_string_value(); });
    }
  }));
  return d;
}

}  // namespace velkor::storage
