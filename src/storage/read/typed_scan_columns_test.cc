// Scan columns read from a node table's typed side-car through a real
// store: a cold read of one column fetches the side-car's tail and that
// column's bytes alone; a damaged, cut, missing or former-layout side-car
// never changes an answer (the uncached record scan is the oracle); a
// scan that places its rows reads only the ids of the rows asked for; and
// a seek's few rows are read by the blocks that hold them, then by whole
// chunks as seeks keep coming.
#include "storage/read/typed_scan_columns.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/read/label_value_scan.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;

constexpr uint64_t kRows = kTypedChunkRows + 300;  // two chunks per column

// Per row: a distinct float score (none on every 9th), a distinct name, a
// city of five, an age of mixed kinds (untyped); every 50th row is a
// tombstone.
std::vector<NodeVersion> model_rows() {
  std::mt19937_64 rng(3);
  std::vector<NodeVersion> rows;
  for (uint64_t n = 1; n <= kRows; ++n) {
    if (n % 50 == 0) {
      rows.push_back(NodeVersion{nid(n), 1, {"Person"}, std::nullopt});
      continue;
    }
    core::PropertyMap properties;
    if (n % 9 != 0) properties["score"] = core::PropertyValue(static_cast<double>(rng() % 1000000) / 8.0 + n * 1e-9);
    properties["name"] = core::PropertyValue("n" + std::to_string(n));
    properties["city"] = core::PropertyValue("c" + std::to_string(n % 5));
    properties["age"] = n % 1000 == 1 ? core::PropertyValue(std::string("old")) : core::PropertyValue(int64_t(n % 90));
    rows.push_back(NodeVersion{nid(n), 1, {"Person"}, std::move(properties)});
  }
  return rows;
}

class TypedScanColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.label_id("Person");
    rows_ = model_rows();
    table_ = fx_.add_node_table("Person", rows_);
    table_.scope.clear();  // as a flush lists it
    fx_.manifest().ssts.back() = table_;
    const size_t slash = table_.path.rfind('/');
    sidecar_path_ = object_path(fx_.ns().location, {table_.path.substr(0, slash + 1) +
                                                    *typed_columns_file_name(table_.path.substr(slash + 1))});
  }

  enum class Layout { kBlockSums, kWithoutBlockSums, kFormer };

  std::string sidecar(bool with_ids = true, bool former = false) const { return sidecar_of(rows_, with_ids, former); }
  std::string sidecar_in(Layout layout) const {
    return layout == Layout::kFormer ? sidecar_of(rows_, true, true)
                                     : sidecar_of(rows_, true, false, layout == Layout::kBlockSums);
  }

  static std::string sidecar_of(const std::vector<NodeVersion>& rows, bool with_ids = true, bool former = false,
                                bool block_sums = true) {
    TypedColumnsBuilder builder;
    std::vector<core::NodeWriteRecord> records(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].properties) records[i].properties = *rows[i].properties;
      const IdBytes id = rows[i].id.bytes();
      builder.add_row(rows[i].properties ? &records[i] : nullptr, with_ids ? &id : nullptr);
    }
    if (former) return builder.finish_former_layout().value();
    return (block_sums ? builder.finish() : builder.finish_without_block_sums()).value();
  }

  void put_sidecar(const std::string& bytes) { ASSERT_TRUE(fx_.store()->put(sidecar_path_, bytes).ok()); }

  // The bytes asked of the side-car since the last clear, and how many gets.
  std::pair<uint64_t, size_t> sidecar_reads(uint64_t size) const {
    uint64_t bytes = 0;
    size_t gets = 0;
    for (const auto& get : fx_.store()->gets()) {
      if (get.path != sidecar_path_.text()) continue;
      ++gets;
      if (!get.range) bytes += size;
      else if (get.range->suffix) bytes += std::min(get.range->start, size);
      else bytes += get.range->end.value_or(size) - get.range->start;
    }
    return {bytes, gets};
  }

  size_t table_gets() const {
    size_t out = 0;
    for (const auto& get : fx_.store()->gets()) out += get.path.ends_with(table_.path) ? 1 : 0;
    return out;
  }

  // The value of `name` in row r of the table, none where it has none.
  const core::PropertyValue* model_value(size_t r, const std::string& name) const {
    if (!rows_[r].properties) return nullptr;
    auto it = rows_[r].properties->find(name);
    return it == rows_[r].properties->end() ? nullptr : &it->second;
  }

  void expect_column(const NodeTableColumn& column, const std::string& name) const {
    ASSERT_EQ(column.codes.size(), rows_.size()) << name;
    for (size_t r = 0; r < rows_.size(); ++r) {
      const core::PropertyValue* want = model_value(r, name);
      const uint32_t code = column.codes[r];
      ASSERT_EQ(code != 0, want != nullptr) << name << " row " << r;
      if (want != nullptr) ASSERT_EQ(column.values[code - 1], *want) << name << " row " << r;
    }
  }

  // The label scan's answer equals the uncached record scan's.
  void expect_scan_answers(const std::string& context) {
    SCOPED_TRACE(context);
    auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
    ASSERT_TRUE(oracle.ok());
    const std::vector<std::string> names{"score", "city", "age"};
    const std::vector<uint8_t> as_arrays{1, 0, 0};
    auto snapshot = fx_.snapshot(testing::all_caches());
    auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/true, as_arrays);
    ASSERT_TRUE(values.ok()) << values.error().message();
    ASSERT_EQ(values->rows, oracle->size());
    for (size_t k = 0; k < oracle->size(); ++k) {
      ASSERT_EQ(values->ids[k], (*oracle)[k].id);
      for (size_t p = 0; p < names.size(); ++p) {
        auto it = (*oracle)[k].properties.find(names[p]);
        const core::PropertyValue* want = it == (*oracle)[k].properties.end() ? nullptr : &it->second;
        if (values->arrays[p]) {
          ASSERT_EQ(values->arrays[p]->present[k] != 0, want != nullptr) << k;
          if (want != nullptr) ASSERT_EQ(std::bit_cast<double>(values->arrays[p]->words[k]), *want->get_if<double>());
          continue;
        }
        const core::PropertyValue* got = values->value(p, k);
        ASSERT_EQ(got != nullptr, want != nullptr) << names[p] << " " << k;
        if (want != nullptr) ASSERT_EQ(*got, *want) << names[p] << " " << k;
      }
    }
  }

  testing::ReadFixture fx_;
  std::vector<NodeVersion> rows_;
  SstDescriptor table_;
  ObjectPath sidecar_path_;
};

TEST_F(TypedScanColumnsTest, ColdColumnReadFetchesTheTailAndThatColumnAlone) {
  const std::string bytes = sidecar();
  put_sidecar(bytes);
  const TypedColumnsTail tail = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(tail.kind, TypedColumnsTail::Kind::kDirectory);
  const uint64_t score_bytes = tail.directory->columns.at("score").length;
  const uint64_t city_bytes = tail.directory->columns.at("city").length;
  EXPECT_NE(tail.directory->columns.at("city").code_width, 0);

  SessionCaches caches = testing::all_caches();
  auto snapshot = fx_.snapshot(caches);
  fx_.store()->clear();
  const std::vector<std::string> score{"score"};
  auto read = typed_scan_columns(*snapshot, table_, score);
  ASSERT_TRUE(read[0]);
  expect_column(*read[0], "score");
  const auto [asked, gets] = sidecar_reads(bytes.size());
  EXPECT_EQ(gets, 2u);  // the tail, then the column
  EXPECT_EQ(asked, std::min<uint64_t>(kTypedColumnsTailRead, bytes.size()) + score_bytes);
  EXPECT_LT(asked * 2, bytes.size());
  EXPECT_EQ(table_gets(), 0u);

  // Another column fetches only its own bytes; all of them again, nothing.
  fx_.store()->clear();
  const std::vector<std::string> more{"city", "score", "name", "age", "absent"};
  auto all = typed_scan_columns(*snapshot, table_, more);
  EXPECT_EQ(sidecar_reads(bytes.size()), (std::pair<uint64_t, size_t>{city_bytes + tail.directory->columns.at("name").length, 2}));
  ASSERT_TRUE(all[0] && all[1] && all[2]);
  expect_column(*all[0], "city");
  expect_column(*all[1], "score");
  expect_column(*all[2], "name");
  EXPECT_FALSE(all[3]);  // untyped: the table answers
  ASSERT_TRUE(all[4]);   // held by no row
  EXPECT_EQ(all[4]->counts, std::vector<uint64_t>{kRows});
  fx_.store()->clear();
  (void)typed_scan_columns(*snapshot, table_, more);
  EXPECT_EQ(sidecar_reads(bytes.size()).second, 0u);
}

// Whatever is wrong with the side-car, the scan answers as the records do;
// typed_scan_columns answers for what is still whole.
TEST_F(TypedScanColumnsTest, DamagedCutMissingOrFormerSidecarsNeverChangeAnAnswer) {
  const std::string whole = sidecar();
  const TypedColumnsTail tail = read_typed_columns_tail(whole, whole.size());
  const TypedColumnEntry& score = tail.directory->columns.at("score");
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no side-car
    bool score_answered;
    bool city_answered;
  };
  std::string chunk_flipped = whole;
  chunk_flipped[score.offset + score.chunks[1].offset + 12] ^= 0x10;
  std::string directory_flipped = whole;
  directory_flipped[whole.size() - tail.directory_bytes.size() + 5] ^= 0x01;
  const std::vector<Case> cases{
      {"intact", whole, true, true},
      {"a score chunk flipped", chunk_flipped, false, true},
      {"the directory flipped", directory_flipped, false, false},
      {"cut short", whole.substr(0, whole.size() - 100), false, false},
      {"cut at the front", whole.substr(64), false, false},
      {"former layout", sidecar(true, /*former=*/true), true, true},
      {"missing", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes) put_sidecar(*c.bytes);
    else ASSERT_TRUE(fx_.store()->delete_object(sidecar_path_).ok());
    auto snapshot = fx_.snapshot(testing::all_caches());
    const std::vector<std::string> names{"score", "city"};
    auto read = typed_scan_columns(*snapshot, table_, names);
    EXPECT_EQ(read[0] != nullptr, c.score_answered);
    EXPECT_EQ(read[1] != nullptr, c.city_answered);
    if (read[0]) expect_column(*read[0], "score");
    if (read[1]) expect_column(*read[1], "city");
    expect_scan_answers(c.name);
  }
}

// A placed scan's rows give their ids from the side-car's id chunks (one
// chunk fetched per chunk asked), or from the table without them; with a
// node in memory the rows come with their ids instead.
TEST_F(TypedScanColumnsTest, PlacedRowsGiveTheIdsOfTheRowsAsked) {
  auto oracle = fx_.snapshot(SessionCaches{})->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(oracle.ok());
  const std::vector<size_t> asked{oracle->size() - 1, 0, 5000, 5001, 4, oracle->size() / 2};
  const std::vector<std::string> names{"score"};
  for (bool with_ids : {true, false}) {
    SCOPED_TRACE(with_ids ? "side-car with ids" : "side-car without ids");
    put_sidecar(sidecar(with_ids));
    auto snapshot = fx_.snapshot(testing::all_caches());
    auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/false, {}, /*places=*/true);
    ASSERT_TRUE(values.ok()) << values.error().message();
    ASSERT_TRUE(values->placed);
    EXPECT_TRUE(values->ids.empty());
    ASSERT_EQ(values->rows, oracle->size());
    fx_.store()->clear();
    auto ids = ids_at_places(*snapshot, *values, asked);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ((*ids)[i], (*oracle)[asked[i]].id) << asked[i];
    if (with_ids) {
      // Rows 0, 4, 5000 and 5001 lie in the first two chunks; the others in two more.
      const auto [bytes, gets] = sidecar_reads(0);
      EXPECT_EQ(gets, 4u);
      EXPECT_LE(bytes, 4 * uint64_t{kTypedIdChunkRows} * 16);
      EXPECT_EQ(table_gets(), 0u);
    }
  }
  core::PropertyMap properties;
  properties["score"] = core::PropertyValue(1.0);
  fx_.put_node(NodeVersion{nid(kRows + 1), 2, {"Person"}, properties});
  auto snapshot = fx_.snapshot(testing::all_caches());
  auto values = scan_label_values(*snapshot, "Person", names, {}, /*with_ids=*/false, {}, /*places=*/true);
  ASSERT_TRUE(values.ok());
  EXPECT_FALSE(values->placed);
  ASSERT_EQ(values->ids.size(), oracle->size() + 1);
  EXPECT_EQ(values->ids.back(), nid(kRows + 1));
}


// Every row's id at once, in table order, or nothing whatever is wrong
// with the side-car's ids (the table's own id column then answers).
TEST_F(TypedScanColumnsTest, TableIdsAreEveryRowsInOrderOrNone) {
  const std::string whole = sidecar();
  const TypedColumnsTail tail = read_typed_columns_tail(whole, whole.size());
  ASSERT_EQ(tail.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnsDirectory& directory = *tail.directory;
  ASSERT_GT(directory.id_chunks.size(), 2u);
  std::string flipped = whole;
  flipped[directory.ids_offset + directory.id_chunks[1].offset + 7] ^= 0x04;
  std::vector<NodeVersion> swapped = rows_;
  std::swap(swapped[kTypedIdChunkRows - 1], swapped[kTypedIdChunkRows]);  // across two chunks, each whole
  std::string model;
  for (const NodeVersion& row : rows_) model.append(reinterpret_cast<const char*>(row.id.data()), 16);
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no side-car
    bool answered;
  };
  const std::vector<Case> cases{
      {"intact", whole, true},
      {"an id chunk flipped", flipped, false},
      {"cut short", whole.substr(0, whole.size() - 100), false},
      {"without ids", sidecar(/*with_ids=*/false), false},
      {"former layout", sidecar(true, /*former=*/true), false},
      {"ids out of order", sidecar_of(swapped), false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes) put_sidecar(*c.bytes);
    else ASSERT_TRUE(fx_.store()->delete_object(sidecar_path_).ok());
    auto snapshot = fx_.snapshot(testing::all_caches());
    for (const char* read : {"first", "again, from the cache"}) {
      std::optional<SharedBytes> ids = typed_table_ids(*snapshot, table_);
      ASSERT_EQ(ids.has_value(), c.answered) << read;
      if (ids) EXPECT_TRUE(**ids == model) << read;
    }
    EXPECT_EQ(table_gets(), 0u);
  }
}

// A seek's few rows of a large table: read by the blocks that hold them
// where the side-car keeps block sums (a few KiB, not whole chunks), by
// whole chunks where it keeps none; the model's values either way, again
// from the cache without a read. A damaged block loses that column's
// answer (the table then answers), a damaged block of rows not asked
// loses nothing, and damaged sums have the column's chunks read whole.
TEST_F(TypedScanColumnsTest, RowValuesOfAFewRowsReadTheBlocksHoldingThem) {
  const std::string whole = sidecar_in(Layout::kBlockSums);
  const TypedColumnsTail tail = read_typed_columns_tail(whole, whole.size());
  ASSERT_EQ(tail.kind, TypedColumnsTail::Kind::kDirectory);
  ASSERT_EQ(tail.directory->block_bytes, kTypedSeekBlockBytes);
  const TypedColumnEntry& name = tail.directory->columns.at("name");
  const TypedColumnEntry& score = tail.directory->columns.at("score");
  ASSERT_EQ(name.chunks.size(), 2u);
  ASSERT_GT(name.chunks[0].bytes, 64 * uint64_t{kTypedSeekBlockBytes});
  ASSERT_GT(score.chunks[0].nulls, 0u);
  // Rows 8 and 17 hold no score, row 49 is a tombstone; rows in both chunks.
  const std::vector<uint32_t> rows{kTypedChunkRows + 10, 7, 49, 8, 17, kTypedChunkRows - 1};
  const std::vector<std::string> names{"name", "score", "city", "age", "absent"};
  auto name_block_flipped = [&](uint32_t row) {
    std::string bytes = whole;
    const std::string text = "n" + std::to_string(row + 1);
    const size_t at = bytes.find(text, name.offset + name.chunks[0].offset);
    bytes[at] ^= 0x20;
    return bytes;
  };
  std::string sums_flipped = whole;
  sums_flipped[name.block_sums_offset + 4] ^= 0x01;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<bool> answered;  // per name
    bool few_bytes_read;         // less than one name chunk
  };
  const std::vector<Case> cases{
      {"block sums", whole, {true, true, true, false, true}, true},
      {"without block sums", sidecar_in(Layout::kWithoutBlockSums), {true, true, true, false, true}, false},
      {"former layout", sidecar_in(Layout::kFormer), {false, false, false, false, false}, false},
      {"a block of a row asked flipped", name_block_flipped(7), {false, true, true, false, true}, true},
      {"a block of rows not asked flipped", name_block_flipped(40000), {true, true, true, false, true}, true},
      {"the name's block sums flipped: its chunks read whole", sums_flipped, {true, true, true, false, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_sidecar(c.bytes);
    auto snapshot = fx_.snapshot(testing::all_caches());
    fx_.store()->clear();
    for (const char* pass : {"cold", "again"}) {
      SCOPED_TRACE(pass);
      TypedValuesAt values = typed_row_values(*snapshot, table_, names, rows);
      ASSERT_EQ(values.size(), names.size());
      for (size_t n = 0; n < names.size(); ++n) {
        ASSERT_EQ(values[n].has_value(), c.answered[n]) << names[n];
        if (!values[n]) continue;
        for (size_t k = 0; k < rows.size(); ++k) {
          const core::PropertyValue* want = model_value(rows[k], names[n]);
          ASSERT_EQ((*values[n])[k].has_value(), want != nullptr) << names[n] << " row " << rows[k];
          if (want != nullptr) EXPECT_EQ(*(*values[n])[k], *want) << names[n] << " row " << rows[k];
        }
      }
      if (std::string(pass) == "cold") {
        if (c.name != "former layout") {
          EXPECT_EQ(sidecar_reads(c.bytes.size()).first < name.chunks[0].bytes, c.few_bytes_read);
        }
        fx_.store()->clear();
      } else if (c.answered[0]) {
        EXPECT_EQ(sidecar_reads(c.bytes.size()).second, 0u);
      }
    }
    EXPECT_EQ(table_gets(), 0u);
  }
  // A stream of seeks: the first lookups of a chunk read its blocks, a
  // later one the whole chunk, which the ones after read in place.
  put_sidecar(whole);
  auto snapshot = fx_.snapshot(testing::all_caches());
  const std::vector<std::string> one{"name"};
  const std::vector<uint32_t> row{7};
  std::vector<uint64_t> asked;
  for (int call = 0; call < 8; ++call) {
    fx_.store()->clear();
    TypedValuesAt values = typed_row_values(*snapshot, table_, one, row);
    ASSERT_TRUE(values[0].has_value());
    EXPECT_EQ(*(*values[0])[0], *model_value(7, "name"));
    asked.push_back(sidecar_reads(whole.size()).first);
  }
  EXPECT_GT(asked[0], 0u);
  EXPECT_LT(asked[0], name.chunks[0].bytes);
  const auto whole_read = std::find(asked.begin(), asked.end(), name.chunks[0].bytes);
  ASSERT_NE(whole_read, asked.end());
  for (auto later = whole_read + 1; later != asked.end(); ++later) EXPECT_EQ(*later, 0u);
}

TEST_F(TypedScanColumnsTest, ValuesInChunksFetchOnlyTheChunksHoldingTheRows) {
  const std::string whole = sidecar();
  put_sidecar(whole);
  const TypedColumnsTail tail = read_typed_columns_tail(whole, whole.size());
  const TypedColumnEntry& name = tail.directory->columns.at("name");
  ASSERT_EQ(name.code_width, 0);
  ASSERT_EQ(name.chunks.size(), 2u);
  auto snapshot = fx_.snapshot(testing::all_caches());
  (void)typed_values_in_chunks(*snapshot, table_, "absent", {});  // the tail, read once
  const std::vector<uint32_t> first{kTypedChunkRows - 1, 0, 49, 7};  // row 49 is a tombstone
  for (const std::string& column : {std::string("name"), std::string("score")}) {
    fx_.store()->clear();
    auto values = typed_values_in_chunks(*snapshot, table_, column, first);
    ASSERT_TRUE(values.has_value()) << column;
    for (size_t k = 0; k < first.size(); ++k) {
      const core::PropertyValue* want = model_value(first[k], column);
      ASSERT_EQ((*values)[k].has_value(), want != nullptr) << column << " row " << first[k];
      if (want != nullptr) EXPECT_EQ(*(*values)[k], *want) << column << " row " << first[k];
    }
    const TypedColumnEntry& entry = tail.directory->columns.at(column);
    EXPECT_EQ(sidecar_reads(whole.size()), (std::pair<uint64_t, size_t>{entry.chunks[0].bytes, 1})) << column;
  }
  // Again: from the cache. A row of the second chunk fetches that chunk.
  fx_.store()->clear();
  const std::vector<uint32_t> both{3, kTypedChunkRows + 10};
  auto values = typed_values_in_chunks(*snapshot, table_, "name", both);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*(*values)[1], *model_value(kTypedChunkRows + 10, "name"));
  EXPECT_EQ(sidecar_reads(whole.size()), (std::pair<uint64_t, size_t>{name.chunks[1].bytes, 1}));
  EXPECT_EQ(table_gets(), 0u);
  // No answer: a coded or untyped column, a row past the table, a damaged chunk.
  EXPECT_FALSE(typed_values_in_chunks(*snapshot, table_, "city", first).has_value());
  EXPECT_FALSE(typed_values_in_chunks(*snapshot, table_, "age", first).has_value());
  const std::vector<uint32_t> past{static_cast<uint32_t>(kRows)};
  EXPECT_FALSE(typed_values_in_chunks(*snapshot, table_, "name", past).has_value());
  std::string flipped = whole;
  flipped[name.offset + name.chunks[1].offset + 30] ^= 0x02;
  put_sidecar(flipped);
  auto cold = fx_.snapshot(testing::all_caches());
  EXPECT_TRUE(typed_values_in_chunks(*cold, table_, "name", first).has_value());
  EXPECT_FALSE(typed_values_in_chunks(*cold, table_, "name", both).has_value());
  // A name no row holds: no values.
  auto absent = typed_values_in_chunks(*cold, table_, "absent", first);
  ASSERT_TRUE(absent.has_value());
  for (const auto& value : *absent) EXPECT_FALSE(value.has_value());
}
}  // namespace
}  // namespace velkor::storage
