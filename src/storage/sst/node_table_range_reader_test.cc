/*
 * Tests ranged reads of a node table through a store wrapper that counts gets. The fixture writes
 * a table of generated rows, and each reader then fetches the footer metadata first and hands it
 * to the ranged find or decode calls. Counts are reset between steps, so each expectation covers
 * only the requests of the step before it. The remaining tests compare a ranged scan with an
 * in-memory one and check the error for objects whose bytes and claimed size disagree.
 */
#include "storage/sst/node_table_range_reader.h"

#include <arrow/record_batch.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using core::DataType;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;
using testing::prop;

// Counts the gets that reach an in-memory store.
class CountingStore : public ObjectStore {
 public:
  std::string describe() const override { return inner_->describe(); }
  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data, const PutOptions& options) override {
    return inner_->put(path, data, options);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override {
    ++gets;
    return inner_->get(path, options);
  }
  StoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override {
    return inner_->list(prefix);
  }
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override { return inner_->copy(from, to); }
  using ObjectStore::get;
  using ObjectStore::put;
  // Plain and public, so a test can zero it before the step it measures.
  int gets = 0;

 private:
  std::shared_ptr<InMemoryStore> inner_ = InMemoryStore::create();
};

// Holds one written table, with ids and ages both running from 0 to rows - 1, so the expected age
// of a row follows from its id.
struct Fixture {
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  ObjectPath path = ObjectPath::from_segments({"ns", "sst", "level0", "t-nodes.parquet"});
  core::LabelDef label{"P", {prop("age", DataType::of(K::kInt64))}};
  SharedBytes bytes;

  explicit Fixture(uint64_t rows) {
    NodeRows r;
    for (uint64_t i = 0; i < rows; ++i) r.live(node_id(i), i, {{"age", int64_t(i)}});
    bytes = write_node_sst(label, r.rows()).value().bytes;
    EXPECT_TRUE(store->put(path, *bytes).ok());
    store->gets = 0;
  }
  // Metadata is null here, so a fetch through this reader has to go to the store; a test that
  // wants the memo path fills in the field itself.
  NodeTableRangeReader reader() const { return {store, path, bytes->size(), nullptr}; }
};

TEST(NodeTableRangeReader, FooterFirstThenOneGetPerChunk) {
  Fixture f(300000);  // three row groups, a file well above the prefetch size
  ASSERT_GT(f.bytes->size(), kNodeTableFooterPrefetch);
  auto metadata = fetch_node_sst_metadata(f.reader()).value();
  EXPECT_EQ(f.store->gets, 1);
  EXPECT_EQ(metadata->num_row_groups(), 3);
  NodeTableRangeReader memo = f.reader();
  memo.metadata = metadata;
  // Compares shared pointers, so the memoised object itself must come back, not an equal copy.
  EXPECT_EQ(fetch_node_sst_metadata(memo).value(), metadata);
  EXPECT_EQ(f.store->gets, 1);  // memoised metadata costs nothing

  f.store->gets = 0;
  std::vector<std::string> dictionary;
  // The file is made from f.reader(), whose metadata is null, so it lacks the row group spans
  // needed to fetch a whole group at once. That is why the bound below allows several gets.
  auto row = find_node_in_sst_ranged(node_table_range_file(f.reader()), metadata, f.label.properties,
                                     node_id(200000), dictionary, "P")
                 .value();
  EXPECT_EQ(std::get<NodeRowLive>(row).properties.at("age"), core::PropertyValue(int64_t{200000}));
  // Only the one row group that can hold the id is read, one get per column chunk.
  EXPECT_LE(f.store->gets, 7);
  f.store->gets = 0;
  // Ids stop at 299999, so 999999 is in no row. Expecting zero gets means the absence must be
  // settled from the metadata already in hand.
  auto absent = find_node_in_sst_ranged(node_table_range_file(f.reader()), metadata, f.label.properties,
                                        node_id(999999), dictionary, "P")
                    .value();
  EXPECT_TRUE(std::holds_alternative<NodeRowAbsent>(absent));
  EXPECT_EQ(f.store->gets, 0);
}

TEST(NodeTableRangeReader, ScansThroughRangesMatchInMemoryScans) {
  Fixture f(1000);
  auto metadata = fetch_node_sst_metadata(f.reader()).value();
  std::vector<PropertyPredicate> predicates = {
      PropertyPredicate::compare(PropertyPredicate::Op::kLt, "age", PredicateScalar::int64(10))};
  auto ranged = decode_node_sst_ranged(node_table_range_file(f.reader()), metadata, f.label.properties,
                                       predicates, std::nullopt)
                    .value();
  auto reader = open_node_sst(f.label, f.bytes).value();
  auto local = decode_node_sst(reader, predicates, std::nullopt).value();
  // Must stop the test on a mismatch, because the loop indexes both vectors by the size of the
  // first. Batches are compared pairwise, so their boundaries must agree as well as their rows.
  ASSERT_EQ(ranged.size(), local.size());
  for (size_t i = 0; i < ranged.size(); ++i) EXPECT_TRUE(ranged[i]->Equals(*local[i]));
}

TEST(NodeTableRangeReader, MalformedObjectsFailWithTheLoaderTexts) {
  auto store = InMemoryStore::create();
  ObjectPath path = ObjectPath::from_segments({"x.parquet"});
  // Stores the bytes under one shared path and claims `size` for them, so the claimed size can
  // differ from the real one.
  auto error_of = [&](std::string bytes, uint64_t size) {
    EXPECT_TRUE(store->put(path, bytes).ok());
    auto r = fetch_node_sst_metadata({store, path, size, nullptr});
    return r.ok() ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(error_of("PAR1", 7), "invariant violation: file size of 7 is less than footer");
  // The explicit length 8 keeps the zero bytes in the string. The footer gives the metadata length
  // in little-endian order, here 255, and 255 + 8 footer bytes = 263, more than the file's 8.
  EXPECT_EQ(error_of(std::string("\xff\x00\x00\x00PAR1", 8), 8),
            "invariant violation: file size of 8 is less than footer + metadata 263");
  // These bytes also lack the magic, so this pins the short read as the error reported first.
  EXPECT_EQ(error_of("abcdefgh", 20), "invariant violation: metadata requires 20 bytes, but could only read 8");
  EXPECT_EQ(error_of("abcdefgh", 8), "invariant violation: parquet footer magic mismatch");
  // A metadata length of 2 plus the 8 footer bytes fits the claimed size of 10, but only 8 bytes
  // exist. Searching with rfind from position 0 tests the prefix only.
  EXPECT_EQ(error_of(std::string("\x02\x00\x00\x00PAR1", 8), 10).rfind("invariant violation: metadata requires", 0), 0u);
  auto missing = fetch_node_sst_metadata({store, ObjectPath::from_segments({"nope"}), 100, nullptr});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_store(StoreError::Kind::kNotFound));
}

}  // namespace
}  // namespace velkor::storage
