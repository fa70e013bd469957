/*
 * Checks how node tables are read back, mostly by writing one with write_node_sst and opening its
 * bytes with open_node_sst. A single row is then looked up with find_node_in_sst, or row groups
 * are decoded with decode_node_sst and searched with decode_node_row. The row and cell decoders
 * are also called directly on Arrow arrays built by hand, to feed them mismatched widths, unknown
 * label ids and malformed text. The larger tables span several row groups or data pages, so that
 * skipping data can be told from reading it all. The tests share only constants and builder
 * functions, so their order does not matter.
 */
#include "storage/sst/node_sst_reader.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/page_index.h>

#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {
namespace {

using core::DataType;
using core::PropertyValue;
using K = DataType::Kind;
using Op = PropertyPredicate::Op;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

// A row's label ids are positions in this list: 0 is "B", 1 is "A" and 2 is "C". Since it is not
// sorted, a mix-up of position and alphabetical rank would show in the results.
const std::vector<std::string> kDictionary = {"B", "A", "C"};

// Three declared properties, so a table of this label has 6 + 3 = 9 columns. OpenChecksTheLayout
// relies on that count.
core::LabelDef person() {
  return {"Person", {prop("age", DataType::of(K::kInt64)), prop("name", DataType::of(K::kUtf8)),
                     prop("v", DataType::float_vector(2))}};
}

// Ids run upwards from 1 because the writer refuses rows that are not in ascending id order. Row 2
// is a tombstone at LSN 20; any other row i is live at LSN 10 + i. Property "x" is not declared in
// person(), so it has no column of its own and has to travel in the overflow JSON.
SharedBytes person_table(uint64_t rows = 3) {
  NodeRows r;
  for (uint64_t i = 1; i <= rows; ++i) {
    if (i == 2) {
      r.tombstone(node_id(i), 20);
    } else {
      r.live(node_id(i), 10 + i,
             {{"age", int64_t(i * 10)}, {"name", "n" + std::to_string(i)},
              {"v", std::vector<float>{float(i), 0.5f}}, {"x", "extra"}},
             {0, 2, 0}, 4);
    }
  }
  auto t = write_node_sst(person(), r.rows());
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t->bytes;
}

// Opens the bytes afresh for every lookup. The property list comes from the reader's own label, so
// it is the one the table was opened with.
NodeRowState find(const SharedBytes& bytes, const IdBytes& id) {
  auto reader = open_node_sst(person(), bytes).value();
  return find_node_in_sst(reader, reader.label.properties, id, kDictionary, "Person").value();
}

TEST(NodeSstReader, FindsLiveRowsTombstonesAndAbsentIds) {
  SharedBytes bytes = person_table();
  // Row 3 was written with LSN 10 + 3 = 13, age 3 * 10 = 30 and label ids {0, 2, 0}. The repeated
  // id folds away in the set, which leaves "B" and "C".
  auto live = std::get<NodeRowLive>(find(bytes, node_id(3)));
  EXPECT_EQ(live.lsn, 13u);
  EXPECT_EQ(live.schema_version, 4u);
  EXPECT_EQ(live.labels, (std::set<std::string>{"B", "C"}));
  EXPECT_EQ(live.properties.at("age"), PropertyValue(int64_t{30}));
  EXPECT_EQ(live.properties.at("name"), PropertyValue("n3"));
  EXPECT_EQ(live.properties.at("v"), PropertyValue(std::vector<float>{3.0f, 0.5f}));
  EXPECT_EQ(live.properties.at("x"), PropertyValue("extra"));
  EXPECT_EQ(std::get<NodeRowTombstone>(find(bytes, node_id(2))).lsn, 20u);
  // Id 9 lies above the highest id stored, 3. An id that is not found is an ordinary result, not
  // an error.
  EXPECT_TRUE(std::holds_alternative<NodeRowAbsent>(find(bytes, node_id(9))));
  EXPECT_TRUE(std::holds_alternative<NodeRowAbsent>(find(bytes, IdBytes{})));
}

TEST(NodeSstReader, OpenChecksTheLayout) {
  SharedBytes bytes = person_table();
  core::LabelDef more = person();
  more.properties.push_back(prop("extra", DataType::of(K::kBool)));
  EXPECT_EQ(open_node_sst(more, bytes).error().message(),
            "corrupted artefact at <in-memory>: node SST has 9 columns, expected 10");
  // The column count still agrees here, so it is the comparison of types that has to reject the
  // table.
  core::LabelDef retyped = person();
  retyped.properties[0].data_type = DataType::of(K::kInt32);
  EXPECT_EQ(open_node_sst(retyped, bytes).error().message(),
            "corrupted artefact at <in-memory>: node SST column mismatch: got Field { name: "
            "\"prop_age\", data_type: int64, nullable: true, metadata: {} }, want Field { name: "
            "\"prop_age\", data_type: int32, nullable: true, metadata: {} }");
  core::LabelDef nonnull = person();
  nonnull.properties[0].nullable = false;  // nullability is not compared
  // node_sst_schema marks each property column nullable whatever the definition says, so both
  // definitions lead to the same expected schema.
  EXPECT_TRUE(open_node_sst(nonnull, bytes).ok());
  // rfind(prefix, 0) == 0 tests for a prefix. The rest of the message is left open because its
  // wording comes from the Parquet library.
  EXPECT_EQ(open_node_sst(person(), make_shared_bytes("PAR1 not parquet")).error().message().rfind(
                "invariant violation: parquet open: ", 0),
            0u);
}

TEST(NodeSstReader, EveryTruncationFailsWithoutCrashing) {
  SharedBytes bytes = person_table();
  // A Parquet file ends with its footer, the footer's length and a magic number, so any proper
  // prefix has lost part of that tail. The lengths start at 0, the empty input, and stay below the
  // full size; steps of 7 keep the number of opens down.
  for (size_t n = 0; n < bytes->size(); n += 7) {
    auto r = open_node_sst(person(), make_shared_bytes(bytes->substr(0, n)));
    EXPECT_FALSE(r.ok()) << n;
  }
}

TEST(NodeSstReader, ScansPruneRowGroupsAndProject) {
  NodeRows rows;
  // Age equals the row number, so each row group covers its own range of ages and its statistics
  // can rule it out as a whole.
  for (uint64_t i = 0; i < 131072 + 10; ++i) rows.live(node_id(i), 1, {{"age", int64_t(i)}});
  auto bytes = write_node_sst(person(), rows.rows()).value().bytes;
  auto reader = open_node_sst(person(), bytes).value();
  // Adds up all batches, because a result may be split into more than one.
  auto count = [](const RecordBatches& batches) {
    int64_t n = 0;
    for (const auto& b : batches) n += b->num_rows();
    return n;
  };
  std::vector<PropertyPredicate> late = {PropertyPredicate::compare(Op::kGe, "age", PredicateScalar::int64(131072))};
  // Only ages 131072 to 131081 satisfy the predicate. A count of exactly 10 shows that none of the
  // 131072 rows before them came back.
  EXPECT_EQ(count(decode_node_sst(reader, late, std::nullopt).value()), 10);
  // An empty IN list can match no value, so the result holds no batches at all rather than batches
  // without rows.
  std::vector<PropertyPredicate> none = {PropertyPredicate::in("age", {})};
  EXPECT_TRUE(decode_node_sst(reader, none, std::nullopt).value().empty());
  // A name without a column is ignored, not refused. The six engine columns remain, and "age" is
  // not among them although the predicate uses it.
  auto projected = decode_node_sst(reader, late, std::vector<std::string>{"undeclared"}).value();
  ASSERT_FALSE(projected.empty());
  EXPECT_EQ(projected[0]->num_columns(), 6);
  auto with_vector = decode_node_sst(reader, late, std::vector<std::string>{"v"}).value();
  EXPECT_EQ(with_vector[0]->num_columns(), 7);
  // Index 6 is the last of the 7 columns: a projected property follows all six engine columns. In
  // the file's own order __schema_version would be last.
  EXPECT_EQ(with_vector[0]->schema()->field(6)->name(), "prop_v");
}

TEST(NodeSstReader, LabelsFallBackToTheLabelName) {
  // Decodes row 0 of a batch that has nothing but a __labels column; `null_list` makes the list
  // itself null, as opposed to empty or holding null ids.
  auto labels = [](std::vector<std::optional<uint32_t>> ids, bool null_list, std::string_view name) {
    arrow::ListBuilder list(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                            arrow::list(arrow::field("item", arrow::uint32())));
    auto& values = static_cast<arrow::UInt32Builder&>(*list.value_builder());
    if (null_list) {
      EXPECT_TRUE(list.AppendNull().ok());
    } else {
      EXPECT_TRUE(list.Append().ok());
      for (auto id : ids) EXPECT_TRUE((id ? values.Append(*id) : values.AppendNull()).ok());
    }
    auto array = list.Finish().ValueOrDie();
    auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("__labels", array->type())}), 1, {array});
    return decode_row_labels(*batch, 0, kDictionary, name);
  };
  // Ids 2, 0, 2 name "C", "B", "C", and the set keeps one of each.
  EXPECT_EQ(labels({2, 0, 2}, false, "L"), (std::set<std::string>{"B", "C"}));
  EXPECT_EQ(labels({}, false, "L"), (std::set<std::string>{"L"}));
  // Id 7 is past the end of the three-entry dictionary and a null id names nothing. Both are
  // dropped without an error, and as no label is left the label name takes their place.
  EXPECT_EQ(labels({7, std::nullopt}, false, "L"), (std::set<std::string>{"L"}));
  EXPECT_EQ(labels({}, true, "L"), (std::set<std::string>{"L"}));
  EXPECT_EQ(labels({}, true, ""), (std::set<std::string>{}));
}

TEST(NodeSstReader, CellDecodingChecksTypesAndWidths) {
  arrow::FixedSizeListBuilder floats(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 4);
  ASSERT_TRUE(floats.Append().ok());
  ASSERT_TRUE(static_cast<arrow::FloatBuilder&>(*floats.value_builder()).AppendValues({1, 2, 3, 4}).ok());
  auto list = floats.Finish().ValueOrDie();
  // The list holds 4 floats per row while the declared type asks for 3. The length has to be
  // checked against the declaration, as the file type of a float vector does not carry it.
  EXPECT_EQ(decode_column_value(*list, 0, DataType::float_vector(3)).error().message(),
            "invariant violation: FloatVector dim mismatch: expected 3, got 4");
  arrow::FixedSizeBinaryBuilder bin(arrow::fixed_size_binary(4));
  ASSERT_TRUE(bin.Append("abcd").ok());
  ASSERT_TRUE(bin.AppendNull().ok());
  auto fsb = bin.Finish().ValueOrDie();
  // An int8 vector cell takes dim + 4 bytes, so dim 4 needs 4 + 4 = 8 and the 4 bytes of "abcd"
  // are too few.
  EXPECT_EQ(decode_column_value(*fsb, 0, DataType::int8_vector(4)).error().message(),
            "invariant violation: Int8Vector byte width mismatch: expected 8, got 4");
  EXPECT_FALSE(decode_column_value(*fsb, 1, DataType::of(K::kBool)).value().has_value());  // null: no check
  EXPECT_EQ(decode_column_value(*fsb, 0, DataType::of(K::kBool)).error().message(),
            "invariant violation: expected BooleanArray");
  arrow::StringBuilder text;
  ASSERT_TRUE(text.Append("{\"$date\":3}").ok());
  ASSERT_TRUE(text.Append("nope").ok());
  auto texts = text.Finish().ValueOrDie();
  // A JSON column does not always yield a string: an object with the "$date" tag comes back as a
  // typed date.
  EXPECT_EQ(decode_column_value(*texts, 0, DataType::of(K::kJson)).value(),
            PropertyValue(core::Date{3}));
  // Text that does not parse is reported as kJson, which sets it apart from the invariant errors
  // given for wrong types and widths.
  EXPECT_EQ(decode_column_value(*texts, 1, DataType::of(K::kJson)).error().kind(),
            StorageError::Kind::kJson);
}

TEST(NodeSstReader, OverflowReplacesTypedValuesAndMustParse) {
  core::LabelDef label{"L", {prop("a", DataType::of(K::kInt64))}};
  // Assembles a one-row batch directly, so that the overflow text can name the declared property
  // "a", whose typed column holds 5.
  auto table = [&](std::optional<std::string> overflow) {
    auto schema = node_sst_schema(label.properties);
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    EXPECT_TRUE(ids.Append(node_id(1).data()).ok());
    arrow::BooleanBuilder tomb;
    EXPECT_TRUE(tomb.Append(false).ok());
    arrow::UInt64Builder lsn, version;
    EXPECT_TRUE(lsn.Append(1).ok());
    EXPECT_TRUE(version.Append(0).ok());
    arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                              arrow::list(arrow::field("item", arrow::uint32())));
    EXPECT_TRUE(labels.Append().ok());
    arrow::Int64Builder a;
    EXPECT_TRUE(a.Append(5).ok());
    arrow::StringBuilder o;
    EXPECT_TRUE((overflow ? o.Append(*overflow) : o.AppendNull()).ok());
    // The arrays must follow the field order of node_sst_schema: id, tombstone, LSN, labels,
    // properties, overflow, schema version. RecordBatch::Make does not compare them with the
    // schema.
    auto batch = arrow::RecordBatch::Make(
        schema, 1, {ids.Finish().ValueOrDie(), tomb.Finish().ValueOrDie(), lsn.Finish().ValueOrDie(),
                    labels.Finish().ValueOrDie(), a.Finish().ValueOrDie(), o.Finish().ValueOrDie(),
                    version.Finish().ValueOrDie()});
    return decode_node_row({batch}, node_id(1), label.properties, kDictionary, "L");
  };
  // The overflow entry wins over the typed 5, and may even have another type. Whitespace after the
  // JSON object is accepted.
  EXPECT_EQ(std::get<NodeRowLive>(table("{\"a\":\"over\"} \n").value()).properties.at("a"),
            PropertyValue("over"));
  // An empty object adds nothing and removes nothing: the typed "a" is the one property left.
  EXPECT_EQ(std::get<NodeRowLive>(table("{}").value()).properties.size(), 1u);
  EXPECT_EQ(std::get<NodeRowLive>(table(std::nullopt).value()).properties.at("a"), PropertyValue(int64_t{5}));
  // Anything but whitespace after the object fails the row, even though the object itself is
  // valid.
  EXPECT_EQ(table("{} x").error().kind(), StorageError::Kind::kJson);
}

TEST(NodeSstReader, ReadsFilesWrittenWithoutStatisticsOrWithOtherCodecs) {
  // A table written by a plain Parquet writer (no statistics, Snappy,
  // compliant list names) from the same Arrow data.
  NodeRows rows;
  rows.live(node_id(1), 7, {{"age", int64_t{1}}}, {1});
  auto ours = open_node_sst(person(), write_node_sst(person(), rows.rows()).value().bytes).value();
  auto batches = decode_node_sst(ours, {}, std::nullopt).value();
  auto table = arrow::Table::FromRecordBatches(batches).ValueOrDie();
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto props = parquet::WriterProperties::Builder()
                   .disable_statistics()
                   ->compression(parquet::Compression::SNAPPY)
                   ->build();
  // store_schema embeds the Arrow schema in the file's metadata, from which Arrow types can be
  // restored on reading.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1024, props, arrow_props).ok());
  SharedBytes other = make_shared_bytes(sink->Finish().ValueOrDie()->ToString());
  auto reader = open_node_sst(person(), other);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto live = std::get<NodeRowLive>(
      find_node_in_sst(*reader, reader->label.properties, node_id(1), kDictionary, "P").value());
  // The row was written with label id 1, which is "A", so the fallback name "P" is not used.
  EXPECT_EQ(live.labels, (std::set<std::string>{"A"}));
  EXPECT_EQ(live.lsn, 7u);
}

// A table whose blob column spans several data pages (a page closes past
// 1 MiB, checked every 8192 rows), with
// cells of every shape the narrow lookup builds: nulls, lists, vectors.
core::LabelDef wide() {
  // Nine properties and six engine columns make 15 fields.
  return {"Wide", {prop("age", DataType::of(K::kInt64)), prop("blob", DataType::of(K::kUtf8)),
                   prop("v", DataType::float_vector(2)), prop("q", DataType::int8_vector(2)),
                   prop("ok", DataType::of(K::kBool)), prop("day", DataType::of(K::kDate32)),
                   prop("at", DataType::of(K::kTimestampMicrosUtc)),
                   prop("raw", DataType::of(K::kBinary)), prop("doc", DataType::of(K::kJson))}};
}
// Enough for three batches of 8192 rows (8192 + 8192 + 3616), which gives the lookups a first, a
// middle and a last page.
constexpr uint64_t kWideRows = 20000;

SharedBytes wide_table() {
  NodeRows r;
  // The different moduli give each column its own pattern of nulls. Row 12, for example, is live
  // with blob, q, ok and raw set, has neither doc nor extra, and carries label ids {0, 1}.
  for (uint64_t i = 0; i < kWideRows; ++i) {
    if (i % 7 == 3) {
      r.tombstone(node_id(i), 5);
      continue;
    }
    core::PropertyMap p{{"age", int64_t(i)}, {"v", std::vector<float>{float(i), -1.0f}}};
    // Distinct text of 200 bytes per row: the blob column takes several pages.
    if (i % 5 != 1) p["blob"] = std::to_string(i) + std::string(200, static_cast<char>('a' + i % 26));
    if (i % 3 == 0) p["q"] = core::VecI8{{int8_t(i % 100), -3}, 0.25f};
    if (i % 4 != 2) p["ok"] = (i % 2 == 0);
    p["day"] = core::Date{int32_t(i)};
    p["at"] = core::DateTime{int64_t(i) * 1000};
    if (i % 6 == 0) p["raw"] = core::Bytes{{uint8_t(i), 0, 255}};
    if (i % 8 == 0) p["doc"] = core::PropertyValue(std::string("d") + std::to_string(i));
    // Undeclared in wide(), so it exercises the overflow column on every ninth row that is live.
    if (i % 9 == 0) p["extra"] = int64_t(-int64_t(i));
    // Every tenth row has no label ids and so falls back to the label name; where i % 3 is 1 the
    // same id appears twice.
    std::vector<uint32_t> labels = i % 10 == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{uint32_t(i % 3), 1};
    r.live(node_id(i), 100 + i, std::move(p), std::move(labels), i % 4);
  }
  auto t = write_node_sst(wide(), r.rows());
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t->bytes;
}

// The row of `id` decoded from batches of whole row groups.
StorageResult<NodeRowState> find_in(const RecordBatches& all, const NodeSstReader& reader, const IdBytes& id) {
  return decode_node_row(all, id, reader.label.properties, kDictionary, "Wide");
}

// Asks Parquet itself for the page positions, independently of the reader under test. It looks at
// row group 0 only, and the offsets it returns count from the start of the file.
std::vector<parquet::PageLocation> blob_pages(const SharedBytes& bytes) {
  auto file = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(
      arrow::Buffer::FromString(std::string(*bytes))));
  int column = file->metadata()->schema()->ColumnIndex("prop_blob");
  return file->GetPageIndexReader()->RowGroup(0)->GetOffsetIndex(column)->page_locations();
}

TEST(NodeSstReader, PointLookupsMatchDecodingTheWholeRowGroup) {
  SharedBytes bytes = wide_table();
  // With a single page the narrow lookup would have nothing to skip, and the comparison below
  // would prove little.
  ASSERT_GE(blob_pages(bytes).size(), 3u);
  auto reader = open_node_sst(wide(), bytes).value();
  RecordBatches all = decode_node_sst(reader, {}, std::nullopt).value();
  std::vector<uint64_t> rows = {kWideRows - 1, kWideRows};  // kWideRows itself is absent
  // 37 shares no factor with the moduli in wide_table, so the sample meets all of their
  // remainders, tombstones included.
  for (uint64_t i = 0; i < kWideRows; i += 37) rows.push_back(i);
  // The last row of one 8192-row page and the first row of the next, where an off-by-one in
  // choosing the page would show.
  for (uint64_t page_edge : {8191, 8192, 16383, 16384}) rows.push_back(page_edge);
  for (uint64_t i : rows) {
    auto narrow = find_node_in_sst(reader, reader.label.properties, node_id(i), kDictionary, "Wide");
    auto full = find_in(all, reader, node_id(i));
    ASSERT_TRUE(narrow.ok() && full.ok()) << i;
    EXPECT_EQ(*narrow, *full) << "row " << i;
  }
}

TEST(NodeSstReader, PointLookupDecodesOnlyThePagesOfItsRow) {
  SharedBytes bytes = wide_table();
  std::vector<parquet::PageLocation> pages = blob_pages(bytes);
  const parquet::PageLocation& last = pages.back();
  // Break the compressed body of the blob column's last page: its zstd frame.
  std::string damaged(*bytes);
  // The search starts at the page's offset because the page header comes before the compressed
  // body.
  size_t frame = damaged.find("\x28\xB5\x2F\xFD", static_cast<size_t>(last.offset));
  // Makes sure the match lies inside the last page; a failed search gives npos, which is also
  // caught here.
  ASSERT_LT(frame, static_cast<size_t>(last.offset + last.compressed_page_size));
  damaged[frame] ^= 0xFF;
  // Opening still succeeds, since the footer is untouched and the damaged page has not been
  // decoded yet.
  auto reader = open_node_sst(wide(), make_shared_bytes(std::move(damaged))).value();
  auto find_row = [&](uint64_t i) {
    return find_node_in_sst(reader, reader.label.properties, node_id(i), kDictionary, "Wide");
  };

  auto first = find_row(0);  // row 0 lies in the first page
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(std::get<NodeRowLive>(*first).lsn, 100u);
  // The absent id is larger than any stored one, so the search ends near the damage, yet it must
  // not need the blob page to answer.
  EXPECT_TRUE(std::holds_alternative<NodeRowAbsent>(find_row(kWideRows).value()));
  // A row in the damaged page fails exactly as a read of the row group does.
  auto hit = find_row(kWideRows - 1);
  // Row 19999 is live (19999 % 7 is 0) and has a blob (19999 % 5 is 4), so its lookup cannot avoid
  // the damaged page.
  ASSERT_FALSE(hit.ok());
  EXPECT_EQ(hit.error().message().rfind("invariant violation: parquet read: ", 0), 0u) << hit.error().message();
  auto whole = decode_node_sst(reader, {}, std::nullopt);
  ASSERT_FALSE(whole.ok());
  // Both paths must give the same text, so that a caller sees one error whichever way the row was
  // read.
  EXPECT_EQ(hit.error().message(), whole.error().message());
}


}  // namespace
}  // namespace velkor::storage
