#include "storage/sst/node_page_lookup.h"

#include <map>
#include <random>
#include <set>
#include <thread>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using core::DataType;
using core::PropertyValue;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

const std::vector<std::string> kDictionary = {"Person", "A", "B", "C"};

core::LabelDef person() {
  return {"Person",
          {prop("age", DataType::of(K::kInt64)), prop("name", DataType::of(K::kUtf8)),
           prop("score", DataType::of(K::kFloat64)), prop("ok", DataType::of(K::kBool)),
           prop("small", DataType::of(K::kInt32)), prop("v", DataType::float_vector(2)),
           prop("q", DataType::int8_vector(2))}};
}

// Ids 2, 4, 6, ... so that odd ids fall between rows: every kind of cell,
// missing values, tombstones, extra labels and overflow properties.
SharedBytes person_table(uint64_t rows) {
  NodeRows r;
  for (uint64_t i = 1; i <= rows; ++i) {
    IdBytes id = node_id(2 * i);
    if (i % 97 == 0) {
      r.tombstone(id, i);
      continue;
    }
    core::PropertyMap p{{"age", int64_t(i % 1000)}, {"score", double(i) / 8}, {"small", int64_t(i % 50)}};
    if (i % 3 != 0) p.emplace("name", "name-" + std::to_string(i % 5000));
    if (i % 5 == 0) p.emplace("ok", i % 10 == 0);
    if (i % 7 == 0) p.emplace("v", std::vector<float>{float(i), 0.5f});
    if (i % 11 == 0) p.emplace("q", core::VecI8{{1, -2}, 0.25f});
    if (i % 13 == 0) p.emplace("extra", "x" + std::to_string(i));
    std::vector<uint32_t> labels{0};
    for (uint32_t l = 1; l <= i % 4; ++l) labels.push_back(l);
    r.live(id, i, std::move(p), std::move(labels), 1 + i % 3);
  }
  auto t = write_node_sst(person(), r.rows());
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t->bytes;
}

std::shared_ptr<parquet::FileMetaData> metadata_of(const SharedBytes& bytes) {
  auto metadata = node_table_metadata("t", bytes);
  EXPECT_TRUE(metadata.ok()) << metadata.error().message();
  return metadata.ok() ? *metadata : nullptr;
}

struct CountingFetch {
  SharedBytes bytes;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  NodePageFetch fetch() const {
    return [bytes = bytes, calls = calls](uint64_t start, uint64_t end) -> std::shared_ptr<arrow::Buffer> {
      ++*calls;
      if (start >= end || end > bytes->size()) return nullptr;
      return arrow::SliceBuffer(std::make_shared<SharedBytesBuffer>(bytes), static_cast<int64_t>(start),
                                static_cast<int64_t>(end - start));
    };
  }
};

class NodePageLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bytes_ = new SharedBytes(person_table(kRows));
    auto reader = open_node_sst(person(), *bytes_).value();
    whole_ = new RecordBatches(decode_node_sst(reader, {}, std::nullopt).value());
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete whole_;
  }
  // The whole-table read is the oracle.
  static NodeRowState expected(const IdBytes& id) {
    return decode_node_row(*whole_, id, person().properties, kDictionary, "Person").value();
  }

  static constexpr uint64_t kRows = 150000;
  static SharedBytes* bytes_;
  static RecordBatches* whole_;
};
SharedBytes* NodePageLookupTest::bytes_ = nullptr;
RecordBatches* NodePageLookupTest::whole_ = nullptr;

TEST_F(NodePageLookupTest, TheTableHasTwoRowGroupsOfManyPages) {
  auto metadata = metadata_of(*bytes_);
  ASSERT_EQ(metadata->num_row_groups(), 2);
  auto file = parquet::ParquetFileReader::Open(bytes_reader(*bytes_));
  auto offsets = file->GetPageIndexReader()->RowGroup(0)->GetOffsetIndex(0);
  EXPECT_EQ(offsets->page_locations().size(), 16u);  // 131,072 rows in pages of 8,192
}

TEST_F(NodePageLookupTest, EveryRowReadsAsTheWholeRowGroupReadsIt) {
  CountingFetch source{*bytes_};
  auto index = load_node_page_index(metadata_of(*bytes_), source.fetch());
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(node_page_index_usable(*index));
  std::vector<uint64_t> ids;
  for (uint64_t n = 0; n <= 2 * kRows + 2; n += 37) ids.push_back(n);
  // Page and row-group edges, the last row, a tombstone, and ids between rows.
  for (uint64_t i : {1ul, 8192ul, 8193ul, 131072ul, 131073ul, 131074ul, 149999ul, 150000ul, 97ul, 194ul}) {
    ids.push_back(2 * i);
    ids.push_back(2 * i + 1);
  }
  ids.push_back(2 * kRows + 100);  // past the table
  for (uint64_t n : ids) {
    SCOPED_TRACE(n);
    IdBytes id = node_id(n);
    auto got = find_node_by_pages(*index, NodePageSource{source.fetch()}, person().properties, id, kDictionary, "Person");
    ASSERT_TRUE(got.has_value()) << "the page path gave up";
    ASSERT_TRUE(got->ok()) << got->error().message();
    EXPECT_EQ(**got, expected(id));
  }
}

// Decoded pages offered to a cache answer later lookups without a fetch,
// and give the same rows.
TEST_F(NodePageLookupTest, KeptPagesAnswerWithoutFetching) {
  CountingFetch source{*bytes_};
  auto index = load_node_page_index(metadata_of(*bytes_), source.fetch());
  ASSERT_NE(index, nullptr);
  auto kept = std::make_shared<std::map<uint64_t, std::shared_ptr<const DecodedNodePage>>>();
  NodePageSource cached{source.fetch(), [kept](uint64_t at) {
                          auto found = kept->find(at);
                          return found == kept->end() ? nullptr : found->second;
                        },
                        [kept](uint64_t at, std::shared_ptr<const DecodedNodePage> page) {
                          EXPECT_GT(decoded_node_page_weight(*page), 0u);
                          (*kept)[at] = std::move(page);
                        }};
  for (int round = 0; round < 2; ++round) {
    *source.calls = 0;
    for (uint64_t n = 2 * 8192 + 2; n < 2 * 8192 + 400; n += 3) {
      auto got = find_node_by_pages(*index, cached, person().properties, node_id(n), kDictionary, "Person");
      ASSERT_TRUE(got && got->ok()) << n;
      EXPECT_EQ(**got, expected(node_id(n))) << n;
    }
    if (round == 1) EXPECT_EQ(*source.calls, 0) << "every page was kept";
  }
}

TEST_F(NodePageLookupTest, ALookupFetchesOnePagePerColumnAndDictionaries) {
  CountingFetch source{*bytes_};
  auto metadata = metadata_of(*bytes_);
  auto index = load_node_page_index(metadata, source.fetch());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(*source.calls, 1) << "the page index in one request";
  *source.calls = 0;
  auto got = find_node_by_pages(*index, NodePageSource{source.fetch()}, person().properties, node_id(2 * 70000), kDictionary,
                                "Person");
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE(std::holds_alternative<NodeRowLive>(**got));
  // Each column: its one page, and its dictionary page when it has one.
  EXPECT_LE(*source.calls, 2 * metadata->num_columns());
  EXPECT_GE(*source.calls, metadata->num_columns());
}

TEST_F(NodePageLookupTest, TablesWithoutAUsablePageIndexAreLeftToTheRowGroupRead) {
  // The same rows written by Parquet's defaults: no page index.
  std::shared_ptr<arrow::Table> table;
  ASSERT_TRUE(arrow::Table::FromRecordBatches(*whole_).Value(&table).ok());
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1 << 20).ok());
  auto buffer = sink->Finish().ValueOrDie();
  SharedBytes plain = make_shared_bytes(buffer->ToString());
  CountingFetch source{plain};
  // Its pages are not cut where the lookup reads them: either no index, or
  // an index whose groups give no answer.
  auto defaults = load_node_page_index(metadata_of(plain), source.fetch());
  if (defaults) {
    EXPECT_FALSE(find_node_by_pages(*defaults, NodePageSource{source.fetch()}, person().properties, node_id(20),
                                    kDictionary, "Person"));
  }

  // A fetch that fails: no index, and no answer from pages.
  NodePageFetch failing = [](uint64_t, uint64_t) -> std::shared_ptr<arrow::Buffer> { return nullptr; };
  EXPECT_EQ(load_node_page_index(metadata_of(*bytes_), failing), nullptr);
  CountingFetch good{*bytes_};
  auto index = load_node_page_index(metadata_of(*bytes_), good.fetch());
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(find_node_by_pages(*index, NodePageSource{failing}, person().properties, node_id(20), kDictionary, "Person"));
}

// Damage to the pages or the index never gives a wrong answer: the page
// path gives up (the row-group read then reports the damage) or, where the
// damage misses what the row needs, answers as the undamaged table does.
TEST_F(NodePageLookupTest, DamageGivesUpOrAnswersRight) {
  auto metadata = metadata_of(*bytes_);
  auto span = node_page_index_span(*metadata);
  ASSERT_TRUE(span);
  const IdBytes id = node_id(2 * 70000);
  NodeRowState want = expected(id);
  uint64_t size = (*bytes_)->size();
  // Positions spread over the pages (before the index) and the index itself.
  std::vector<uint64_t> positions;
  for (uint64_t at = 4; at < span->first; at += span->first / 211) positions.push_back(at);
  for (uint64_t at = span->first; at < span->second; at += std::max<uint64_t>(1, (span->second - span->first) / 97)) {
    positions.push_back(at);
  }
  int answered = 0;
  for (uint64_t at : positions) {
    ASSERT_LT(at, size);
    std::string damaged = **bytes_;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    CountingFetch source{make_shared_bytes(std::move(damaged))};
    auto index = load_node_page_index(metadata, source.fetch());
    if (!index) continue;
    auto got = find_node_by_pages(*index, NodePageSource{source.fetch()}, person().properties, id, kDictionary, "Person");
    if (!got || !got->ok()) continue;
    EXPECT_EQ(**got, want) << "damage at byte " << at;
    ++answered;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

// A row group's pages are read from the index when a lookup first needs
// them: a damaged index of the second group leaves the first group's rows
// answered from pages, while lookups in the second give up (the row-group
// read then reports the damage).
TEST_F(NodePageLookupTest, AGroupWhoseIndexIsDamagedGivesUpAlone) {
  auto metadata = metadata_of(*bytes_);
  auto at = metadata->RowGroup(1)->ColumnChunk(2)->GetOffsetIndexLocation();
  ASSERT_TRUE(at);
  std::string damaged = **bytes_;
  std::fill_n(damaged.begin() + at->offset, at->length, '\xff');
  CountingFetch source{make_shared_bytes(std::move(damaged))};
  auto index = load_node_page_index(metadata, source.fetch());
  ASSERT_NE(index, nullptr);
  for (uint64_t i : {1ul, 5000ul, 131072ul, 131073ul, 150000ul}) {
    SCOPED_TRACE(i);
    IdBytes id = node_id(2 * i);
    auto got = find_node_by_pages(*index, NodePageSource{source.fetch()}, person().properties, id, kDictionary, "Person");
    if (i <= 131072) {
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->ok()) << got->error().message();
      EXPECT_EQ(**got, expected(id));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Lookups on several threads over one fresh index parse each group once
// and all answer as the whole-table read does.
TEST_F(NodePageLookupTest, ConcurrentFirstLookupsShareTheGroupParse) {
  CountingFetch source{*bytes_};
  auto index = load_node_page_index(metadata_of(*bytes_), source.fetch());
  ASSERT_NE(index, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t n = 2 * (131073 + t); n <= 2 * kRows + 2; n += 2 * 997) {
        IdBytes id = node_id(n);
        auto got =
            find_node_by_pages(*index, NodePageSource{source.fetch()}, person().properties, id, kDictionary, "Person");
        if (!got || !got->ok() || !(**got == expected(id))) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// A row's number found by the node_id pages alone is its place among the
// table's sorted ids, however the ids lie in the key space: spread evenly
// (random), bunched into a few dense runs with wide gaps, all sharing a
// long prefix, or both; an id between or beyond the rows finds none.
TEST(NodePageRowTest, RowNumbersAreTheIdsPlacesWhateverTheirSpread) {
  auto random_id = [](std::mt19937_64& rng) {
    IdBytes id{};
    for (int half = 0; half < 2; ++half) {
      const uint64_t word = rng();
      for (int i = 0; i < 8; ++i) id[8 * half + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    return id;
  };
  auto bunched_id = [](std::mt19937_64& rng) {
    IdBytes id{};
    const uint64_t run = rng() % 3;  // three runs far apart, each dense
    const uint64_t at = (run << 62) | (rng() % 5000);
    for (int i = 0; i < 8; ++i) id[7 - i] = static_cast<uint8_t>(at >> (8 * i));
    id[15] = static_cast<uint8_t>(rng());
    return id;
  };
  auto shared_prefix_id = [](std::mt19937_64& rng) {
    IdBytes id{};
    id[0] = 0x01;
    const uint64_t low = rng();
    for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
    return id;
  };
  for (int shape = 0; shape < 4; ++shape) {
    SCOPED_TRACE(shape);
    std::mt19937_64 rng(17 + shape);
    std::set<IdBytes> ids;
    while (ids.size() < 20000) {
      const int kind = shape < 3 ? shape : static_cast<int>(rng() % 3);
      ids.insert(kind == 0 ? random_id(rng) : kind == 1 ? bunched_id(rng) : shared_prefix_id(rng));
    }
    NodeRows rows;
    int64_t n = 0;
    for (const IdBytes& id : ids) {
      // A value in every column, as the lookup tables above have.
      rows.live(id, 1, {{"age", n}, {"name", "n"}, {"score", 0.5}, {"ok", true}, {"small", n % 50}, {"extra", n}},
                {0});
      ++n;
    }
    auto table = write_node_sst(person(), rows.rows());
    ASSERT_TRUE(table.ok()) << table.error().message();
    CountingFetch source{table->bytes};
    auto index = load_node_page_index(metadata_of(table->bytes), source.fetch());
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(node_page_index_usable(*index));
    const std::vector<IdBytes> sorted(ids.begin(), ids.end());
    for (size_t row = 0; row < sorted.size(); row += 7) {
      EXPECT_EQ(find_node_row_by_pages(*index, NodePageSource{source.fetch()}, sorted[row]),
                std::optional<int64_t>(static_cast<int64_t>(row)));
    }
    for (int probe = 0; probe < 2000; ++probe) {
      const IdBytes id = probe % 2 == 0 ? random_id(rng) : bunched_id(rng);
      const int64_t expected = ids.contains(id) ? std::distance(ids.begin(), ids.find(id)) : -1;
      EXPECT_EQ(find_node_row_by_pages(*index, NodePageSource{source.fetch()}, id), std::optional<int64_t>(expected));
    }
    for (const IdBytes& edge : {sorted.front(), sorted.back()}) {
      EXPECT_EQ(find_node_row_by_pages(*index, NodePageSource{source.fetch()}, edge).value_or(-2) >= 0, true);
    }
  }
}

}  // namespace
}  // namespace velkor::storage
