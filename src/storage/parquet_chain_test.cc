// Proves the Arrow/Parquet chain: the libraries of the pyarrow wheel link,
// load at run time and round-trip a table through a Parquet file. With
// VELKOR_CHAIN_OUT set, the file is left at that path so the Python tests can
// read it with pyarrow.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "storage/scratch_dir_test_support.h"

namespace {

std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  EXPECT_TRUE(ids.AppendValues({1, 2, 3}).ok());
  EXPECT_TRUE(names.AppendValues({"ada", "grace", "edsger"}).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

TEST(ParquetChain, WritesAndReadsBackATable) {
  const char* out = std::getenv("VELKOR_CHAIN_OUT");
  velkor::storage::testing::ScratchDir scratch("velkor-chain");
  ASSERT_FALSE(scratch.path().empty());
  std::filesystem::path path = out ? std::filesystem::path(out) : scratch.path() / "chain.parquet";
  auto table = sample_table();
  {
    auto sink = arrow::io::FileOutputStream::Open(path.string());
    ASSERT_TRUE(sink.ok()) << sink.status().ToString();
    auto st = parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, 2);
    ASSERT_TRUE(st.ok()) << st.ToString();
    ASSERT_TRUE((*sink)->Close().ok());
  }
  auto source = arrow::io::ReadableFile::Open(path.string());
  ASSERT_TRUE(source.ok());
  auto reader = parquet::arrow::OpenFile(*source, arrow::default_memory_pool());
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  EXPECT_EQ((*reader)->parquet_reader()->metadata()->num_row_groups(), 2);
  std::shared_ptr<arrow::Table> back;
  ASSERT_TRUE((*reader)->ReadTable(&back).ok());
  EXPECT_TRUE(back->Equals(*table));
}

}  // namespace
