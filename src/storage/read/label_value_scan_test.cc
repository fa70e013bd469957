// scan_label_values answers what scan_label_nodes answers (the general
// path is the oracle): over tables of several row groups, disjoint and
// overlapping tables, memtable rows and tombstones, declared and overflow
// properties, with and without the read caches; a bare count over disjoint
// tables comes from the manifest without reading a table.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>

#include "core/tagged_json.h"

#include "storage/read/label_count_stats.h"
#include "storage/read/label_value_scan.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include <arrow/io/memory.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/table_validation.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using Op = PropertyPredicate::Op;

// Bytes [start, end) of one column chunk of a table, its dictionary page
// included.
std::pair<uint64_t, uint64_t> chunk_span(const parquet::FileMetaData& metadata, int group, int leaf) {
  auto chunk = metadata.RowGroup(group)->ColumnChunk(leaf);
  const uint64_t start = static_cast<uint64_t>(chunk->has_dictionary_page() ? chunk->dictionary_page_offset()
                                                                             : chunk->data_page_offset());
  return {start, start + static_cast<uint64_t>(chunk->total_compressed_size())};
}

// A node of a generated table: `n` decides its labels and values, so that
// tables hold tombstones, rows of other labels, values in the declared
// column and in the overflow object, and rows without either.
// With `one_label` every row is a Person (as in a bulk-loaded table).
NodeVersion generated(uint64_t n, uint64_t lsn, bool one_label = false) {
  if (n % 11 == 0) return NodeVersion{nid(n), lsn, {"Person"}, std::nullopt};
  std::vector<std::string> labels{"Person"};
  if (n % 7 == 0 && !one_label) labels = {"Robot"};
  if (n % 13 == 0 && !one_label) labels.push_back("Admin");
  core::PropertyMap properties;
  if (n % 5 != 0) properties["age"] = core::PropertyValue(static_cast<int64_t>(n % 40));
  if (n % 3 != 0) properties["city"] = core::PropertyValue("city" + std::to_string(n % 6));
  if (n % 17 == 0) properties["city"] = core::PropertyValue(static_cast<int64_t>(n));  // another kind
  if (n % 4 == 0) properties["name"] = core::PropertyValue("n" + std::to_string(n));
  return NodeVersion{nid(n), lsn, labels, properties};
}

// A row as a bulk load writes it: live, a Person and nothing else.
NodeVersion bulk_loaded(uint64_t n, uint64_t lsn) {
  NodeVersion v = generated(n, lsn, /*one_label=*/true);
  if (!v.properties) v.properties.emplace();
  return v;
}

class LabelValueScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.schema().labels["Person"] =
        core::LabelDef{"Person", {{"age", core::DataType::of(core::DataType::Kind::kInt64), true}}};
    for (const char* label : {"Person", "Robot", "Admin"}) fx_.label_id(label);
  }

  // Writes a table as the flush writes one: no scope of its own, a row
  // group per `group_rows` rows, and per-label counts of its live rows.
  void add_table(std::vector<NodeVersion> rows, size_t group_rows, bool with_sidecar = false) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<std::string> records;
    std::vector<NodeSstRecord> input;
    std::map<uint32_t, uint64_t> counts;
    for (const NodeVersion& v : rows) records.push_back(v.properties ? fx_.node_json(v.labels, *v.properties) : "");
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool live = rows[i].properties.has_value();
      input.push_back(NodeSstRecord{rows[i].id.bytes(), rows[i].lsn,
                                    live ? std::optional<std::string_view>(records[i]) : std::nullopt});
      if (live) {
        for (const std::string& label : rows[i].labels) ++counts[fx_.label_id(label)];
      }
    }
    auto writer = NodeSstStreamWriter::open(fx_.schema().labels["Person"], rows.size()).value();
    for (size_t at = 0; at < input.size(); at += group_rows) {
      const size_t n = std::min(group_rows, input.size() - at);
      ASSERT_TRUE(writer.write(std::span(input).subspan(at, n)).ok());
    }
    EncodedNodeSst encoded = writer.finish().value();
    SstDescriptor d = testing::describe_node_table(encoded);
    d.kind_specific = NodesStats{encoded.tombstone_count};
    LabelIndexDescriptor index{d.path + ".labelidx", 1, counts.size(), 0, {}};
    for (const auto& [label, count] : counts) {
      index.per_label_counts.emplace_back(label, count);
      index.posting_count += count;
    }
    d.label_index = index;
    ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {d.path}), *encoded.bytes).ok());
    if (with_sidecar) {
      // The typed side-car a flush writes beside the table, from the same rows.
      TypedColumnsBuilder builder;
      std::vector<core::NodeWriteRecord> written(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].properties) written[i].properties = *rows[i].properties;
        builder.add_row(rows[i].properties ? &written[i] : nullptr);
      }
      std::optional<std::string> sidecar = builder.finish();
      ASSERT_TRUE(sidecar.has_value());
      const size_t slash = d.path.rfind('/');
      const std::string directory = slash == std::string::npos ? "" : d.path.substr(0, slash + 1);
      std::optional<std::string> name = typed_columns_file_name(d.path.substr(directory.size()));
      ASSERT_TRUE(name.has_value());
      ASSERT_TRUE(fx_.store()->put(object_path(fx_.ns().location, {directory + *name}), *sidecar).ok());
    }
    fx_.manifest().ssts.push_back(d);
    ++fx_.manifest().version;
  }

  void add_bulk_loaded(uint64_t from, uint64_t to, uint64_t lsn, size_t group_rows) {
    std::vector<NodeVersion> rows;
    for (uint64_t n = from; n < to; ++n) rows.push_back(bulk_loaded(n, lsn));
    add_table(std::move(rows), group_rows);
  }

  void add_generated(uint64_t from, uint64_t to, uint64_t lsn, size_t group_rows, bool one_label = false) {
    std::vector<NodeVersion> rows;
    for (uint64_t n = from; n < to; ++n) rows.push_back(generated(n, lsn, one_label));
    add_table(std::move(rows), group_rows);
  }

  // Checks scan_label_values against scan_label_nodes of an uncached
  // snapshot, for `label` and `predicates`, through snapshots with and
  // without caches (twice with, so the second scan reads what the first kept).
  void expect_same(const std::string& label, const std::vector<PropertyPredicate>& predicates,
                   const std::string& context, bool staged = false) {
    auto oracle_snapshot = fx_.snapshot(SessionCaches{}, staged);
    auto oracle = oracle_snapshot->scan_label_nodes(label, std::nullopt, predicates);
    ASSERT_TRUE(oracle.ok()) << oracle.error().message();
    const std::vector<std::string> names{"age", "city", "name", "absent"};
    // Rounds: whole tables without caches, ranged reads without caches,
    // then twice through caches (first read by ranges, then kept columns).
    SessionCaches cached = testing::all_caches();
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(context + " round " + std::to_string(round));
      auto snapshot = fx_.snapshot(round < 2 ? SessionCaches{} : cached, staged);
      if (round != 0) snapshot->TEST_set_ranged_read_threshold(0);
      auto values = scan_label_values(*snapshot, label, names, predicates, /*with_ids=*/true);
      ASSERT_TRUE(values.ok()) << values.error().message();
      ASSERT_EQ(values->rows, oracle->size());
      ASSERT_EQ(values->ids.size(), oracle->size());
      for (size_t k = 0; k < oracle->size(); ++k) {
        const NodeRecord& node = (*oracle)[k];
        ASSERT_EQ(values->ids[k], node.id) << k;
        for (size_t p = 0; p < names.size(); ++p) {
          auto it = node.properties.find(names[p]);
          const core::PropertyValue* got = values->value(p, k);
          if (it == node.properties.end() || it->second.is_null()) {
            EXPECT_EQ(got, nullptr) << names[p] << " of row " << k;
          } else {
            ASSERT_NE(got, nullptr) << names[p] << " of row " << k;
            EXPECT_EQ(*got, it->second) << names[p] << " of row " << k;
          }
        }
      }
      // Without ids and properties: the count alone.
      auto counted = scan_label_values(*snapshot, label, {}, predicates, /*with_ids=*/false);
      ASSERT_TRUE(counted.ok()) << counted.error().message();
      EXPECT_EQ(counted->rows, oracle->size());
      // Counted per city, as a grouped count reads: the weights per value
      // add up to the oracle's nodes of that value.
      auto weighed = count_label_values(*snapshot, label, "city", predicates);
      ASSERT_TRUE(weighed.ok()) << weighed.error().message();
      EXPECT_EQ(weighed->rows, oracle->size());
      EXPECT_EQ(per_value(*weighed), per_value(*oracle));
      // Without ids but with a property, as a group-by reads.
      auto grouped = scan_label_values(*snapshot, label, std::span(names).first(2), predicates, false);
      ASSERT_TRUE(grouped.ok()) << grouped.error().message();
      ASSERT_EQ(grouped->rows, oracle->size());
      for (size_t k = 0; k < oracle->size(); ++k) {
        const core::PropertyValue* got = grouped->value(1, k);
        auto it = (*oracle)[k].properties.find("city");
        EXPECT_EQ(got == nullptr, it == (*oracle)[k].properties.end() || it->second.is_null()) << k;
        if (got != nullptr && it != (*oracle)[k].properties.end()) {
          EXPECT_EQ(*got, it->second) << k;
        }
      }
    }
  }

  // Nodes per city value (none first), from weighted rows or from nodes.
  using ValueCounts = std::vector<std::pair<std::optional<core::PropertyValue>, int64_t>>;
  static void count_value(ValueCounts& counts, const core::PropertyValue* value, int64_t weight) {
    std::optional<core::PropertyValue> key;
    if (value != nullptr && !value->is_null()) key = *value;
    for (auto& [held, n] : counts) {
      if (held == key) {
        n += weight;
        return;
      }
    }
    counts.emplace_back(key, weight);
  }
  static ValueCounts without_empty(ValueCounts counts) {
    std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      if (a.first.has_value() != b.first.has_value()) return !a.first.has_value();
      if (!a.first) return false;
      std::string x, y;
      core::encode_tagged_value(*a.first, x);
      core::encode_tagged_value(*b.first, y);
      return x < y;
    });
    return counts;
  }
  static ValueCounts per_value(const LabelValues& values) {
    ValueCounts counts;
    for (size_t k = 0; k < values.codes[0].size(); ++k) {
      count_value(counts, values.value(0, k), values.weights.empty() ? 1 : values.weights[k]);
    }
    return without_empty(counts);
  }
  static ValueCounts per_value(const std::vector<NodeRecord>& nodes) {
    ValueCounts counts;
    for (const NodeRecord& node : nodes) {
      auto it = node.properties.find("city");
      count_value(counts, it == node.properties.end() ? nullptr : &it->second, 1);
    }
    return without_empty(counts);
  }

  void expect_same_everywhere(const std::string& context, bool staged = false) {
    const std::vector<std::vector<PropertyPredicate>> predicate_sets{
        {},
        {PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30))},
        {PropertyPredicate::compare(Op::kEq, "city", PredicateScalar::utf8("city2"))},
        {PropertyPredicate::is_null("name"), PropertyPredicate::compare(Op::kLe, "age", PredicateScalar::int64(9))},
        // One test that rows without the value pass: a count of it cannot
        // take the column's per-value row counts, whose rows of no value
        // include the tombstones.
        {PropertyPredicate::is_null("age")},
    };
    for (const std::string label : {"Person", "Robot", "Admin", "Nobody"}) {
      for (size_t i = 0; i < predicate_sets.size(); ++i) {
        expect_same(label, predicate_sets[i], context + " " + label + " predicates " + std::to_string(i), staged);
      }
    }
  }

  void expect_damage_never_changes_the_answer();

  testing::ReadFixture fx_;
};

TEST_F(LabelValueScanTest, OneTableOfSeveralRowGroups) {
  add_generated(1, 700, 1, 128);
  expect_same_everywhere("one table");
}

// Row groups of many read batches: tombstones and rows without an object
// leave gaps in the overflow column across batches, and the same objects
// come again in every group of a bulk-loaded table.
TEST_F(LabelValueScanTest, LargeRowGroupsOfRepeatedObjects) {
  add_generated(1, 20001, 1, 9000);
  add_bulk_loaded(20001, 40001, 2, 8192);
  expect_same_everywhere("large groups");
}

// Every row holds both asked names in its object, so each row group's
// codes of both come by dictionary index alone, the groups' numbering
// joined into the column's; the same few objects come in every group.
TEST_F(LabelValueScanTest, ObjectsHoldingEveryAskedNameAcrossGroups) {
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= 30000; ++n) {
    rows.push_back(NodeVersion{nid(n), 1, {"Person"},
                               props({{"age", static_cast<int64_t>(n * 7 % 100)}, {"city", "city" + std::to_string(n % 13)}})});
  }
  add_table(std::move(rows), 4000);
  auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  const std::vector<std::string> names{"age", "city"};
  for (int round = 0; round < 2; ++round) {
    auto snapshot = fx_.snapshot(round == 0 ? SessionCaches{} : testing::all_caches());
    auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/true);
    ASSERT_TRUE(values.ok()) << values.error().message();
    ASSERT_EQ(values->rows, oracle->size());
    for (size_t k = 0; k < values->rows; ++k) {
      ASSERT_EQ(values->ids[k], (*oracle)[k].id) << k;
      for (size_t p = 0; p < names.size(); ++p) {
        const core::PropertyValue* got = values->value(p, k);
        ASSERT_NE(got, nullptr) << names[p] << " of row " << k;
        EXPECT_EQ(*got, (*oracle)[k].properties.at(names[p])) << names[p] << " of row " << k;
      }
    }
  }
}

TEST_F(LabelValueScanTest, TablesOfOneLabelAreCountedRowByRowOfFlatArrays) {
  add_generated(300, 650, 2, 100, /*one_label=*/true);
  add_generated(1, 300, 1, 64, /*one_label=*/true);
  expect_same_everywhere("one label");
}

TEST_F(LabelValueScanTest, DisjointTablesReadInKeyOrder) {
  add_generated(400, 900, 2, 100);  // listed first, holds the larger ids
  add_generated(1, 400, 1, 64);
  expect_same_everywhere("disjoint");
}

TEST_F(LabelValueScanTest, OverlappingTablesAreMerged) {
  add_generated(1, 500, 1, 100);
  std::vector<NodeVersion> newer;
  for (uint64_t n = 3; n < 600; n += 4) newer.push_back(generated(n * 7 % 601 + 1, 5));  // new values, labels, tombstones
  add_table(std::move(newer), 50);
  expect_same_everywhere("overlapping");
}

TEST_F(LabelValueScanTest, MemtableRowsAndTombstonesOverTables) {
  add_generated(1, 300, 1, 64);
  add_generated(300, 600, 2, 64);
  fx_.put_node(NodeVersion{nid(10), 9, {"Person"}, props({{"age", 99}, {"city", "moved"}})});
  fx_.put_node(NodeVersion{nid(12), 9, {"Person"}, std::nullopt});
  fx_.put_node(NodeVersion{nid(700), 9, {"Person"}, props({{"name", "new"}})});
  fx_.put_node(NodeVersion{nid(301), 0, {"Robot"}, props({})});  // older than the table row: hidden
  expect_same_everywhere("memtable");
}

// A few nodes in memory over disjoint tables: only the tables whose key
// ranges hold one are read with ids, the rest as if memory were empty, and
// the answer is the full merge's (newer, older and equal LSNs, relabels,
// tombstones, changed values, new nodes before, between and after the
// tables, a staged version over a committed one).
TEST_F(LabelValueScanTest, FewMemoryVersionsCorrectTheTablesReadAlone) {
  add_generated(1, 300, 5, 64, /*one_label=*/true);
  add_generated(400, 700, 5, 64);
  add_bulk_loaded(800, 1100, 5, 128);
  add_generated(1200, 1300, 5, 64);  // holds no memory id
  fx_.put_node(NodeVersion{nid(10), 9, {"Person"}, props({{"age", 35}, {"city", "moved"}})});  // new values
  fx_.put_node(NodeVersion{nid(12), 9, {"Robot"}, props({{"age", 35}})});                       // relabelled
  fx_.put_node(NodeVersion{nid(13), 9, {"Person"}, std::nullopt});                              // deleted
  fx_.put_node(NodeVersion{nid(14), 5, {"Robot"}, props({})});     // equal LSN: memory wins
  fx_.put_node(NodeVersion{nid(15), 4, {"Robot"}, props({})});     // older: the table row stays
  fx_.put_node(NodeVersion{nid(406), 9, {"Person", "Admin"}, props({{"age", 31}})});  // a Robot made a Person
  fx_.put_node(NodeVersion{nid(11), 9, {"Person"}, props({{"age", 39}})});             // a tombstone revived
  fx_.put_node(NodeVersion{nid(350), 9, {"Person"}, props({{"city", "city2"}})});      // new, between tables
  fx_.put_node(NodeVersion{nid(2000), 9, {"Person"}, props({{"age", 33}})});           // new, after them
  fx_.put_node(NodeVersion{nid(900), 9, {"Person"}, std::nullopt});
  fx_.put_node(NodeVersion{nid(901), 9, {"Person"}, props({{"age", 1}, {"city", "city2"}})});
  fx_.stage_node(NodeVersion{nid(901), 10, {"Robot"}, props({})});                     // staged over committed
  fx_.stage_node(NodeVersion{nid(16), 9, {"Person"}, props({{"age", 38}, {"name", "s"}})});
  fx_.stage_node(NodeVersion{nid(10), 9, {"Robot"}, props({})});  // equal LSN: the committed one wins
  expect_same_everywhere("few in memory");
  expect_same_everywhere("few in memory, staged", /*staged=*/true);
}

// Memory nodes outside every table's key range: a bare count reads no
// table at all.
TEST_F(LabelValueScanTest, CountOfNewNodesBesideTablesReadsNoTable) {
  add_generated(100, 300, 1, 64);
  add_generated(300, 600, 2, 64);
  fx_.put_node(NodeVersion{nid(5), 9, {"Person"}, props({{"age", 3}})});
  fx_.put_node(NodeVersion{nid(700), 9, {"Robot"}, props({})});
  fx_.put_node(NodeVersion{nid(701), 9, {"Person"}, std::nullopt});
  auto snapshot = fx_.snapshot(SessionCaches{});
  auto oracle = snapshot->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  fx_.store()->clear();
  auto counted = scan_label_values(*snapshot, "Person", {}, {}, /*with_ids=*/false);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted->rows, oracle->size());
  EXPECT_EQ(fx_.store()->get_count(), 0u);
}

// Many memory ids in one table, all newer than its rows: their rows are
// found in its id column instead of by point reads; the answer is the same.
TEST_F(LabelValueScanTest, ManyNewerMemoryIdsOfOneTable) {
  add_generated(1, 1000, 1, 128);
  for (uint64_t n = 3; n < 1000; n += 9) {
    NodeVersion v = generated(n * 7 % 997 + 2, 9);  // another node's labels and values
    v.id = nid(n * 5 % 1000 + 1);
    fx_.put_node(v);
  }
  expect_same_everywhere("many newer ids");
}

// Past a few thousand memory versions every version is merged by id; the
// answer is the same.
TEST_F(LabelValueScanTest, ManyMemoryVersionsAreMerged) {
  add_generated(1, 3000, 5, 512);
  for (uint64_t n = 1; n < 6000; n += 1) fx_.put_node(generated(n * 3 % 6007 + 1, n % 2 == 0 ? 9 : 1));
  expect_same("Person", {}, "many");
  expect_same("Person", {PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30))}, "many, age");
}

TEST_F(LabelValueScanTest, DisjointCountIsTheManifestsWithoutReadingATable) {
  add_generated(1, 300, 1, 64);
  add_generated(300, 600, 2, 64);
  auto snapshot = fx_.snapshot(SessionCaches{});
  auto oracle = snapshot->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  fx_.store()->clear();
  auto counted = scan_label_values(*snapshot, "Person", {}, {}, /*with_ids=*/false);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted->rows, oracle->size());
  EXPECT_EQ(fx_.store()->get_count(), 0u);

  // Counts that disagree with the table (a posting total off by one) are
  // not trusted: the tables are read instead.
  fx_.manifest().ssts[0].label_index->posting_count += 1;
  fx_.store()->clear();
  auto recounted = scan_label_values(*fx_.snapshot(SessionCaches{}), "Person", {}, {}, false);
  ASSERT_TRUE(recounted.ok());
  EXPECT_EQ(recounted->rows, oracle->size());
  EXPECT_GT(fx_.store()->get_count(), 0u);
}

// A scan by ranged requests fetches the footer and the chunks it reads:
// never a node_id chunk when it needs no ids.
TEST_F(LabelValueScanTest, RangedScanWithoutIdsNeverFetchesTheIdChunks) {
  // Ids that do not compress, so that the id chunks of the first groups lie
  // before the footer and its prefetch.
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= 60000; ++n) {
    NodeVersion row = generated(n, 1, /*one_label=*/true);
    row.id = nid(n * 0x9E3779B97F4A7C15ull);
    rows.push_back(std::move(row));
  }
  add_table(std::move(rows), 20000);
  const SstDescriptor& table = fx_.manifest().ssts[0];
  const ObjectPath path = object_path(fx_.ns().location, {table.path});
  auto bytes = make_shared_bytes(fx_.store()->get(path, {}).value().bytes);
  auto metadata = node_table_metadata(table.path, bytes).value();
  const int id_leaf = 0;  // node_id is the first column
  auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  for (bool with_ids : {false, true}) {
    fx_.store()->clear();
    auto snapshot = fx_.snapshot(SessionCaches{});
    snapshot->TEST_set_ranged_read_threshold(0);
    const std::vector<std::string> names{"city"};
    auto scanned = scan_label_values(*snapshot, "Person", names, {}, with_ids);
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    EXPECT_EQ(scanned->rows, oracle->size());
    // The id chunks that end before the footer's prefetch starts.
    size_t early_chunks = 0;
    bool id_chunk_fetched = false;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const auto [start, end] = chunk_span(*metadata, g, id_leaf);
      if (end + kNodeTableFooterPrefetch > table.size_bytes) continue;
      ++early_chunks;
      for (const auto& get : fx_.store()->gets()) {
        if (get.path != path.text()) continue;  // the table's typed-columns side-car is an object of its own
        ASSERT_TRUE(get.range.has_value()) << "a whole-object get";
        if (get.range->suffix || !get.range->end) continue;  // the footer's prefetch, checked above to miss it
        id_chunk_fetched = id_chunk_fetched || (get.range->start <= start && *get.range->end >= end);
      }
    }
    ASSERT_GT(early_chunks, 0u);
    EXPECT_EQ(id_chunk_fetched, with_ids);
  }
  // Row groups with large dictionaries (parsed in parallel) answer alike.
  expect_same("Person", {PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30))}, "large table");
}

// Tables whose descriptors prove every row live and of one label (as bulk
// loads write them) are scanned without their tombstone and label chunks.
TEST_F(LabelValueScanTest, TablesProvedOfOneLabelAreReadWithoutTombstonesOrLabels) {
  add_bulk_loaded(300, 650, 2, 100);
  add_bulk_loaded(1, 300, 1, 64);
  ASSERT_EQ(sole_label_of_every_row(fx_.manifest().ssts[0]), fx_.label_id("Person"));
  expect_same_everywhere("proved of one label");
  // Next to a table that is not proved so (tombstones, other labels).
  add_generated(650, 900, 3, 64);
  expect_same_everywhere("next to a general table");
}

TEST_F(LabelValueScanTest, RangedScanOfATableProvedOfOneLabelNeverFetchesTombstonesOrLabels) {
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= 60000; ++n) {
    NodeVersion row = bulk_loaded(n, 1);
    row.id = nid(n * 0x9E3779B97F4A7C15ull);  // ids that do not compress: early chunks lie before the footer
    rows.push_back(std::move(row));
  }
  add_table(std::move(rows), 20000);
  const SstDescriptor& table = fx_.manifest().ssts[0];
  ASSERT_TRUE(sole_label_of_every_row(table).has_value());
  const ObjectPath path = object_path(fx_.ns().location, {table.path});
  auto bytes = make_shared_bytes(fx_.store()->get(path, {}).value().bytes);
  auto metadata = node_table_metadata(table.path, bytes).value();
  auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  fx_.store()->clear();
  auto snapshot = fx_.snapshot(SessionCaches{});
  snapshot->TEST_set_ranged_read_threshold(0);
  const std::vector<std::string> names{"city"};
  auto scanned = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/false);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->rows, oracle->size());
  size_t early_chunks = 0;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    for (int leaf = 0; leaf < metadata->num_columns(); ++leaf) {
      const std::string name = metadata->schema()->Column(leaf)->path()->ToDotVector()[0];
      if (name != "tombstone" && name != "__labels") continue;
      const auto [start, end] = chunk_span(*metadata, g, leaf);
      if (end + kNodeTableFooterPrefetch > table.size_bytes) continue;
      ++early_chunks;
      for (const auto& get : fx_.store()->gets()) {
        if (get.path != path.text()) continue;  // the table's typed-columns side-car is an object of its own
        ASSERT_TRUE(get.range.has_value()) << "a whole-object get";
        if (get.range->suffix || !get.range->end) continue;
        EXPECT_FALSE(get.range->start < end && *get.range->end > start) << name << " of row group " << g;
      }
    }
  }
  EXPECT_GT(early_chunks, 0u);
}

// Row groups whose every row is live and holds every asked name in its
// overflow object get their codes by index lookup and count them on the
// way; groups that meet the values in different orders join into one
// column all the same.
TEST_F(LabelValueScanTest, GroupsOfCompleteObjectsJoinUnderOneNumbering) {
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n < 700; ++n) {
    const uint64_t turn = n / 64;  // each row group meets the values in another order
    rows.push_back(NodeVersion{nid(n), 1, {"Person"},
                               props({{"age", static_cast<int64_t>((n * 7 + turn * 13) % 40)},
                                      {"city", "city" + std::to_string((n + turn) % 6)}})});
  }
  add_table(std::move(rows), 64);
  ASSERT_TRUE(sole_label_of_every_row(fx_.manifest().ssts[0]).has_value());
  for (const auto& predicates : std::vector<std::vector<PropertyPredicate>>{
           {},
           {PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30))},
           {PropertyPredicate::compare(Op::kEq, "city", PredicateScalar::utf8("city2"))},
           {PropertyPredicate::compare(Op::kLt, "age", PredicateScalar::int64(0))}}) {
    expect_same("Person", predicates, "complete objects");
    // Both names at once, as a filtered group-by reads them.
    auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, predicates);
    ASSERT_TRUE(oracle.ok());
    const std::vector<std::string> names{"city", "age"};
    auto both = scan_label_values(*fx_.snapshot(testing::all_caches()), "Person", names, predicates, false);
    ASSERT_TRUE(both.ok()) << both.error().message();
    ASSERT_EQ(both->rows, oracle->size());
    for (size_t k = 0; k < oracle->size(); ++k) {
      for (size_t p = 0; p < names.size(); ++p) {
        ASSERT_NE(both->value(p, k), nullptr);
        EXPECT_EQ(*both->value(p, k), (*oracle)[k].properties.at(names[p])) << names[p] << " of row " << k;
      }
    }
  }
}

// A byte flipped anywhere in a table gives the undamaged answer or an
// error, never another answer, however little of the table a scan reads.
TEST_F(LabelValueScanTest, DamagedTableNeverGivesAnotherAnswer) {
  add_generated(1, 300, 1, 64);
  expect_damage_never_changes_the_answer();
}

TEST_F(LabelValueScanTest, DamagedTableProvedOfOneLabelNeverGivesAnotherAnswer) {
  add_bulk_loaded(1, 300, 1, 64);
  expect_damage_never_changes_the_answer();
}

// A damaged overflow page fails the scan in Parquet's own words, whether
// the chunk is read whole or by ranges: the pages a scan splits and decodes
// itself hand a page that fails its checks to Parquet's reader.
TEST_F(LabelValueScanTest, DamagedOverflowPageFailsInParquetsWords) {
  add_bulk_loaded(1, 3000, 1, 1024);
  const ObjectPath path = object_path(fx_.ns().location, {fx_.manifest().ssts[0].path});
  std::string bytes = fx_.store()->get(path, {}).value().bytes;
  auto file = parquet::ParquetFileReader::Open(
      std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(bytes)));
  int leaf = -1;
  for (int i = 0; i < file->metadata()->schema()->num_columns(); ++i) {
    if (file->metadata()->schema()->Column(i)->path()->ToDotVector()[0] == kOverflowColumn) leaf = i;
  }
  ASSERT_GE(leaf, 0);
  const auto [start, end] = chunk_span(*file->metadata(), 1, leaf);
  for (uint64_t at : {start + (end - start) / 3, end - 5}) {  // in the dictionary page, in the last data page
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ASSERT_TRUE(fx_.store()->put(path, damaged).ok());
    // What Parquet's reader says of the damaged chunk.
    std::string parquet_says;
    try {
      auto reader = parquet::ParquetFileReader::Open(
          std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(damaged)),
          node_table_decode_properties());
      auto column = reader->RowGroup(1)->Column(leaf);
      std::vector<parquet::ByteArray> values(4096);
      std::vector<int16_t> levels(4096);
      int64_t read = 0;
      while (column->HasNext()) {
        static_cast<parquet::ByteArrayReader&>(*column).ReadBatch(4096, levels.data(), nullptr, values.data(), &read);
      }
    } catch (const std::exception& e) {
      parquet_says = library_text(e.what());
    }
    ASSERT_FALSE(parquet_says.empty()) << "byte " << at;
    for (bool by_ranges : {false, true}) {
      auto snapshot = fx_.snapshot(SessionCaches{});
      if (by_ranges) snapshot->TEST_set_ranged_read_threshold(0);
      auto scanned = scan_label_values(*snapshot, "Person", std::vector<std::string>{"city"}, {}, false);
      ASSERT_FALSE(scanned.ok()) << "byte " << at;
      const std::string message = scanned.error().message();
      EXPECT_NE(message.find("parquet read: " + parquet_says), std::string::npos)
          << "byte " << at << " by ranges " << by_ranges << ": " << message << " / " << parquet_says;
    }
  }
  ASSERT_TRUE(fx_.store()->put(path, bytes).ok());
}

// A filtered count over tables read straight through takes each table's
// per-value row counts, which a cold scan builds without any row's code
// where its row groups allow; every case where they cannot answer alone
// (tombstones, a relabelled node in a later table, a declared property,
// rows of other labels, a test that rows without the value pass) must
// still give the row-by-row count, and a later scan reading values on
// the same caches gets them whole.
class CountsAloneTest;
struct CountCase {
  std::string name;
  std::function<void(CountsAloneTest&)> setup;
};

class CountsAloneTest : public LabelValueScanTest, public ::testing::WithParamInterface<CountCase> {
 public:
  void add_bulk(uint64_t from, uint64_t to, uint64_t lsn, size_t group_rows) {
    add_bulk_loaded(from, to, lsn, group_rows);
  }
  void add_generated_rows(uint64_t from, uint64_t to, uint64_t lsn, size_t group_rows) {
    add_generated(from, to, lsn, group_rows);
  }
  void add_rows(std::vector<NodeVersion> rows, size_t group_rows) { add_table(std::move(rows), group_rows); }
  // A later table of tombstones of every ninth node from 2 below `to`.
  void add_tombstones(uint64_t to) {
    std::vector<NodeVersion> deleted;
    for (uint64_t n = 2; n < to; n += 9) deleted.push_back(NodeVersion{nid(n), 2, {"Person"}, std::nullopt});
    add_rows(std::move(deleted), 64);
  }
  // Bulk-loaded rows that each hold an overflow object (some without the
  // tested names), so their counts need no row's code.
  void add_objects(uint64_t from, uint64_t to, uint64_t lsn, size_t group_rows) {
    std::vector<NodeVersion> rows;
    for (uint64_t n = from; n < to; ++n) {
      core::PropertyMap p{{"other", core::PropertyValue(int64_t{1})}};
      if (n % 3 != 0) p["city"] = core::PropertyValue("city" + std::to_string(n % 6));
      if (n % 17 == 0) p["city"] = core::PropertyValue(static_cast<int64_t>(n));
      if (n % 4 == 0) p["name"] = core::PropertyValue("n" + std::to_string(n));
      if (n % 5 != 0) p["age"] = core::PropertyValue(static_cast<int64_t>(n % 40));
      rows.push_back(NodeVersion{nid(n), lsn, {"Person"}, std::move(p)});
    }
    add_table(std::move(rows), group_rows);
  }
  testing::ReadFixture& fx() { return fx_; }
  // Whether some table's kept column of `property` holds counts alone.
  bool kept_counts_only(const Snapshot& snapshot, const std::string& property) {
    bool any = false;
    for (const SstDescriptor& table : fx_.manifest().ssts) {
      auto path = snapshot.sst_object_path(table.path);
      if (!path.ok()) continue;
      auto column = snapshot.sst_cache()->node_scans().columns().get(*path + '#' + property);
      any = any || (column && column->counts_only && column->codes.empty());
    }
    return any;
  }
};

TEST_P(CountsAloneTest, CountEqualsTheRowByRowCount) {
  GetParam().setup(*this);
  const std::vector<PropertyPredicate> tests{
      PropertyPredicate::compare(Op::kEq, "city", PredicateScalar::utf8("city2")),
      PropertyPredicate::compare(Op::kGt, "city", PredicateScalar::utf8("city3")),
      PropertyPredicate::compare(Op::kGt, "city", PredicateScalar::int64(100)),
      PropertyPredicate::is_not_null("name"),
      PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30)),  // a declared property
      PropertyPredicate::compare(Op::kGt, "absent", PredicateScalar::int64(1)),
      PropertyPredicate::is_null("city"),  // rows without the value pass
  };
  for (const PropertyPredicate& test : tests) {
    const std::vector<PropertyPredicate> predicates{test};
    SCOPED_TRACE(GetParam().name + " test on " + test.property);
    auto oracle = fx().snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, predicates);
    ASSERT_TRUE(oracle.ok()) << oracle.error().message();
    const size_t expected = oracle->size();
    auto count = [&](const Snapshot& snapshot) {
      auto counted = scan_label_values(snapshot, "Person", {}, predicates, /*with_ids=*/false);
      EXPECT_TRUE(counted.ok()) << counted.error().message();
      return counted.ok() ? counted->rows : SIZE_MAX;
    };
    for (bool ranged : {false, true}) {
      auto uncached = fx().snapshot(SessionCaches{});
      if (ranged) uncached->TEST_set_ranged_read_threshold(0);
      EXPECT_EQ(count(*uncached), expected) << "uncached, by ranges " << ranged;
      // Through caches: a count first (kept as counts alone where built
      // so), again from what it kept, then the values (the codes built
      // whole), then a count again.
      auto cached = fx().snapshot(testing::all_caches());
      if (ranged) cached->TEST_set_ranged_read_threshold(0);
      EXPECT_EQ(count(*cached), expected) << "cold, by ranges " << ranged;
      // Disjoint tables whose every row holds an object keep an
      // undeclared property's counts alone.
      const bool alone = GetParam().name == "objects in every row of several row groups" ||
                         GetParam().name == "disjoint tables of objects in every row";
      if (alone && test.property == "city" && !predicate_matches(test, nullptr)) EXPECT_TRUE(kept_counts_only(*cached, test.property));
      EXPECT_EQ(count(*cached), expected) << "warm, by ranges " << ranged;
      const std::vector<std::string> names{test.property};
      auto values = scan_label_values(*cached, "Person", names, predicates, /*with_ids=*/true);
      ASSERT_TRUE(values.ok()) << values.error().message();
      ASSERT_EQ(values->rows, expected);
      for (size_t k = 0; k < expected; ++k) {
        ASSERT_EQ(values->ids[k], (*oracle)[k].id) << k;
        auto it = (*oracle)[k].properties.find(test.property);
        const core::PropertyValue* got = values->value(0, k);
        if (it == (*oracle)[k].properties.end() || it->second.is_null()) {
          EXPECT_EQ(got, nullptr) << k;
        } else {
          ASSERT_NE(got, nullptr) << k;
          EXPECT_EQ(*got, it->second) << k;
        }
      }
      EXPECT_FALSE(kept_counts_only(*cached, test.property));
      EXPECT_EQ(count(*cached), expected) << "after the values, by ranges " << ranged;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountsAloneTest,
    ::testing::Values(
        CountCase{"objects in every row of several row groups",
                  [](CountsAloneTest& t) { t.add_objects(1, 5000, 1, 512); }},
        CountCase{"disjoint tables of objects in every row",
                  [](CountsAloneTest& t) {
                    t.add_objects(3000, 6000, 2, 700);
                    t.add_objects(1, 3000, 1, 512);
                  }},
        CountCase{"objects in every row, then a table of tombstones of some",
                  [](CountsAloneTest& t) {
                    t.add_objects(1, 3000, 1, 512);
                    t.add_tombstones(3000);
                  }},
        CountCase{"objects in every row, one relabelled later",
                  [](CountsAloneTest& t) {
                    t.add_objects(1, 3000, 1, 512);
                    t.add_rows({NodeVersion{nid(82), 2, {"Robot"}, props({{"city", "city2"}})}}, 8);
                  }},
        CountCase{"bulk table of several row groups, rows without an object",
                  [](CountsAloneTest& t) { t.add_bulk(1, 5000, 1, 512); }},
        CountCase{"tombstones and other labels in a later table",
                  [](CountsAloneTest& t) {
                    t.add_bulk(1, 3000, 1, 512);
                    t.add_generated_rows(3000, 4000, 2, 256);
                  }},
        CountCase{"tombstones of older rows in a later table",
                  [](CountsAloneTest& t) {
                    t.add_bulk(1, 3000, 1, 512);
                    t.add_tombstones(3000);
                  }},
        CountCase{"a relabelled node",
                  [](CountsAloneTest& t) {
                    t.add_bulk(1, 3000, 1, 512);
                    t.add_rows({NodeVersion{nid(82), 2, {"Robot"}, props({{"city", "city2"}})}}, 8);
                  }},
        CountCase{"a tombstone inside a table of one label",
                  [](CountsAloneTest& t) {
                    std::vector<NodeVersion> rows;
                    for (uint64_t n = 1; n < 3000; ++n) {
                      NodeVersion v = bulk_loaded(n, 1);
                      if (n == 1500) v.properties.reset();
                      rows.push_back(std::move(v));
                    }
                    t.add_rows(std::move(rows), 512);
                  }},
        CountCase{"rows of every kind in one table",
                  [](CountsAloneTest& t) { t.add_generated_rows(1, 3000, 1, 400); }}),
    [](const ::testing::TestParamInfo<CountCase>& info) {
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

void LabelValueScanTest::expect_damage_never_changes_the_answer() {
  const std::vector<std::string> names{"city"};
  bool ranged = false;
  auto answer = [&]() -> std::optional<std::vector<std::string>> {
    auto snapshot = fx_.snapshot(SessionCaches{});
    if (ranged) snapshot->TEST_set_ranged_read_threshold(0);
    auto scanned = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/false);
    if (!scanned.ok()) return std::nullopt;
    std::vector<std::string> out;
    for (size_t k = 0; k < scanned->rows; ++k) {
      const core::PropertyValue* city = scanned->value(0, k);
      std::string text = "-";
      if (city != nullptr) core::encode_tagged_value(*city, text);
      out.push_back(std::move(text));
    }
    // And a count of the rows that pass one test, as a filtered count reads.
    const std::vector<PropertyPredicate> test{PropertyPredicate::compare(Op::kGt, "age", PredicateScalar::int64(30))};
    auto counted = scan_label_values(*snapshot, "Person", {}, test, /*with_ids=*/false);
    if (!counted.ok()) return std::nullopt;
    out.push_back("count " + std::to_string(counted->rows));
    return out;
  };
  const std::optional<std::vector<std::string>> pristine = answer();
  ASSERT_TRUE(pristine.has_value());
  const ObjectPath path = object_path(fx_.ns().location, {fx_.manifest().ssts[0].path});
  const std::string bytes = fx_.store()->get(path, {}).value().bytes;
  for (bool by_ranges : {false, true}) {
    ranged = by_ranges;
    size_t failures = 0;
    for (size_t at = 0; at < bytes.size(); at += 29) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
      ASSERT_TRUE(fx_.store()->put(path, damaged).ok());
      std::optional<std::vector<std::string>> got = answer();
      if (!got) {
        ++failures;
        continue;
      }
      EXPECT_EQ(*got, *pristine) << "byte " << at << (by_ranges ? " read by ranges" : "");
    }
    EXPECT_GT(failures, 0u);
  }
}

// A property held by every table's side-car as integers comes as a typed
// array where each row read is its node's only version, with the values
// and missing values the general scan gives, also merged with memory
// versions whose values are of the array's kind; a text property, and a
// property some memory version holds as another kind, comes coded.
TEST_F(LabelValueScanTest, IntegerPropertiesComeAsArraysOverDisjointTables) {
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{1, 300}, {300, 700}}) {
    std::vector<NodeVersion> rows;
    for (uint64_t n = from; n < to; ++n) rows.push_back(generated(n, 1, /*one_label=*/true));
    add_table(std::move(rows), 64, /*with_sidecar=*/true);
  }
  const std::vector<std::string> names{"age", "name"};
  const std::vector<uint8_t> as_arrays{1, 1};
  auto check = [&](bool arrays_expected, const std::string& context) {
    SCOPED_TRACE(context);
    auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
    ASSERT_TRUE(oracle.ok());
    SessionCaches cached = testing::all_caches();
    for (int round = 0; round < 3; ++round) {
      auto snapshot = fx_.snapshot(round == 0 ? SessionCaches{} : cached);
      auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/true, as_arrays);
      ASSERT_TRUE(values.ok()) << values.error().message();
      ASSERT_EQ(values->rows, oracle->size());
      ASSERT_EQ(values->arrays[0].has_value(), arrays_expected);
      EXPECT_FALSE(values->arrays[1].has_value());  // texts stay coded
      for (size_t k = 0; k < oracle->size(); ++k) {
        const NodeRecord& node = (*oracle)[k];
        ASSERT_EQ(values->ids[k], node.id);
        auto it = node.properties.find("age");
        const bool held = it != node.properties.end() && !it->second.is_null();
        if (!arrays_expected) {
          const core::PropertyValue* got = values->value(0, k);
          ASSERT_EQ(got != nullptr, held) << k;
          if (held) EXPECT_EQ(*got, it->second) << k;
          continue;
        }
        ASSERT_EQ(values->arrays[0]->present[k] != 0, held) << k;
        if (held) EXPECT_EQ(static_cast<int64_t>(values->arrays[0]->words[k]), *it->second.get_if<int64_t>()) << k;
      }
    }
  };
  check(true, "tables alone");
  core::PropertyMap props;
  props["age"] = core::PropertyValue(int64_t{77});
  fx_.put_node(NodeVersion{nid(5), 9, {"Person"}, props});
  check(true, "a memory version of the arrays' kind over the tables");
  fx_.put_node(NodeVersion{nid(6), 10, {"Person"}, {}});
  fx_.put_node(NodeVersion{nid(900), 11, {"Person"}, props});
  check(true, "memory versions without the property, and past every table");
  props["age"] = core::PropertyValue(7.5);
  fx_.put_node(NodeVersion{nid(7), 12, {"Person"}, props});
  check(false, "a memory version of another kind");
}

}  // namespace
}  // namespace velkor::storage
