/*
 * Checks the bulk loader end to end: tests build Arrow arrays in memory, write them to real
 * Parquet files in a per-test directory, load those files into a writer session over an in-memory
 * store, and then inspect what the session holds. The fixture owns the directory and a session
 * without a pool; the pool test opens its own session. Rows not yet committed are read from
 * pending and committed rows from the memtable, so the two sizes show where commits fell. Pending
 * entries outlive a load, so tests that load repeatedly either clear them between loads or count
 * them in the expected sizes.
 */
#include "storage/bulk/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <parquet/arrow/writer.h>

#include <filesystem>
#include <limits>

#include "core/write_record.h"
#include "storage/io_pool.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

// Row i's id holds i big-endian in its last eight bytes and the tag in byte 0, so i = 258 ends in
// 0x01 0x02. Ids are therefore distinct within a column, and different tags keep two columns or
// files from sharing ids. The default null_at of -1 matches no row, which gives a column without
// nulls.
std::shared_ptr<arrow::Array> ids(int64_t n, int64_t null_at = -1, uint8_t tag = 0) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < n; ++i) {
    if (i == null_at) {
      EXPECT_TRUE(builder.AppendNull().ok());
      continue;
    }
    std::array<uint8_t, 16> bytes{};
    bytes[0] = tag;
    // b counts from the least significant byte: b = 0 puts the low byte of i at index 15 and b = 7
    // puts the high byte at index 8, so the loop never reaches the tag.
    for (int b = 0; b < 8; ++b) bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
    EXPECT_TRUE(builder.Append(bytes.data()).ok());
  }
  return builder.Finish().ValueOrDie();
}

// An empty optional becomes a null cell. The type is passed in because a builder class alone does
// not settle it: a timestamp builder needs its unit and time zone.
template <class Builder, class T>
std::shared_ptr<arrow::Array> column(std::shared_ptr<arrow::DataType> type, std::vector<std::optional<T>> values) {
  Builder builder(type, arrow::default_memory_pool());
  for (const auto& v : values) EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
  return builder.Finish().ValueOrDie();
}

// Cell i holds i, so the value read back from a record shows which row of the file it came from.
std::shared_ptr<arrow::Array> int64s(int64_t n) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(i).ok());
  return b.Finish().ValueOrDie();
}

// Gives each test its own directory and its own session, so label ids, LSNs and pending rows start
// afresh and expected counts can be exact.
class ParquetLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running at the same time out
    // of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("velkor_loader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    session_ = std::move(WriterSession::open(NamespaceStore{InMemoryStore::create(), {"", "acme"}}).value());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Columns come as a list of pairs rather than a map, so column order, repeated names and an
  // empty name reach the file as given. The default row group of 1048576 rows is larger than any
  // file written here, so a file has several row groups only when a test asks for them.
  std::string write(const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns,
                    int64_t row_group = 1 << 20) {
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    for (const auto& [name, array] : columns) {
      fields.push_back(arrow::field(name, array->type()));
      arrays.push_back(array);
    }
    auto table = arrow::Table::Make(arrow::schema(fields), arrays);
    // The counter gives each file a new name, so a test can write a second file without replacing
    // the first.
    std::string path = (dir_ / ("f" + std::to_string(files_++) + ".parquet")).string();
    auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    // As pyarrow does, keep the Arrow schema so fixed-size lists read back as such.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, row_group,
                                           parquet::default_writer_properties(), arrow_props)
                    .ok());
    // The sink is closed before the path is handed out, so the loader opens a complete file.
    EXPECT_TRUE(sink->Close().ok());
    return path;
  }

  // Runs a load that must fail and returns its message. The commit_every of 0 means nothing is
  // committed, so the failed load has to take back whatever it staged. If the load succeeds by
  // mistake, the empty string makes the caller's comparison fail too, without reading an error
  // that is not there.
  std::string load_error(const std::string& path, bool edges = false) {
    auto result = edges ? parquet_loader::load_edges(*session_, "R", path, 0)
                        : parquet_loader::load_nodes(*session_, "L", path, 0);
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.error().message();
  }

  std::filesystem::path dir_;
  int files_ = 0;
  std::unique_ptr<WriterSession> session_;
};

// Rows of scalar columns are written straight into record text; each must be
// byte for byte what the record encoder gives for the row's property map.
TEST_F(ParquetLoaderTest, RecordsWrittenFromScalarColumnsAreTheEncodersText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cells are chosen where text output is easiest to get wrong: INT64_MIN, negative zero, NaN,
  // a float widened to double, quotes, backslashes and control characters, and an empty name. The
  // repeated name "dup" has both cells set in row 0, only the second in row 1 and only the first
  // in row 2, so the handling of duplicates is compared in each combination.
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns = {
      {"flag", column<arrow::BooleanBuilder, bool>(arrow::boolean(), {true, std::nullopt, false})},
      {"i64", column<arrow::Int64Builder, int64_t>(arrow::int64(), {-1, INT64_MIN, std::nullopt})},
      {"f64", column<arrow::DoubleBuilder, double>(arrow::float64(), {0.1, -0.0, nan})},
      {"f32", column<arrow::FloatBuilder, float>(arrow::float32(), {0.1f, 1e30f, std::nullopt})},
      {"u16", column<arrow::UInt16Builder, uint16_t>(arrow::uint16(), {65535, 0, 7})},
      {"ts", column<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO), {42, -1, 0})},
      {"day", column<arrow::Date32Builder, int32_t>(arrow::date32(), {-3, std::nullopt, 1})},
      {"blob", column<arrow::BinaryBuilder, std::string>(arrow::binary(), {std::string("\x00\x01", 2), std::nullopt, ""})},
      {"name", column<arrow::StringBuilder, std::string>(arrow::utf8(), {std::string("a\"b\\\n\x01"), "\xc3\xa9", std::nullopt})},
      {"dup", column<arrow::Int64Builder, int64_t>(arrow::int64(), {1, std::nullopt, 3})},
      {"dup", column<arrow::StringBuilder, std::string>(arrow::utf8(), {std::string("x"), "y", std::nullopt})},
      {"", column<arrow::LargeStringBuilder, std::string>(arrow::large_utf8(), {std::string("empty key"), std::nullopt, std::nullopt})},
  };
  for (bool edges : {false, true}) {
    std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> file = columns;
    if (edges) {
      // Placing the id columns among the properties shows they are found by name. The second
      // insert counts the first one, giving flag, src, i64, dst, so the endpoints sit at positions
      // 1 and 3, as the required list below states.
      file.insert(file.begin() + 1, {"src", ids(3)});
      file.insert(file.begin() + 3, {"dst", ids(3, -1, 9)});
    } else {
      file.insert(file.begin() + 2, {"node_id", ids(3)});
    }
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    for (const auto& [name, array] : file) {
      fields.push_back(arrow::field(name, array->type()));
      arrays.push_back(array);
    }
    // The same arrays form an in-memory batch beside the file, so the expected records come from
    // row_properties and the encoder without passing through Parquet.
    auto batch = arrow::RecordBatch::Make(arrow::schema(fields), 3, arrays);
    std::vector<int> required = edges ? std::vector<int>{1, 3} : std::vector<int>{2};
    auto property_list = parquet_loader::property_columns(*batch, required).value();

    // Drops the node rows of the first pass. Otherwise the edge pass would find six pending
    // entries, and staged()[row] would still point at node records.
    session_->discard_pending();
    auto loaded = edges ? parquet_loader::load_edges(*session_, "R", write(file), 0)
                        : parquet_loader::load_nodes(*session_, "Person", write(file), 0);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_EQ(session_->pending().size(), 3u);
    for (int64_t row = 0; row < 3; ++row) {
      core::PropertyMap props = parquet_loader::row_properties(*batch, property_list, row).value();
      // The label lookup has to follow the load, because nothing else in this test gives "Person"
      // an id. The edge pass does not evaluate it.
      std::string expected =
          edges ? core::encode_edge_json({std::move(props), 1}).value()
                : core::encode_node_json({std::move(props), 1, {*session_->label_dict().lookup("Person")}}).value();
      EXPECT_EQ(session_->pending().staged()[row].value.record(), expected) << edges << " row " << row;
    }
  }
}

// Reads records back through the decoder and compares property values, where the test above
// compares text. The list column also makes this a load that is not purely scalar.
TEST_F(ParquetLoaderTest, ConvertsEveryAcceptedTypeAndSkipsNullCells) {
  arrow::FixedSizeListBuilder vectors(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 2);
  // The list builder owns this child builder. Append on the list opens a slot, and the two floats
  // that fill it must then go into the child.
  auto* floats = static_cast<arrow::FloatBuilder*>(vectors.value_builder());
  ASSERT_TRUE(vectors.Append().ok());
  ASSERT_TRUE(floats->AppendValues({0.5f, -1.0f}).ok());
  ASSERT_TRUE(vectors.Append().ok());
  ASSERT_TRUE(floats->AppendValues({2.0f, 3.0f}).ok());
  std::string path = write({
      {"flag", column<arrow::BooleanBuilder, bool>(arrow::boolean(), {true, std::nullopt})},
      {"node_id", ids(2)},
      {"i8", column<arrow::Int8Builder, int8_t>(arrow::int8(), {-5, 1})},
      {"u32", column<arrow::UInt32Builder, uint32_t>(arrow::uint32(), {4000000000u, 1})},
      {"f32", column<arrow::FloatBuilder, float>(arrow::float32(), {0.1f, 1})},
      {"ts", column<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), {42, 1})},
      {"day", column<arrow::Date32Builder, int32_t>(arrow::date32(), {-3, 1})},
      {"blob", column<arrow::BinaryBuilder, std::string>(arrow::binary(), {std::string("\x01\x02"), "b"})},
      {"name", column<arrow::StringBuilder, std::string>(arrow::utf8(), {std::string("ada"), std::nullopt})},
      {"emb", vectors.Finish().ValueOrDie()},
      {"prop_x", column<arrow::LargeStringBuilder, std::string>(arrow::large_utf8(), {std::string("p"), "q"})},
  });
  auto loaded = parquet_loader::load_nodes(*session_, "Person", path, 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, 2u);
  ASSERT_EQ(session_->pending().size(), 2u);
  auto first = core::decode_node_json(session_->pending().staged()[0].value.record()).value();
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.labels, (std::vector<uint32_t>{0}));
  // Integer cells come back as int64: 4000000000 does not fit a signed 32-bit value, so a narrower
  // conversion would show here. The f32 cell is compared with 0.1f widened to double, which
  // differs from the double 0.1.
  core::PropertyMap expected = {
      {"flag", true},
      {"i8", int64_t{-5}},
      {"u32", int64_t{4000000000}},
      {"f32", double{0.1f}},
      {"ts", int64_t{42}},
      {"day", int64_t{-3}},
      {"blob", core::Bytes{{1, 2}}},
      {"name", "ada"},
      {"emb", std::vector<float>{0.5f, -1.0f}},
      {"prop_x", "p"},
  };
  EXPECT_EQ(first.properties, expected);
  auto second = core::decode_node_json(session_->pending().staged()[1].value.record()).value();
  EXPECT_EQ(second.properties.count("flag"), 0u);  // null cells leave the property out
  EXPECT_EQ(second.properties.count("name"), 0u);
  EXPECT_EQ(second.properties.at("emb"), core::PropertyValue(std::vector<float>{2.0f, 3.0f}));
}

TEST_F(ParquetLoaderTest, CommitsAtBatchBoundariesOnceCommitEveryRowsAccumulated) {
  // With commit_every 1000 the batches hold 1000, 1000 and 500 rows. The first two each trigger a
  // commit, giving 2000 rows in the memtable and two WAL segments, and the last 500 stay pending.
  std::string path = write({{"node_id", ids(2500)}, {"x", int64s(2500)}});
  auto loaded = parquet_loader::load_nodes(*session_, "L", path, 1000);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, 2500u);
  EXPECT_EQ(session_->memtable().size(), 2000u);
  EXPECT_EQ(session_->pending().size(), 500u);
  EXPECT_EQ(session_->manifest().manifest.wal_segments.size(), 2u);

  // 10000 is above the 8192 limit, so batches hold 8192 rows. After the first, 8192 is still below
  // 10000 and nothing is committed; after the second, 16384 is enough; the remaining 20000 - 16384
  // = 3616 rows stay pending. Tag 1 keeps these ids apart from those of the first file.
  std::string big = write({{"node_id", ids(20000, -1, 1)}});
  ASSERT_EQ(*parquet_loader::load_nodes(*session_, "L", big, 10000), 20000u);
  EXPECT_EQ(session_->pending().size(), 3616u);  // one commit after 16384 rows (+ the 500 before)

  std::string empty = write({{"name", column<arrow::StringBuilder, std::string>(arrow::utf8(), {})}});
  EXPECT_EQ(*parquet_loader::load_nodes(*session_, "L", empty, 0), 0u);  // no batch: nothing checked
}

// Whole messages are compared, since their wording is part of what the loader's header promises.
// The bad files hold a single row, except for the null id, which sits at row 1 of three to show
// that rows count from 0.
TEST_F(ParquetLoaderTest, RefusesBadInputsWithTheirMessages) {
  auto text = [](std::vector<std::optional<std::string>> v) {
    return column<arrow::StringBuilder, std::string>(arrow::utf8(), std::move(v));
  };
  // A fixed-size binary of the wrong width has its own message, separate from the one for a column
  // of another type.
  arrow::FixedSizeBinaryBuilder narrow(arrow::fixed_size_binary(8));
  ASSERT_TRUE(narrow.Append("12345678").ok());
  // A list of the right shape with the wrong element type, which is refused for its element rather
  // than as an unsupported column type.
  arrow::FixedSizeListBuilder ints(arrow::default_memory_pool(), std::make_shared<arrow::Int32Builder>(), 1);
  ASSERT_TRUE(ints.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int32Builder*>(ints.value_builder())->Append(1).ok());
  const std::string p = "invariant violation: ";
  EXPECT_EQ(load_error(write({{"x", int64s(1)}})), p + "parquet schema is missing required 'node_id' column");
  EXPECT_EQ(load_error(write({{"node_id", text({"a"})}})), p + "'node_id' column must be FixedSizeBinary(16), got string");
  EXPECT_EQ(load_error(write({{"node_id", narrow.Finish().ValueOrDie()}})),
            p + "'node_id' FixedSizeBinary width must be 16, got 8");
  EXPECT_EQ(load_error(write({{"node_id", ids(1)}, {"tombstone", int64s(1)}})),
            p + "parquet column 'tombstone' collides with engine-managed column");
  EXPECT_EQ(load_error(write({{"node_id", ids(3, 1)}})), p + "row 1: 'node_id' is null; null ids are not allowed");
  EXPECT_EQ(load_error(write({{"node_id", ids(1)}, {"v", ints.Finish().ValueOrDie()}})),
            p + "column 'v' FixedSizeList element must be Float32, got int32");
  EXPECT_EQ(load_error(write({{"node_id", ids(1)},
                              {"t", column<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MILLI),
                                                                             {std::optional<int64_t>(5)})}})),
            p + "column 't': unsupported Arrow type timestamp[ms]");
  // rfind with position 0 tests for a prefix only, because the text after the path comes from
  // below the loader and is not fixed here.
  EXPECT_EQ(load_error("/nonexistent/x.parquet").rfind(p + "open parquet file /nonexistent/x.parquet: ", 0), 0u);
  // Only regular files are opened: a FIFO would wait for a writer for ever.
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_error(fifo), p + "open parquet file " + fifo + ": is a FIFO, not a regular file");
  EXPECT_EQ(load_error(dir_.string()), p + "open parquet file " + dir_.string() + ": is a directory, not a regular file");
}

// The type check happens at the first non-null cell: the same uint64 column loads while it holds
// only nulls and fails once row 5 has a value.
TEST_F(ParquetLoaderTest, UnsupportedColumnFailsOnlyAtItsFirstValue) {
  std::vector<std::optional<uint64_t>> cells(8);
  std::string all_null = write({{"node_id", ids(8)}, {"big", column<arrow::UInt64Builder, uint64_t>(arrow::uint64(), cells)}});
  EXPECT_EQ(*parquet_loader::load_nodes(*session_, "L", all_null, 0), 8u);
  // The eight rows just loaded would survive the next failure, being staged before that call, and
  // would break the expectation of zero pending entries.
  session_->discard_pending();
  cells[5] = 7;
  std::string one_value = write({{"node_id", ids(8)}, {"big", column<arrow::UInt64Builder, uint64_t>(arrow::uint64(), cells)}});
  auto failed = parquet_loader::load_nodes(*session_, "L", one_value, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "invariant violation: column 'big': unsupported Arrow type uint64");
  EXPECT_EQ(session_->pending().size(), 0u);  // rows 0 to 4 were taken back
}

// commit_every 10 splits the file into batches of 10. Rows 0 to 9 are committed, rows 10 and 11
// are staged, and row 12 fails on its null dst. The message must say 12, the row's place in the
// file, although it is at position 2 of its batch.
TEST_F(ParquetLoaderTest, EdgesNeedBothEndpointsAndNameTheRowOfTheFile) {
  std::string path = write({{"src", ids(20)}, {"dst", ids(20, 12)}, {"node_id", int64s(20)}});
  auto failed = parquet_loader::load_edges(*session_, "R", path, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "invariant violation: row 12: edge 'src'/'dst' endpoints must be non-null");
  EXPECT_EQ(session_->memtable().size(), 10u);  // the first batch was committed
  EXPECT_EQ(session_->pending().size(), 0u);    // rows 0 and 1 of the failing batch were taken back
  // Looks at the committed entries themselves: they must be edges of type "R" whose records decode
  // with the extra column kept as a property.
  session_->memtable().map().for_each([](const MemKey& key, const MemEntry& entry) {
    EXPECT_TRUE(key.is_edge());
    EXPECT_EQ(key.edge_type, "R");
    auto record = core::decode_edge_json(entry.value.record()).value();
    EXPECT_EQ(record.properties.count("node_id"), 1u);  // an ordinary property in an edge file
    EXPECT_EQ(record.schema_version, 1u);
  });
}

// A row is named by its place in the file (from 0), whatever row group and
// record batch hold it, for every error that names a row.
TEST_F(ParquetLoaderTest, ErrorsNameTheRowOfTheFileAcrossRowGroupsAndBatches) {
  const std::string p = "invariant violation: ";
  // The good cells hold a valid two-byte character, so non-ASCII text as such is accepted. In the
  // bad cell 0xED follows the two bytes of "ok", hence offset 2 in the message; the offset marks
  // the start of the bad sequence, not the 0xA0 after it.
  auto text_with_bad_cell_at = [](int64_t n, int64_t bad) {
    std::vector<std::optional<std::string>> cells(static_cast<size_t>(n), std::string("\xC3\xA9"));
    cells[static_cast<size_t>(bad)] = std::string("ok\xED\xA0\x80");  // an encoded surrogate
    return column<arrow::StringBuilder, std::string>(arrow::utf8(), cells);
  };
  // Row groups of 777 rows do not line up with the batch sizes. Row 15000, for example, is row 237
  // of the group that starts at 14763, but row 6808 of the batch that starts at 8192. Reporting
  // either local position would fail here.
  for (int64_t row_group : {int64_t{1} << 20, int64_t{5000}, int64_t{777}}) {
    // These values give batches of 8192, 1000 and 4096 rows. The nonzero ones also commit batches
    // before the failure, so the row count must carry on across commits. The session is shared by
    // all rounds, which is harmless because only messages are compared.
    for (uint64_t commit_every : {0u, 1000u, 4096u}) {
      SCOPED_TRACE("row group " + std::to_string(row_group) + ", commit_every " + std::to_string(commit_every));
      std::string nodes = write({{"node_id", ids(20000, 15000)}}, row_group);
      auto failed = parquet_loader::load_nodes(*session_, "L", nodes, commit_every);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(), p + "row 15000: 'node_id' is null; null ids are not allowed");
      std::string edges = write({{"src", ids(9000, 8500)}, {"dst", ids(9000)}}, row_group);
      failed = parquet_loader::load_edges(*session_, "R", edges, commit_every);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(), p + "row 8500: edge 'src'/'dst' endpoints must be non-null");
      std::string texts = write({{"node_id", ids(9000)}, {"d", text_with_bad_cell_at(9000, 8999)}}, row_group);
      failed = parquet_loader::load_nodes(*session_, "L", texts, commit_every);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(),
                p + "row 8999: column 'd': text is not valid UTF-8 (byte 0xED at offset 2)");
    }
  }
}

// Text cells that are not UTF-8 are refused on either staging path (written
// straight as record text, or through the encoder when another column
// needs it), and for edges as well; nothing of the load stays staged.
TEST_F(ParquetLoaderTest, RefusesTextCellsThatAreNotUtf8) {
  // One float for each of the three rows; adding this list column to a file is what moves the load
  // to the encoder path.
  arrow::FixedSizeListBuilder vectors(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), 1);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(vectors.Append().ok());
    ASSERT_TRUE(static_cast<arrow::FloatBuilder*>(vectors.value_builder())->Append(0.5f).ok());
  }
  auto emb = vectors.Finish().ValueOrDie();
  // 0xA0 can only continue a character, and after "b" there is none to continue, so the error is
  // at offset 1. The valid cell and the null before it show that the check passes over good and
  // missing text until row 2.
  auto large = column<arrow::LargeStringBuilder, std::string>(
      arrow::large_utf8(), {std::string("a"), std::nullopt, std::string("b\xA0")});
  const std::string message = "invariant violation: row 2: column 'd': text is not valid UTF-8 (byte 0xA0 at offset 1)";
  EXPECT_EQ(load_error(write({{"node_id", ids(3)}, {"d", large}})), message);
  EXPECT_EQ(load_error(write({{"node_id", ids(3)}, {"d", large}, {"emb", emb}})), message);
  EXPECT_EQ(load_error(write({{"src", ids(3)}, {"dst", ids(3)}, {"d", large}}), /*edges=*/true), message);
  // Checked once after the three failures, so a row left behind by any of them would show.
  EXPECT_EQ(session_->pending().size(), 0u);
}

// The rollback must stop at the point where the load began. The 12 edges before the bad row are
// taken back, while the node staged earlier stays.
TEST_F(ParquetLoaderTest, AFailedLoadKeepsWhatWasStagedBeforeIt) {
  ASSERT_TRUE(session_->stage_node_upsert("Before", core::NodeId::new_v7(), {}).ok());
  std::string path = write({{"src", ids(20)}, {"dst", ids(20, 12)}});
  // Both values keep the 20 rows in one batch and fail before any commit could happen. A commit
  // would have moved the earlier node out of pending, which the memtable check at the end rules
  // out.
  for (uint64_t commit_every : {0u, 100u}) {
    auto failed = parquet_loader::load_edges(*session_, "R", path, commit_every);
    ASSERT_FALSE(failed.ok());
    ASSERT_EQ(session_->pending().size(), 1u) << commit_every;
    // A count of one could also be a leftover edge, so the kind of the surviving entry is checked
    // as well.
    EXPECT_TRUE(session_->pending().staged()[0].key.is_node());
  }
  EXPECT_TRUE(session_->memtable().empty());
}

// A session with a pool checks a batch's rows and writes their records in
// runs at once: the rows still stage in file order with consecutive LSNs,
// each record holding its row's cells, and a load with several bad rows
// fails at the first of them in file order, wherever the runs cut.
TEST_F(ParquetLoaderTest, RowsWrittenOnThePoolStageInFileOrderAndFailAtTheFirstBadRow) {
  const int64_t n = 20000;
  auto pooled = WriterSession::open(NamespaceStore{InMemoryStore::create(), {"", "acme"}}, IoPool::create(4));
  ASSERT_TRUE(pooled.ok());
  WriterSession& session = *pooled.value();
  // Every seventh cell is null, so records differ in shape from row to row and one written from
  // the wrong row is noticed. The bad cell is set last and replaces whatever was there: 8190 is a
  // multiple of 7 and would otherwise be null.
  auto texts = [&](int64_t bad) {
    std::vector<std::optional<std::string>> cells;
    for (int64_t i = 0; i < n; ++i) cells.push_back(i % 7 == 0 ? std::nullopt : std::optional("t" + std::to_string(i)));
    if (bad >= 0) cells[static_cast<size_t>(bad)] = std::string("ok\xED\xA0\x80");
    return column<arrow::StringBuilder, std::string>(arrow::utf8(), cells);
  };

  // At commit_every 0 the 20000 rows pass through batches of 8192, 8192 and 3616 and stay pending
  // together, so order and LSNs can be checked across batch borders as well as within a batch.
  std::string good = write({{"node_id", ids(n)}, {"n", int64s(n)}, {"s", texts(-1)}});
  auto loaded = parquet_loader::load_nodes(session, "L", good, 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_EQ(loaded.value(), static_cast<uint64_t>(n));
  const auto& staged = session.pending().staged();
  ASSERT_EQ(staged.size(), static_cast<size_t>(n));
  auto id_bytes = ids(n);
  for (int64_t i = 0; i < n; ++i) {
    const StagedMutation& m = staged[static_cast<size_t>(i)];
    ASSERT_TRUE(m.key.is_node());
    // The ids are rebuilt by the same helper, so entry i must carry the 16 bytes of row i.
    const auto* want = static_cast<const arrow::FixedSizeBinaryArray&>(*id_bytes).GetValue(i);
    ASSERT_TRUE(std::equal(want, want + 16, m.key.id.bytes().begin())) << i;
    // LSNs must rise by exactly one per row in file order, whichever run wrote the record.
    EXPECT_EQ(m.lsn, staged[0].lsn + static_cast<uint64_t>(i));
    auto record = core::decode_node_json(m.value.record());
    ASSERT_TRUE(record.ok()) << i;
    core::PropertyMap expected{{"n", core::PropertyValue(int64_t{i})}};
    if (i % 7 != 0) expected.insert_or_assign("s", core::PropertyValue("t" + std::to_string(i)));
    EXPECT_EQ(record.value().properties, expected) << i;
  }
  // Clears the loaded rows so that the failing cases start from an empty pending list. The staged
  // reference above must not be used after this.
  session.rollback_to(0);

  // Where a null id and a bad text are both set, the message is that of the earlier row. A
  // bad_text of -1 means the column has no bad cell.
  struct Case {
    int64_t null_id;
    int64_t bad_text;
    std::string message;
  };
  const std::string p = "invariant violation: ";
  // The first two cases put both faults in the second batch, with a different kind first each
  // time. The third uses neighbouring rows at the very end of the first batch, and the fourth the
  // last row of the file.
  for (const Case& c : {Case{15000, 12000, p + "row 12000: column 's': text is not valid UTF-8 (byte 0xED at offset 2)"},
                        Case{9000, 9500, p + "row 9000: 'node_id' is null; null ids are not allowed"},
                        Case{8191, 8190, p + "row 8190: column 's': text is not valid UTF-8 (byte 0xED at offset 2)"},
                        Case{19999, -1, p + "row 19999: 'node_id' is null; null ids are not allowed"}}) {
    // Both values give batches of 8192 rows; 0 never commits, while 8192 commits after each full
    // batch. The outcome must be the same, since a failure takes back only the uncommitted rows.
    for (uint64_t commit_every : {0u, 8192u}) {
      SCOPED_TRACE(c.message + ", commit_every " + std::to_string(commit_every));
      // Taken afresh for each round, because LSNs used by rows that were rolled back are not
      // handed out again.
      const uint64_t lsn_before = session.next_lsn();
      std::string path = write({{"node_id", ids(n, c.null_id)}, {"n", int64s(n)}, {"s", texts(c.bad_text)}});
      auto failed = parquet_loader::load_nodes(session, "L", path, commit_every);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message(), c.message);
      EXPECT_EQ(session.pending().size(), 0u);
      // Every row before the bad one took its LSN, as one pass gives.
      const int64_t bad = c.bad_text >= 0 ? std::min(c.null_id, c.bad_text) : c.null_id;
      EXPECT_EQ(session.next_lsn(), lsn_before + static_cast<uint64_t>(bad));
    }
  }
}

}  // namespace
}  // namespace velkor::storage
