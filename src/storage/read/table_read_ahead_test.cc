// A database's open reads ahead what the first lookups of its newest large
// node tables read first; lookups then answer as before, and a fault is
// still reported by the lookup that meets it.
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include "storage/read/read_test_support.h"
#include "storage/read/table_read_ahead.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

// Each id serves as its own lsn and as its "n" value: people(11, 10) gives ids 11 to 20 at lsns 11
// to 20. A batch that starts higher is therefore the newer one, which the test of the newest
// tables relies on.
std::vector<NodeVersion> people(uint64_t first, uint64_t count) {
  std::vector<NodeVersion> rows;
  for (uint64_t i = first; i < first + count; ++i) {
    rows.push_back(NodeVersion{nid(i), i, {"Person"}, props({{"n", int64_t(i)}})});
  }
  return rows;
}

// Enough rows for a table large enough to keep its Bloom side-car
// (kNodeBloomMinTableBytes).
constexpr uint64_t kBloomedRows = 80000;

// Runs the read-ahead of every node table of `fx` to its end.
void read_ahead(testing::ReadFixture& fx, const SessionCaches& caches) {
  auto pool = IoPool::create(1);
  LoadedManifest loaded = build_loaded_manifest({}, std::nullopt, std::nullopt, fx.manifest());
  // A min_bytes of 0 lets tables of a few rows qualify. The returned future is dropped because it
  // has no state when nothing was queued, and waiting on it would then be undefined.
  read_ahead_tables(loaded, fx.ns(), caches.sst_cache, *pool, /*min_bytes=*/0);
  pool->submit([] {}).get();  // one thread: the read-ahead ran before this
}

// Puts every outcome, errors included, into one string, so that lookups through different caches
// compare by a single equality. The threshold of 1 makes even a small table be read by ranges.
std::string lookup_text(testing::ReadFixture& fx, const SessionCaches& caches, uint64_t id) {
  auto snap = fx.snapshot(caches);
  snap->TEST_set_ranged_read_threshold(1);
  auto node = snap->lookup_node("Person", nid(id));
  if (!node.ok()) return "error: " + node.error().message();
  if (!node->has_value()) return "absent";
  return "lsn " + std::to_string((*node)->lsn) + ", " + std::to_string((*node)->properties.size()) + " properties";
}

TEST(TableReadAhead, LookupsAfterItReadOnlyTheRowsPages) {
  testing::ReadFixture fx;
  fx.store()->set_small_reads_cheap(true);
  SstDescriptor table = fx.add_node_table("Person", people(1, kBloomedRows));
  SessionCaches caches = testing::all_caches();
  read_ahead(fx, caches);
  EXPECT_EQ(caches.sst_cache->node_reader_memo.size(), 1u);
  EXPECT_EQ(caches.sst_cache->node_page_index_memo.size(), 1u);
  EXPECT_EQ(caches.sst_cache->bloom_memo.size(), 1u);

  // The row groups' dictionary pages were decoded ahead too.
  auto metadata = caches.sst_cache->node_reader_memo.get(fx.snapshot(caches)->sst_object_path(table.path).value());
  ASSERT_TRUE(metadata);
  // Where the dictionary pages start in the file: a later read that starts at one of these offsets
  // fetched that page again.
  std::set<uint64_t> dictionaries;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    for (int c = 0; c < metadata->num_columns(); ++c) {
      auto chunk = metadata->RowGroup(g)->ColumnChunk(c);
      if (chunk->has_dictionary_page()) dictionaries.insert(static_cast<uint64_t>(chunk->dictionary_page_offset()));
    }
  }
  // With no dictionary page in the table, the check against this set further down would pass
  // without testing anything.
  EXPECT_FALSE(dictionaries.empty());
  EXPECT_GT(caches.sst_cache->node_pages().usage_bytes(), 0u);

  // Ids 7 and 59999 are among the 80000 rows; 90000 is beyond them and covers the absent answer.
  for (uint64_t id : {uint64_t{7}, uint64_t{59999}, uint64_t{90000}}) {
    fx.store()->clear();
    std::string answer = lookup_text(fx, caches, id);
    // Taken before the comparison lookup below, whose fresh caches make it read the same store
    // again and would add its requests to these.
    auto gets = fx.store()->gets();
    EXPECT_EQ(answer, lookup_text(fx, testing::all_caches(), id)) << id;
    for (const auto& get : gets) {
      EXPECT_TRUE(get.path.ends_with(".parquet")) << get.path << ": the side-car was read ahead";
      ASSERT_TRUE(get.range && get.range->end) << get.path;
      // The last 8 bytes of a Parquet file are the footer's length and the magic, so a lookup that
      // still had to find the footer would read up to them.
      EXPECT_LT(*get.range->end, table.size_bytes - 8) << "the footer was read ahead";
      EXPECT_FALSE(dictionaries.contains(get.range->start)) << "a dictionary page was read ahead";
    }
  }
}

// The store is not marked as having cheap small reads, and the helper's min_bytes of 0 rules out
// table size as the reason that nothing is read.
TEST(TableReadAhead, ARemoteStoreIsNotReadAhead) {
  testing::ReadFixture fx;
  fx.add_node_table("Person", people(1, 100));
  SessionCaches caches = testing::all_caches();
  fx.store()->clear();
  read_ahead(fx, caches);
  EXPECT_EQ(fx.store()->get_count(), 0u);
  EXPECT_EQ(caches.sst_cache->node_reader_memo.size(), 0u);
}

TEST(TableReadAhead, TheNewestTablesOnly) {
  testing::ReadFixture fx;
  fx.store()->set_small_reads_cheap(true);
  std::vector<std::string> paths;
  // Six tables of ten rows for a limit of four: table 0 holds ids 1 to 10 and table 5 ids 51 to
  // 60, so tables 2 to 5 are to be read ahead and tables 0 and 1 left.
  for (uint64_t t = 0; t < kReadAheadTables + 2; ++t) {
    paths.push_back(fx.add_node_table("Person", people(1 + 10 * t, 10)).path);
  }
  SessionCaches caches = testing::all_caches();
  read_ahead(fx, caches);
  auto snap = fx.snapshot(caches);
  for (size_t t = 0; t < paths.size(); ++t) {
    bool newest = t >= paths.size() - kReadAheadTables;
    auto memo = caches.sst_cache->node_page_index_memo.get(snap->sst_object_path(paths[t]).value());
    EXPECT_EQ(memo != nullptr, newest) << t;
  }
}

TEST(TableReadAhead, AFaultIsLeftForTheLookupToReport) {
  struct Case {
    const char* name;
    std::function<void(testing::ReadFixture&, SstDescriptor&)> damage;
  };
  std::vector<Case> cases = {
      {"row count", [](testing::ReadFixture&, SstDescriptor& d) { d.row_count += 1; }},
      {"footer length",
       [](testing::ReadFixture& fx, SstDescriptor& d) {
         ObjectPath path = object_path(fx.ns().location, {d.path});
         std::string bytes = fx.store()->get(path).value().bytes;
         // The length is little-endian and sits just before the 4 magic bytes. Flipping this bit
         // changes it by 2^30, which puts the footer's start far outside the file.
         bytes[bytes.size() - 5] ^= 0x40;  // the footer length's top byte
         ASSERT_TRUE(fx.store()->put(path, bytes).ok());
       }},
      {"missing side-car",
       [](testing::ReadFixture& fx, SstDescriptor& d) {
         ASSERT_TRUE(fx.store()->delete_object(object_path(fx.ns().location, {d.bloom->path})).ok());
       }},
  };
  for (const Case& c : cases) {
    testing::ReadFixture fx;
    fx.store()->set_small_reads_cheap(true);
    // The last case dereferences the descriptor's bloom, so the table must be large enough to have
    // a side-car.
    fx.add_node_table("Person", people(1, kBloomedRows));
    c.damage(fx, fx.manifest().ssts.back());
    SessionCaches caches = testing::all_caches();
    read_ahead(fx, caches);
    // A lookup with caches of its own sets the expected error. The lookups through the
    // read-ahead's caches must give the same text, which shows that the failed read-ahead left
    // nothing there to hide the fault; the second one shows that the first left nothing either.
    std::string fresh = lookup_text(fx, testing::all_caches(), 5);
    EXPECT_TRUE(fresh.starts_with("error: ")) << c.name << ": " << fresh;
    EXPECT_EQ(lookup_text(fx, caches, 5), fresh) << c.name;
    EXPECT_EQ(lookup_text(fx, caches, 5), fresh) << c.name << ", asked again";
  }
}

}  // namespace
}  // namespace velkor::storage
