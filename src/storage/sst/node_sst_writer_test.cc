/*
 * Checks the node table writer by encoding small hand-built tables in memory and reading the bytes
 * back through Arrow and Parquet. NodeRows builds the input rows, write_node_sst turns them into
 * an EncodedNodeSst, and the assertions then compare the decoded columns, the Parquet metadata and
 * the figures carried beside the bytes. Refused input is checked through the error text, which the
 * tests pin. The last test runs the same rows through NodeSstStreamWriter and expects the bytes of
 * the single call.
 */
#include "storage/sst/node_sst_writer.h"

#include <cmath>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/schema.h>

#include "storage/sst/hll_sketch.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/stat_scalar_conversion.h"

namespace velkor::storage {
namespace {

using core::DataType;
using core::PropertyValue;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

// Success comes back as the word "written", so a value that is wrongly accepted shows up as a
// readable mismatch against the expected message.
std::string write_error(const core::LabelDef& label, const NodeRows& rows) {
  auto r = write_node_sst(label, rows.rows());
  return r.ok() ? "written" : r.error().message();
}

// The Arrow buffer only points at the encoded bytes and does not own them, so `t` has to stay
// alive while they are being read.
std::shared_ptr<arrow::Table> read_back(const EncodedNodeSst& t) {
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(t.bytes->data()),
                                                static_cast<int64_t>(t.bytes->size()));
  auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer),
                                         arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok());
  std::shared_ptr<arrow::Table> table;
  EXPECT_TRUE((*reader)->ReadTable(&table).ok());
  return table;
}

// Gives access to row groups, schema and page index, which the Arrow table of read_back hides. The
// reader borrows the bytes of `t`, so `t` must outlive it.
std::unique_ptr<parquet::ParquetFileReader> parquet_of(const EncodedNodeSst& t) {
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(t.bytes->data()),
                                                static_cast<int64_t>(t.bytes->size()));
  return parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
}

// The count is compared both with no properties and with three of different kinds, so a wrong
// fixed part and a wrong per-property part would each show.
TEST(NodeSstWriter, FieldCountIsTheSchemasWithoutBuildingIt) {
  const std::vector<core::PropertyDefRepr> none;
  const std::vector<core::PropertyDefRepr> three{prop("a", DataType::of(K::kInt64)), prop("b", DataType::of(K::kUtf8)),
                                                 prop("c", DataType::float_vector(4))};
  EXPECT_EQ(node_sst_field_count(none), node_sst_schema(none)->num_fields());
  EXPECT_EQ(node_sst_field_count(three), node_sst_schema(three)->num_fields());
}

// With no rows the ranges keep their starting values, minimum UINT64_MAX above maximum 0, which no
// real range can show. A declared property still gets its statistics entry, with zero nulls and no
// bounds or estimate.
TEST(NodeSstWriter, EmptyTableHasNoRowGroupAndEmptyRanges) {
  core::LabelDef label{"", {prop("age", DataType::of(K::kInt64))}};
  auto t = write_node_sst(label, {}).value();
  EXPECT_EQ(parquet_of(t)->metadata()->num_row_groups(), 0);
  EXPECT_EQ(t.row_count, 0u);
  EXPECT_EQ(t.min_key, IdBytes{});
  EXPECT_EQ(t.min_lsn, UINT64_MAX);
  EXPECT_EQ(t.max_lsn, 0u);
  EXPECT_EQ(t.schema_version_min, UINT64_MAX);
  ASSERT_EQ(t.property_stats.size(), 1u);
  EXPECT_EQ(t.property_stats[0], (PropertyColumnStats{"prop_age", 0, {}, {}, {}}));
  EXPECT_FALSE(t.bloom.has_value());
}

TEST(NodeSstWriter, RowsCarryLabelsTypedPropertiesAndOverflow) {
  core::LabelDef label{"Person", {prop("age", DataType::of(K::kInt32)),
                                  prop("emb", DataType::int8_vector(2))}};
  NodeRows rows;
  // The LSNs run 5, 6, 4 while the ids ascend, so the expected range 4 to 6 can only come from
  // looking at all rows, not from the first and last one.
  rows.live(node_id(1), 5, {{"age", int64_t{36}}, {"name", "Ada"}, {"z", true}}, {2, 0, 2}, 3)
      .tombstone(node_id(2), 6)
      .live(node_id(3), 4, {{"age", PropertyValue()},
                            {"emb", core::VecI8{{2, -4}, 0.5f}}});
  auto t = write_node_sst(label, rows.rows()).value();
  EXPECT_EQ(t.row_count, 3u);
  EXPECT_EQ(t.tombstone_count, 1u);
  EXPECT_EQ(t.min_lsn, 4u);
  EXPECT_EQ(t.max_lsn, 6u);
  EXPECT_EQ(t.schema_version_min, 0u);  // the tombstone row
  EXPECT_EQ(t.schema_version_max, 3u);
  auto table = read_back(t);
  // Two declared properties plus six columns that the table has anyway.
  ASSERT_EQ(table->num_columns(), 8);
  auto overflow = std::static_pointer_cast<arrow::StringArray>(table->GetColumnByName("__overflow_json")->chunk(0));
  // Only the undeclared properties land here; `age` is declared and has its own column, so it is
  // not repeated.
  EXPECT_EQ(overflow->GetString(0), "{\"name\":\"Ada\",\"z\":true}");
  EXPECT_TRUE(overflow->IsNull(1));
  EXPECT_TRUE(overflow->IsNull(2));  // a declared Null goes nowhere
  auto emb = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(table->GetColumnByName("prop_emb")->chunk(0));
  // Four bytes of little-endian float scale (0.5 is 00 00 00 3F), then one signed byte per
  // element: 2 is 02, -4 is FC. The explicit length 6 is needed because the literal contains zero
  // bytes.
  EXPECT_EQ(emb->GetString(2), std::string("\x00\x00\x00\x3F\x02\xFC", 6));
  auto labels = std::static_pointer_cast<arrow::ListArray>(table->GetColumnByName("__labels")->chunk(0));
  EXPECT_EQ(labels->value_length(0), 3);
  // A tombstone stores an empty label list, not a null one.
  EXPECT_EQ(labels->value_length(1), 0);
  EXPECT_FALSE(labels->IsNull(1));
  // age: the row without it, the tombstone and the declared Null count as nulls.
  EXPECT_EQ(t.property_stats[0].null_count, 2u);
  EXPECT_EQ(t.property_stats[0].min, to_stat_scalar(PredicateScalar::int32(36)));
  EXPECT_TRUE(t.property_stats[0].ndv_estimate.has_value());
  EXPECT_EQ(t.property_stats[1], (PropertyColumnStats{"prop_emb", 2, {}, {}, {}}));
}

// Each case breaks one rule: wrong kind, out of range, or wrong dimension. The numbers sit just or
// far outside the limit: 2147483648 is one more than the largest Int32, and 1e39 exceeds the
// largest float, about 3.4e38. An integer is not widened to Float64, nor a whole-valued double
// taken as Int64.
TEST(NodeSstWriter, RefusesValuesThatDoNotFitTheirColumn) {
  struct Case {
    DataType type;
    PropertyValue value;
    std::string expected;
  } cases[] = {
      {DataType::of(K::kFloat64), int64_t{5},
       "property 'p' value I64(5) does not match declared type Float64"},
      {DataType::of(K::kInt64), 5.0, "property 'p' value F64(5.0) does not match declared type Int64"},
      {DataType::of(K::kInt32), int64_t{2147483648}, "property 'p' i64=2147483648 does not fit Int32"},
      {DataType::of(K::kFloat32), 1e39,
       "property 'p' f64=1000000000000000000000000000000000000000 overflows Float32"},
      {DataType::of(K::kDate32), int64_t{1} << 40, "property 'p' date i64=1099511627776 does not fit i32"},
      {DataType::float_vector(3), std::vector<float>{1, 2, 3, 4},
       "property 'p' float vector dim=4 != declared 3"},
      {DataType::int8_vector(3), core::VecI8{{1}, 1.0f}, "property 'p' int8 vector dim=1 != declared 3"},
      {DataType::int8_vector(3), std::vector<float>{1}, "property 'p' vector dim=1 != declared int8 vector 3"},
      {DataType::of(K::kUtf8), core::Bytes{{1}}, "property 'p' value Bytes([1]) does not match declared type Utf8"},
  };
  for (const Case& c : cases) {
    NodeRows rows;
    rows.live(node_id(1), 1, {{"p", c.value}});
    EXPECT_EQ(write_error({"L", {prop("p", c.type)}}, rows), "invariant violation: " + c.expected);
  }
}

TEST(NodeSstWriter, AcceptsTheDocumentedConversions) {
  // Row 0 uses the dedicated date and time types, row 1 plain integers for the same columns. The
  // float vectors of `q` go into an int8 column and are quantized on the way.
  core::LabelDef label{"L", {prop("f", DataType::of(K::kFloat32)), prop("d", DataType::of(K::kDate32)),
                             prop("t", DataType::of(K::kTimestampMicrosUtc)), prop("j", DataType::of(K::kJson)),
                             prop("q", DataType::int8_vector(3))}};
  NodeRows rows;
  rows.live(node_id(1), 1, {{"f", 0.1}, {"d", core::Date{3}}, {"t", core::DateTime{7}},
                            {"j", "text"}, {"q", std::vector<float>{0.5f, -1.0f, 0.25f}}})
      .live(node_id(2), 1, {{"d", int64_t{-4}}, {"t", int64_t{9}},
                            {"j", core::PropertyMap{{"k", int64_t{1}}}},
                            {"q", std::vector<float>{0, 0, 0}}});
  auto t = write_node_sst(label, rows.rows()).value();
  auto table = read_back(t);
  auto f = std::static_pointer_cast<arrow::FloatArray>(table->GetColumnByName("prop_f")->chunk(0));
  EXPECT_EQ(f->Value(0), 0.1f);
  auto j = std::static_pointer_cast<arrow::StringArray>(table->GetColumnByName("prop_j")->chunk(0));
  EXPECT_EQ(j->GetString(0), "\"text\"");
  // Json columns hold encoded text, so a string keeps its quotes and a map is wrapped in "$map".
  // In byte order the quote (0x22) comes before the brace (0x7B), which makes row 0 the minimum
  // checked below.
  EXPECT_EQ(j->GetString(1), "{\"$map\":{\"k\":1}}");
  auto q = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(table->GetColumnByName("prop_q")->chunk(0));
  // The largest magnitude, 1.0, maps to 127. So 0.5 gives 63.5, stored as 64 (0x40), -1.0 gives
  // -127 (0x81), and 0.25 gives 31.75, stored as 32 (0x20).
  EXPECT_EQ(q->GetString(0), std::string("\x04\x02\x01\x3C\x40\x81\x20", 7));  // scale 1/127; 64, -127, 32
  // An all-zero vector has no largest magnitude to scale by; it is stored with scale 0 and zero
  // elements, four plus three bytes.
  EXPECT_EQ(q->GetString(1), std::string(7, '\0'));
  // Json and Binary bounds are raw bytes.
  EXPECT_EQ(t.property_stats[3].min, to_stat_scalar(PredicateScalar::bytes("\"text\"")));
  EXPECT_FALSE(t.property_stats[3].ndv_estimate.has_value());  // Json gets no sketch
}

TEST(NodeSstWriter, RefusesUnsortedIdsAndReservedNames) {
  NodeRows rows;
  for (int i = 0; i < 4; ++i) rows.live(node_id(10 + i), 1, {});
  // Repeats the id of row 3, so equal neighbours are refused as well as descending ones. Both ids
  // share their first four bytes, which is why the message shows the same short text twice and the
  // row number is what locates the problem.
  rows.live(node_id(13), 1, {});
  EXPECT_EQ(write_error({"L", {}}, rows),
            "invariant violation: node SST rows must be sorted by node_id ascending; observed "
            "01000000\u2026 after 01000000\u2026 at row 4");
  // One valid row, so that only the property name can cause the failure.
  NodeRows ok;
  ok.live(node_id(1), 1, {});
  EXPECT_EQ(write_error({"L", {prop("lsn", DataType::of(K::kInt64))}}, ok),
            "invariant violation: label 'L' contains invalid property 'lsn': schema error: property "
            "name 'lsn' collides with an engine-managed column");
  EXPECT_EQ(write_error({"", {prop("", DataType::of(K::kInt64))}}, ok),
            "invariant violation: label '' contains invalid property '': schema error: property name "
            "must be non-empty");
  NodeRows bad_json;
  bad_json.raw(node_id(1), 1, "{");
  // A prefix test: the error must be the Json case and not an invariant violation, while the
  // parser's own wording stays free.
  EXPECT_EQ(write_error({"L", {}}, bad_json).rfind("json error: ", 0), 0u);
  EXPECT_EQ(short_id_text(IdBytes{0x01, 0x93, 0x8A, 0x7F}), "01938a7f\u2026");
}

TEST(NodeSstWriter, RowGroupsHoldAtMost131072Rows) {
  NodeRows rows;
  // One row more than a row group holds, so the second group gets exactly one row.
  for (uint64_t i = 0; i < 131073; ++i) rows.tombstone(node_id(i), i);
  auto t = write_node_sst({"", {}}, rows.rows()).value();
  auto metadata = parquet_of(t)->metadata();
  ASSERT_EQ(metadata->num_row_groups(), 2);
  EXPECT_EQ(metadata->RowGroup(0)->num_rows(), 131072);
  EXPECT_EQ(metadata->RowGroup(1)->num_rows(), 1);
  EXPECT_EQ(metadata->schema()->group_node()->name(), "arrow_schema");
  ASSERT_TRUE(t.bloom.has_value());
  // The rows are all tombstones and still count as keys. A filter without them would hide
  // deletions from a lookup that relies on it.
  EXPECT_EQ(t.bloom->key_count, 131073u);
}

// Every column's data pages hold at most one 8,192-row write batch (the last
// page of a group the rest), so a point lookup decodes a small page; the
// page layout is read back through the offset index, and pyarrow-level
// readers see the same rows.
TEST(NodeSstWriter, DataPagesHoldOneWriteBatchOfRows) {
  core::LabelDef label{"Person", {prop("age", DataType::of(K::kInt64)), prop("name", DataType::of(K::kUtf8))}};
  NodeRows rows;
  // Splits into pages of 8192, 8192 and 3616 rows, all within one row group.
  const uint64_t n = 20000;
  for (uint64_t i = 0; i < n; ++i) {
    rows.live(node_id(i), i + 1, {{"age", int64_t(i % 100)}, {"name", "n" + std::to_string(i % 7)}}, {1});
  }
  auto t = write_node_sst(label, rows.rows()).value();
  // Kept in a variable because the page index reader must not outlive the file reader it came
  // from.
  auto file = parquet_of(t);
  auto index = file->GetPageIndexReader();
  ASSERT_NE(index, nullptr);
  auto group = index->RowGroup(0);
  ASSERT_NE(group, nullptr);
  const parquet::SchemaDescriptor& schema = *file->metadata()->schema();
  // Parquet counts leaf columns, so the element of a list is visited here rather than the list
  // field itself.
  for (int c = 0; c < schema.num_columns(); ++c) {
    SCOPED_TRACE(schema.Column(c)->path()->ToDotString());
    auto offsets = group->GetOffsetIndex(c);
    ASSERT_NE(offsets, nullptr);
    const auto& pages = offsets->page_locations();
    if (schema.Column(c)->max_repetition_level() > 0) {
      EXPECT_GE(pages.size(), 2u);  // list pages are cut by levels, two per row here
      continue;
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].first_row_index, 0);
    EXPECT_EQ(pages[1].first_row_index, 8192);
    // First row indexes count from the start of the row group; the last page runs from 16384 to
    // row 19999.
    EXPECT_EQ(pages[2].first_row_index, 16384);
  }
  auto table = read_back(t);
  ASSERT_EQ(table->num_rows(), static_cast<int64_t>(n));
  auto age = table->GetColumnByName("prop_age");
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(age->chunk(0))->Value(0), 0);
  // Slicing first finds the last row however the reader divided the column into chunks.
  auto last = age->Slice(n - 1, 1)->chunk(0);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(last)->Value(0), static_cast<int64_t>((n - 1) % 100));
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

// A table handed over a row group at a time, with records decoded by the
// caller (and canonical ones lending their text), is the table of one call.
TEST(NodeSstStreamWriterTest, RowGroupRunsGiveTheTableOfOneCall) {
  testing::NodeRows rows;
  // Seven rows past a full group, so the stream is written as one full run and one short run.
  const uint64_t n = static_cast<uint64_t>(kNodeRowGroupRows) + 7;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 1000 == 3) {
      rows.tombstone(testing::node_id(i), i + 1);
    } else {
      rows.live(testing::node_id(i), i + 1, {{"n", core::PropertyValue(int64_t(i))}}, {0});
    }
  }
  // With the first definition `n` is undeclared and goes to the overflow text; with the second it
  // fills a typed column. Both paths must agree with the single call.
  for (const core::LabelDef& label : {core::LabelDef{}, core::LabelDef{"", {testing::prop("n", core::DataType::of(core::DataType::Kind::kInt64))}}}) {
    auto whole = write_node_sst(label, rows.rows());
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // Works on a copy, so the reference table is written from unmarked rows and the flag must not
    // change the output.
    std::vector<NodeSstRecord> marked = rows.rows();
    for (NodeSstRecord& r : marked) r.canonical = true;
    auto writer = NodeSstStreamWriter::open(label, marked.size());
    ASSERT_TRUE(writer.ok());
    // Sized up front because `decoded` keeps pointers into it; growing the vector later would
    // leave them dangling.
    std::vector<core::NodeWriteRecord> records(marked.size());
    std::vector<const core::NodeWriteRecord*> decoded(marked.size(), nullptr);
    for (size_t i = 0; i < marked.size(); ++i) {
      // Tombstones have no record to decode, so their entry stays null and both arrays keep the
      // same positions.
      if (!marked[i].record) continue;
      records[i] = core::decode_node_json(*marked[i].record).value();
      decoded[i] = &records[i];
    }
    // Runs must be full row groups except the last, since each write starts a new group; shorter
    // runs would change the layout and the bytes. Here they are 131072 and 7 rows, and both spans
    // are cut at the same offsets.
    for (size_t start = 0; start < marked.size(); start += kNodeRowGroupRows) {
      const size_t len = std::min<size_t>(kNodeRowGroupRows, marked.size() - start);
      auto written = writer->write(std::span(marked).subspan(start, len), std::span(decoded).subspan(start, len));
      ASSERT_TRUE(written.ok()) << written.error().message();
    }
    auto streamed = writer->finish();
    ASSERT_TRUE(streamed.ok());
    // Equal bytes cover the file itself; the counts and statistics are compared separately because
    // they are returned beside it. The property count printed on failure tells which definition
    // was in use.
    EXPECT_EQ(*streamed->bytes, *whole->bytes) << label.properties.size();
    EXPECT_EQ(streamed->row_count, whole->row_count);
    EXPECT_EQ(streamed->tombstone_count, whole->tombstone_count);
    EXPECT_EQ(streamed->property_stats, whole->property_stats);
    EXPECT_EQ(parquet_of(*streamed)->metadata()->num_row_groups(), 2);
  }
}

}  // namespace
}  // namespace velkor::storage
