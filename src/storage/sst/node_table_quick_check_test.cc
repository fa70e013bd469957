/*
 * Checks that the quick check agrees with the full check on real tables built in memory by the
 * node table writer. A table is written, its descriptor derived and its footer parsed back; then
 * the schema, the descriptor or a footer byte is made to disagree. The quick check must refuse
 * such a mismatch and the full check must give the exact error text, while under random-looking
 * footer damage a quick pass must imply a full pass. Two further tests cover the helpers the quick
 * check rests on: the field-by-field Parquet conversion and the comparison of logical types.
 */
#include "storage/sst/node_table_quick_check.h"

#include <functional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/types.h>

#include "storage/read/written_label_def.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using core::DataType;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

constexpr const char* kPath = "sst/level0/q-nodes.parquet";
// Each expected message below begins with this prefix, so the path in it must be the one handed to
// the checks.
const std::string kAt = std::string("corrupted artefact at ") + kPath + ": ";

struct Table {
  EncodedNodeSst encoded;
  SstDescriptor descriptor;
  std::shared_ptr<parquet::FileMetaData> metadata;
};

// Row i gets node id i and LSN 10 + i, and each third row is a tombstone. Four rows thus have LSNs
// 11 to 14 with row 3 deleted; the expected LSN texts further down depend on this numbering.
Table write_table(const std::vector<core::PropertyDefRepr>& properties, uint64_t rows) {
  NodeRows builder;
  for (uint64_t i = 1; i <= rows; ++i) {
    if (i % 3 == 0) builder.tombstone(node_id(i), 10 + i);
    else builder.live(node_id(i), 10 + i, {}, {1});
  }
  Table t{write_node_sst(core::LabelDef{"L", properties}, builder.rows()).value(), {}, nullptr};
  // The descriptor is taken from the encoded table, so it agrees with the file until a test
  // changes it.
  t.descriptor = testing::descriptor_of(t.encoded, kPath);
  t.metadata = node_table_metadata(kPath, t.encoded.bytes).value();
  return t;
}

// The UTC timestamp is not in this list; the conversion test adds it itself.
std::vector<core::PropertyDefRepr> every_property_type() {
  return {prop("b", DataType::of(K::kBool)),          prop("i", DataType::of(K::kInt32)),
          prop("l", DataType::of(K::kInt64)),         prop("f", DataType::of(K::kFloat32)),
          prop("d", DataType::of(K::kFloat64)),       prop("s", DataType::of(K::kUtf8)),
          prop("ls", DataType::of(K::kLargeUtf8)),    prop("bin", DataType::of(K::kBinary)),
          prop("day", DataType::of(K::kDate32)),      prop("fv", DataType::float_vector(3)),
          prop("iv", DataType::int8_vector(5)),       prop("j", DataType::of(K::kJson))};
}

// Tables our writer makes pass without the full check, whatever their
// property types and however many row groups they have.
TEST(NodeTableQuickCheck, WrittenTablesPassWithoutTheFullCheck) {
  struct Case {
    const char* name;
    std::vector<core::PropertyDefRepr> properties;
    uint64_t rows;
  };
  // The last case goes five rows past the limit of one row group, so the checks that span groups,
  // such as ascending ids, are exercised too.
  std::vector<Case> cases = {
      {"no properties", {}, 3},
      {"every property type", every_property_type(), 40},
      {"two row groups", {prop("age", DataType::of(K::kInt64))}, static_cast<uint64_t>(kNodeRowGroupRows) + 5},
  };
  for (const Case& c : cases) {
    Table t = write_table(c.properties, c.rows);
    auto schema = node_sst_file_schema(c.properties);
    EXPECT_TRUE(node_table_passes_checks(t.descriptor, t.descriptor.size_bytes, *t.metadata, *schema, c.properties))
        << c.name;
    // The full check runs as well, since a quick pass would mean little for a table the full check
    // refuses.
    auto full = check_node_table(kPath, t.descriptor, t.descriptor.size_bytes, *t.metadata, *schema, c.properties);
    EXPECT_TRUE(full.ok()) << c.name << ": " << (full.ok() ? "" : full.error().message());
  }
  // Guards the two-group case: if the writer came to put these rows in one group, the case above
  // would still pass but test less.
  EXPECT_EQ(write_table({}, static_cast<uint64_t>(kNodeRowGroupRows) + 5).metadata->num_row_groups(), 2);
}

// A footer that disagrees with the layout of its declared definition is
// never passed by the quick check, and gets the full check's error: the
// Parquet column compared field by field gives the text the rendered
// columns gave.
TEST(NodeTableQuickCheck, MismatchingFootersGetTheFullChecksError) {
  using Props = std::vector<core::PropertyDefRepr>;
  // The text gives path, repetition, physical type, logical type, converted type, then the maximum
  // definition and repetition levels. An optional top-level column has levels 1/0; the vector's
  // item has 2/1, because the optional list and the repeated node each add a definition level and
  // the repeated node adds the repetition level.
  const std::string int64_age = "prop_age optional INT64 None NONE levels 1/0";
  struct Case {
    const char* name;
    Props written;
    Props declared;
    bool file_arrow_schema;  // check with the file's own Arrow schema, not the declared one
    std::string message;
  };
  // Each case writes a table with one set of properties and checks it against another. One
  // property gives seven Parquet columns and two give eight, so six columns are there whatever the
  // properties.
  std::vector<Case> cases = {
      {"wrong type", {prop("age", DataType::of(K::kInt64))}, {prop("age", DataType::of(K::kInt32))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got " + int64_age +
           ", want prop_age optional INT32 None NONE levels 1/0"},
      {"wrong name", {prop("age", DataType::of(K::kInt64))}, {prop("agf", DataType::of(K::kInt64))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got " + int64_age +
           ", want prop_agf optional INT64 None NONE levels 1/0"},
      {"string, not bytes", {prop("s", DataType::of(K::kBinary))}, {prop("s", DataType::of(K::kUtf8))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got prop_s optional BYTE_ARRAY None NONE "
             "levels 1/0, want prop_s optional BYTE_ARRAY String UTF8 levels 1/0"},
      {"timestamp, not integer", {prop("t", DataType::of(K::kInt64))},
       {prop("t", DataType::of(K::kTimestampMicrosUtc))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got prop_t optional INT64 None NONE levels 1/0, "
             "want prop_t optional INT64 Timestamp(isAdjustedToUTC=true, timeUnit=microseconds, "
             "is_from_converted_type=false, force_set_converted_type=true) TIMESTAMP_MICROS levels 1/0"},
      {"byte width", {prop("v", DataType::int8_vector(4))}, {prop("v", DataType::int8_vector(5))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got prop_v optional FIXED_LEN_BYTE_ARRAY(8) "
             "None NONE levels 1/0, want prop_v optional FIXED_LEN_BYTE_ARRAY(9) None NONE levels 1/0"},
      {"vector, not bytes", {prop("v", DataType::of(K::kBinary))}, {prop("v", DataType::float_vector(2))}, false,
       kAt + "node table Parquet column 4 differs from the layout: got prop_v optional BYTE_ARRAY None NONE "
             "levels 1/0, want prop_v.list.item required FLOAT None NONE levels 2/1"},
      {"extra column", {prop("a", DataType::of(K::kInt64)), prop("b", DataType::of(K::kInt64))},
       {prop("a", DataType::of(K::kInt64))}, false, kAt + "node table has 8 Parquet columns, the layout 7"},
      {"missing column", {prop("a", DataType::of(K::kInt64))},
       {prop("a", DataType::of(K::kInt64)), prop("b", DataType::of(K::kInt64))}, false,
       kAt + "node table has 7 Parquet columns, the layout 8"},
      {"Arrow schema", {prop("a", DataType::of(K::kInt64))}, {prop("a", DataType::of(K::kInt32))}, true, ""},
  };
  for (const Case& c : cases) {
    Table t = write_table(c.written, 4);
    auto declared_schema = node_sst_file_schema(c.declared);
    // Passing the declared schema as the file's own lets the Arrow comparison succeed, so the
    // Parquet comparison has to find the difference. The last case passes the schema really
    // written and is stopped at the Arrow step.
    auto file_schema = c.file_arrow_schema ? node_sst_file_schema(c.written) : declared_schema;
    EXPECT_FALSE(
        node_table_passes_checks(t.descriptor, t.descriptor.size_bytes, *t.metadata, *file_schema, c.declared))
        << c.name;
    auto r = check_node_table(kPath, t.descriptor, t.descriptor.size_bytes, *t.metadata, *file_schema, c.declared);
    // Stops the test here on an unexpected pass, because the error is read below.
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.message;
    // The Arrow message holds both schemas in printed form, so it is built here from the schemas
    // in use and not spelled out in the table of cases.
    if (want.empty()) {
      want = kAt + "node table Arrow schema differs from the node table layout: got " + file_schema->ToString() +
             ", want " + declared_schema->ToString();
    }
    EXPECT_EQ(r.error().message(), want) << c.name;
  }
}

// Descriptor and statistics disagreements read from the column chunks in
// one pass give the full check's error too.
TEST(NodeTableQuickCheck, DescriptorMismatchesGetTheFullChecksError) {
  // Two row groups are needed so that the first id and the last id come from different groups.
  Table t = write_table({}, static_cast<uint64_t>(kNodeRowGroupRows) + 5);
  // Ids run from 1 to last and LSNs from 11 to 10 + last, which the expected messages below spell
  // out.
  const uint64_t last = static_cast<uint64_t>(kNodeRowGroupRows) + 5;
  struct Case {
    const char* name;
    std::function<void(SstDescriptor&)> change;
    std::string message;
  };
  // Gives the 32 hex digits of a node id: a fixed prefix of 14 digits and the number padded to 18.
  // The buffer has one more place for the terminating zero.
  auto hex = [](uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "01000000000000%018llx", static_cast<unsigned long long>(n));
    return std::string(text);
  };
  // Each change alters a single descriptor field, so the one check named in the message is the one
  // that fails. The changed key and LSN ranges still contain the table's values: the descriptor
  // must match exactly, not merely cover them.
  std::vector<Case> cases = {
      {"row count", [](SstDescriptor& d) { d.row_count += 1; },
       kAt + "node table row count " + std::to_string(last) + " differs from the descriptor's " +
           std::to_string(last + 1)},
      {"min key", [](SstDescriptor& d) { d.min_key = node_id(0); },
       kAt + "node table first node_id " + hex(1) + " differs from the descriptor's min_key " + hex(0)},
      {"max key", [&](SstDescriptor& d) { d.max_key = node_id(last + 1); },
       kAt + "node table last node_id " + hex(last) + " differs from the descriptor's max_key " + hex(last + 1)},
      {"lsn", [](SstDescriptor& d) { d.max_lsn += 1; },
       kAt + "node table LSN range 11.." + std::to_string(10 + last) + " differs from the descriptor's 11.." +
           std::to_string(11 + last)},
  };
  auto schema = node_sst_file_schema({});
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    SstDescriptor d = t.descriptor;
    c.change(d);
    EXPECT_FALSE(node_table_passes_checks(d, d.size_bytes, *t.metadata, *schema, {})) << c.name;
    auto r = check_node_table(kPath, d, d.size_bytes, *t.metadata, *schema, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Whatever byte of the footer is damaged, the quick check passes a table
// only when the checks one by one pass it too (and mostly answers alike).
TEST(NodeTableQuickCheck, DamagedFooterPassesOnlyWhatTheFullCheckPasses) {
  int parsed = 0, passed = 0, disagreed = 0;
  // One round has many column types, the other two row groups, so damage reaches both varied
  // schema entries and the bounds compared across groups.
  for (bool two_groups : {false, true}) {
    const std::vector<core::PropertyDefRepr> properties =
        two_groups ? std::vector<core::PropertyDefRepr>{} : every_property_type();
    Table t = write_table(properties, two_groups ? static_cast<uint64_t>(kNodeRowGroupRows) + 5 : 40);
    const std::string& bytes = *t.encoded.bytes;
    // The metadata ends eight bytes before the end of the file. Those last eight bytes are left
    // alone, so the footer is still found and the damage falls within the metadata.
    const size_t footer = bytes.size() - 8 - t.metadata->size();
    for (size_t at = footer; at < bytes.size() - 8; ++at) {
      // The first mask changes the lowest bit, the second inverts the whole byte: 0x10 becomes
      // 0x11 and then 0xEF.
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ flip);
        auto metadata = node_table_metadata(kPath, make_shared_bytes(std::move(damaged)));
        // Damage that already stops the footer or its schemas from being read is skipped, as
        // neither check is reached with such a table.
        if (!metadata.ok()) continue;
        auto file_schema = node_table_arrow_schema(**metadata);
        if (!file_schema.ok()) continue;
        // The properties come from the damaged file's own schema, so a changed schema can still be
        // consistent with its declaration and get as far as the later checks.
        auto def = written_label_def(**file_schema, core::LabelDef{"L", properties});
        if (!def.ok()) continue;
        ++parsed;
        const bool quick =
            node_table_passes_checks(t.descriptor, bytes.size(), **metadata, **file_schema, def->properties);
        // Calls the individual checks directly, because check_node_table consults the quick check
        // first and a quick pass would then confirm itself.
        const bool full = check_node_table_one_by_one(kPath, t.descriptor, bytes.size(), **metadata, **file_schema,
                                                      def->properties)
                              .ok();
        // Fails only for a quick pass that the full check refuses. The opposite case is allowed
        // and merely counted as a disagreement.
        EXPECT_TRUE(!quick || full) << "byte " << at << " flip " << int(flip);
        passed += quick;
        disagreed += quick != full;
      }
    }
  }
  // These lower limits show that the loop did real work; without them a run that skipped nearly
  // every byte would succeed.
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(passed, 100);
  // Keeps disagreements below one in twenty: of 2000 parsed footers at most 99 may differ.
  EXPECT_LT(disagreed * 20, parsed) << disagreed << " of " << parsed;
}

// The quick check compares a footer with the writer's conversion of each
// field; the full check with the schema that conversion gives as a whole.
// Both are the same nodes, for every property type.
TEST(NodeTableQuickCheck, FieldByFieldConversionIsTheWritersSchema) {
  std::vector<core::PropertyDefRepr> properties = every_property_type();
  properties.push_back(prop("ts", DataType::of(K::kTimestampMicrosUtc)));
  auto schema = node_sst_file_schema(properties);
  auto whole = node_table_parquet_schema(*schema).value();
  auto fields = node_table_parquet_fields(*schema).value();
  const parquet::schema::GroupNode& root = *whole->group_node();
  // Has to stop the test on a difference, since the loop indexes fields by the root's count.
  ASSERT_EQ(root.field_count(), static_cast<int>(fields.size()));
  for (int i = 0; i < root.field_count(); ++i) {
    EXPECT_TRUE(fields[static_cast<size_t>(i)]->Equals(root.field(i).get())) << root.field(i)->name();
  }
}

// Logical types compared by their fields agree with comparing their texts.
TEST(NodeTableQuickCheck, LogicalTypesCompareAsTheirTexts) {
  using L = parquet::LogicalType;
  // Several entries share a type and differ in one argument, such as the two decimals, so the list
  // reaches the parameterless shortcut, the integer comparison and the fallback to text.
  std::vector<std::shared_ptr<const L>> types = {
      L::String(), L::Date(), L::None(), L::List(), L::Map(), L::Enum(), L::JSON(), L::BSON(), L::UUID(),
      L::Float16(), L::Null(), L::Int(64, true), L::Int(64, false), L::Int(32, true), L::Int(8, false),
      L::Timestamp(true, L::TimeUnit::MICROS), L::Timestamp(false, L::TimeUnit::MICROS),
      L::Timestamp(true, L::TimeUnit::MILLIS), L::Timestamp(true, L::TimeUnit::MICROS, true),
      L::Time(true, L::TimeUnit::MICROS), L::Decimal(10, 2), L::Decimal(10, 3)};
  for (const auto& a : types) {
    EXPECT_EQ(same_logical_type_text(a.get(), nullptr), a->ToString() == "None") << a->ToString();
    // Takes the pairs in both orders and each type with itself, so an answer that depended on the
    // order of arguments would show.
    for (const auto& b : types) {
      EXPECT_EQ(same_logical_type_text(a.get(), b.get()), a->ToString() == b->ToString())
          << a->ToString() << " / " << b->ToString();
    }
  }
  EXPECT_TRUE(same_logical_type_text(nullptr, nullptr));
}

}  // namespace
}  // namespace velkor::storage
