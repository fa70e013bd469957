/*
 * Checks that a damaged or wrongly described node table is refused, or still answers lookups
 * correctly. Each test writes a small table in memory with write_node_sst, then changes either the
 * descriptor or chosen bytes of the encoded object. Descriptor and schema cases go through
 * node_table_metadata and then check_node_table, and compare whole error texts. Byte damage cases
 * open the changed copy with open_node_sst and look up ids with find_node_in_sst, because what
 * matters there is the answer a reader gets.
 */
#include "storage/sst/table_validation.h"

#include <functional>

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_test_support.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {
namespace {

using core::DataType;
using K = DataType::Kind;
using testing::node_id;
using testing::NodeRows;

// The tables live in memory, so this path is not opened by the tests; it matters because the error
// texts must contain it.
constexpr const char* kPath = "sst/level0/t-nodes.parquet";

// A table of three rows (ids 1..3, LSNs 10..30) and
// the descriptor a flush gives it.
struct Table {
  EncodedNodeSst encoded;
  SstDescriptor descriptor;
};

// The middle row is a tombstone and the two live rows carry different properties, so the table's
// first and last ids and LSNs come from live rows while one row has no values at all.
Table three_rows() {
  NodeRows rows;
  rows.live(node_id(1), 10, {{"a", int64_t{1}}}, {}, 1)
      .tombstone(node_id(2), 20)
      .live(node_id(3), 30, {{"b", std::string("x")}}, {}, 2);
  Table t{write_node_sst(core::LabelDef{}, rows.rows()).value(), {}};
  t.descriptor = testing::descriptor_of(t.encoded, kPath);
  return t;
}

// Folds both stages into one string: a footer that does not parse gives its own message, a failed
// table check gives that one, and a pass gives "ok". The table's own bytes supply the object size,
// so a changed size_bytes in `d` disagrees with it. The empty schema and property list match a
// table written without declared properties.
std::string check(const Table& t, const SstDescriptor& d) {
  auto metadata = node_table_metadata(kPath, t.encoded.bytes);
  if (!metadata.ok()) return metadata.error().message();
  auto r = check_node_table(kPath, d, t.encoded.bytes->size(), **metadata, *node_sst_file_schema({}), {});
  return r.ok() ? "ok" : r.error().message();
}

TEST(TableValidation, TableAgreeingWithItsDescriptorPasses) {
  Table t = three_rows();
  EXPECT_EQ(check(t, t.descriptor), "ok");
}

TEST(TableValidation, DescriptorMismatchesNameTheTableAndBothValues) {
  Table t = three_rows();
  const std::string size = std::to_string(t.descriptor.size_bytes);
  const std::string at = std::string("corrupted artefact at ") + kPath + ": ";
  const std::string id1 = "01000000000000000000000000000001";
  const std::string id3 = "01000000000000000000000000000003";
  // `change` edits one descriptor field and `message` is the full text expected from it, so a case
  // also fails when another check reports first.
  struct Case {
    const char* name;
    std::function<void(SstDescriptor&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"size", [](SstDescriptor& d) { d.size_bytes += 1; },
       at + "node table object of " + size + " bytes differs from the descriptor's size_bytes " +
           std::to_string(t.descriptor.size_bytes + 1)},
      {"row count", [](SstDescriptor& d) { d.row_count = 2; },
       at + "node table row count 3 differs from the descriptor's 2"},
      {"min key", [](SstDescriptor& d) { d.min_key = node_id(0); },
       at + "node table first node_id " + id1 + " differs from the descriptor's min_key " +
           "01000000000000000000000000000000"},
      {"max key", [](SstDescriptor& d) { d.max_key = node_id(4); },
       at + "node table last node_id " + id3 + " differs from the descriptor's max_key " +
           "01000000000000000000000000000004"},
      {"min lsn", [](SstDescriptor& d) { d.min_lsn = 11; },
       at + "node table LSN range 10..30 differs from the descriptor's 11..30"},
      {"max lsn", [](SstDescriptor& d) { d.max_lsn = 31; },
       at + "node table LSN range 10..30 differs from the descriptor's 10..31"},
  };
  // Each case starts from a fresh copy of the matching descriptor, so exactly one field differs
  // when the check runs.
  for (const Case& c : cases) {
    SstDescriptor d = t.descriptor;
    c.change(d);
    EXPECT_EQ(check(t, d), c.message) << c.name;
  }
}

TEST(TableValidation, SchemaOtherThanTheLayoutIsRefused) {
  Table t = three_rows();
  auto metadata = node_table_metadata(kPath, t.encoded.bytes).value();
  // The table was written without declared properties, but the check is told of one, `age`. The
  // layout then expects one more column than the footer has, 7 against 6.
  std::vector<core::PropertyDefRepr> declared = {testing::prop("age", DataType::of(K::kInt64))};
  auto r = check_node_table(kPath, t.descriptor, t.encoded.bytes->size(), *metadata,
                            *node_sst_file_schema(declared), declared);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), std::string("corrupted artefact at ") + kPath +
                                     ": node table has 6 Parquet columns, the layout 7");
}

TEST(TableValidation, TruncatedOrEmptyObjectIsACorruptedTable) {
  Table t = three_rows();
  // The first 100 bytes leave out the footer at the object's end. The comparison covers only the
  // start of the message, since the rest is the Parquet library's own wording.
  std::string head = t.encoded.bytes->substr(0, 100);
  auto r = node_table_metadata(kPath, make_shared_bytes(std::move(head)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(std::string("corrupted artefact at ") + kPath + ": unreadable footer: ", 0),
            0u)
      << r.error().message();
  // An empty object has to come back as an error as well, with no bytes there to read a footer
  // from.
  EXPECT_FALSE(node_table_metadata(kPath, make_shared_bytes(std::string())).ok());
}

// Each data and dictionary page carries a CRC-32: a changed byte inside a
// page is refused by the reader rather than decoded into other values.
TEST(TableValidation, DamagedPageIsRefusedByItsChecksum) {
  Table t = three_rows();
  auto metadata = node_table_metadata(kPath, t.encoded.bytes).value();
  auto chunk = metadata->RowGroup(0)->ColumnChunk(0);  // node_id
  // A dictionary page, when there is one, comes before the data pages, so the chunk starts there.
  // Adding the compressed size of the whole chunk gives its end.
  int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  int64_t end = start + chunk->total_compressed_size();
  std::string damaged = *t.encoded.bytes;
  damaged[static_cast<size_t>(end - 1)] ^= 0x01;  // the last byte of the chunk's last page
  // Opening has to succeed, since value() is taken at once: the flipped bit lies in a page body
  // and shows up only when the lookup decodes that page.
  auto reader = open_node_sst(core::LabelDef{}, make_shared_bytes(std::move(damaged))).value();
  std::string dictionary[] = {"L"};
  auto found = find_node_in_sst(reader, {}, node_id(3), dictionary, "L");
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message().find("CRC"), std::string::npos) << found.error().message();
}

// The page index has no checksum: whatever byte of it is changed, a point
// lookup still finds each row's own cells (or fails), never another row's
// and never "absent" for a row that is there.
TEST(TableValidation, DamagedPageIndexNeverMisleadsALookup) {
  // Ids are multiples of three, 3 to 120, so there are gaps to probe. Row i has LSN i and value i,
  // so a cell taken from another row makes the states differ.
  NodeRows rows;
  for (uint64_t i = 1; i <= 40; ++i) rows.live(node_id(i * 3), i, {{"n", int64_t(i)}}, {0});
  auto encoded = write_node_sst(core::LabelDef{}, rows.rows()).value();
  auto metadata = node_table_metadata(kPath, encoded.bytes).value();
  std::string dictionary[] = {"L"};
  // Nullopt means that opening or lookup failed, which the test allows. An absent row is a real
  // answer, NodeRowAbsent, and is kept apart from failure.
  auto lookup = [&](const std::string& bytes, const IdBytes& id) -> std::optional<NodeRowState> {
    auto reader = open_node_sst(core::LabelDef{}, make_shared_bytes(bytes));
    if (!reader.ok()) return std::nullopt;
    auto found = find_node_in_sst(*reader, {}, id, dictionary, "L");
    if (!found.ok()) return std::nullopt;
    return *found;
  };
  // First, middle and last ids of the table, then 61, which falls between 60 and 63, and 200,
  // which lies past the maximum.
  std::vector<IdBytes> probes = {node_id(3), node_id(60), node_id(120), node_id(61), node_id(200)};
  std::vector<std::optional<NodeRowState>> expected;
  // The undamaged table gives the expected answers; the two assertions below make sure that they
  // include both a live and an absent row.
  for (const IdBytes& id : probes) expected.push_back(lookup(*encoded.bytes, id));
  ASSERT_TRUE(expected[0] && std::holds_alternative<NodeRowLive>(*expected[0]));
  ASSERT_TRUE(expected[3] && std::holds_alternative<NodeRowAbsent>(*expected[3]));

  int flips = 0;
  for (int c = 0; c < metadata->num_columns(); ++c) {
    auto chunk = metadata->RowGroup(0)->ColumnChunk(c);
    for (const auto& location : {chunk->GetColumnIndexLocation(), chunk->GetOffsetIndexLocation()}) {
      ASSERT_TRUE(location.has_value());
      for (int64_t at = location->offset; at < location->offset + location->length; ++at) {
        // Damage starts from a clean copy each time, so one byte is wrong at a time, with all
        // eight of its bits inverted.
        std::string damaged = *encoded.bytes;
        damaged[static_cast<size_t>(at)] ^= 0xFF;
        ++flips;
        for (size_t p = 0; p < probes.size(); ++p) {
          std::optional<NodeRowState> got = lookup(damaged, probes[p]);
          if (got) EXPECT_EQ(*got, *expected[p]) << "byte " << at << " probe " << p;
        }
      }
    }
  }
  // Guards against a test that passes because the index locations were nearly empty and hardly any
  // byte was tried.
  EXPECT_GT(flips, 100);
}

// Row-group statistics other than the table's ends are not tied to the
// descriptor: a damaged maximum that narrows the first group (ordering
// kept) must not make the lookup of its last id answer "absent".
TEST(TableValidation, NarrowedRowGroupBoundDoesNotHideARow) {
  NodeRows rows;
  // Eight rows more than one group holds gives two row groups, the first of them full.
  const uint64_t count = static_cast<uint64_t>(kNodeRowGroupRows) + 8;
  for (uint64_t i = 1; i <= count; ++i) rows.tombstone(node_id(i), i);
  auto encoded = write_node_sst(core::LabelDef{}, rows.rows()).value();
  auto metadata = node_table_metadata(kPath, encoded.bytes).value();
  ASSERT_EQ(metadata->num_row_groups(), 2);
  const IdBytes last_of_first = node_id(static_cast<uint64_t>(kNodeRowGroupRows));
  std::string max(reinterpret_cast<const char*>(last_of_first.data()), 16);
  std::string damaged = *encoded.bytes;
  // A Parquet file ends with the footer metadata, its 4-byte length and a 4-byte magic, hence the
  // 8. Searching from here leaves the same id in the data pages untouched.
  size_t footer = damaged.size() - 8 - metadata->size();
  int copies = 0;  // the footer may hold the bound in both its old and new statistics fields
  // Lowering the first group's maximum by one id keeps it below the second group's minimum, so the
  // groups still look ascending and disjoint.
  const IdBytes lower = node_id(static_cast<uint64_t>(kNodeRowGroupRows) - 1);  // the maximum one id lower
  for (size_t at = damaged.find(max, footer); at != std::string::npos; at = damaged.find(max, at + 16)) {
    damaged.replace(at, 16, reinterpret_cast<const char*>(lower.data()), 16);
    ++copies;
  }
  // Without a replaced copy the lookup below would run on an undamaged table and prove nothing.
  ASSERT_GT(copies, 0);
  auto reader = open_node_sst(core::LabelDef{}, make_shared_bytes(damaged)).value();
  std::string dictionary[] = {"L"};
  auto found = find_node_in_sst(reader, {}, last_of_first, dictionary, "L");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Row i was written as a tombstone with LSN i, so the last row of the first group carries the
  // group's row count as its LSN.
  EXPECT_EQ(*found, NodeRowState(NodeRowTombstone{static_cast<uint64_t>(kNodeRowGroupRows)}));
}

// Covers a line break between two parts, which becomes "; ", a trailing break and outer spaces,
// which are dropped, and empty text, which stays empty.
TEST(TableValidation, LibraryTextIsOneLine) {
  EXPECT_EQ(library_text("Couldn't deserialize thrift: TProtocolException: Invalid data\n"
                         "Deserializing page header failed.\n"),
            "Couldn't deserialize thrift: TProtocolException: Invalid data; Deserializing page header failed.");
  EXPECT_EQ(library_text(" plain "), "plain");
  EXPECT_EQ(library_text(""), "");
}

}  // namespace
}  // namespace velkor::storage
