// Reads refuse a node table that disagrees with its descriptor, or whose
// bytes are damaged, with an error naming the table; whole-object reads,
// ranged reads and scans alike.
#include <functional>

#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

// A scan reads a large table by ranges, its footer first; a small one
// whole. Both must refuse a damaged table with the same error.
enum class Read { kLookup, kRangedLookup, kScan, kRangedScan };

std::string read_error(testing::ReadFixture& fx, Read read) {
  SessionCaches caches = testing::all_caches();
  auto snap = fx.snapshot(caches);
  if (read == Read::kRangedLookup || read == Read::kRangedScan) snap->TEST_set_ranged_read_threshold(1);
  if (read == Read::kScan || read == Read::kRangedScan) {
    auto r = snap->scan_label_nodes("Person", std::nullopt, {});
    return r.ok() ? "ok" : r.error().message();
  }
  auto r = snap->lookup_node("Person", nid(2));
  return r.ok() ? "ok" : r.error().message();
}

struct Table {
  testing::ReadFixture fx;
  SstDescriptor* descriptor = nullptr;
  std::string at;  // "corrupted artefact at <path>: "

  Table() {
    std::vector<NodeVersion> rows;
    for (uint64_t i = 1; i <= 3; ++i) rows.push_back(NodeVersion{nid(i), 10 * i, {"Person"}, props({{"n", int64_t(i)}})});
    descriptor = &fx.add_node_table("Person", std::move(rows));
    at = "corrupted artefact at " + descriptor->path + ": ";
  }
};

TEST(DamagedTableRead, DescriptorMismatchFailsEveryRead) {
  struct Case {
    const char* name;
    std::function<void(SstDescriptor&)> change;
    std::string detail;
    std::vector<Read> reads;
  };
  std::vector<Case> cases = {
      {"row count", [](SstDescriptor& d) { d.row_count = 4; },
       "node table row count 3 differs from the descriptor's 4",
       {Read::kLookup, Read::kRangedLookup, Read::kScan, Read::kRangedScan}},
      {"LSN range", [](SstDescriptor& d) { d.max_lsn = 31; },
       "node table LSN range 10..30 differs from the descriptor's 10..31",
       {Read::kLookup, Read::kRangedLookup, Read::kScan, Read::kRangedScan}},
      {"key range", [](SstDescriptor& d) { d.min_key = nid(0).bytes(); },
       "node table first node_id 00000000000000000000000000000001 differs from the descriptor's min_key "
       "00000000000000000000000000000000",
       {Read::kLookup, Read::kRangedLookup, Read::kScan, Read::kRangedScan}},
  };
  for (const Case& c : cases) {
    for (Read read : c.reads) {
      Table t;
      c.change(*t.descriptor);
      EXPECT_EQ(read_error(t.fx, read), t.at + c.detail) << c.name << " read " << static_cast<int>(read);
    }
  }
  Table t;
  uint64_t size = t.descriptor->size_bytes;
  t.descriptor->size_bytes = size - 1;
  for (Read read : {Read::kLookup, Read::kScan}) {
    EXPECT_EQ(read_error(t.fx, read), t.at + "node table object of " + std::to_string(size) +
                                          " bytes differs from the descriptor's size_bytes " +
                                          std::to_string(size - 1));
  }
}

TEST(DamagedTableRead, DamagedPageFailsWithTheTableNamed) {
  Table t;
  ObjectPath path = object_path(t.fx.ns().location, {t.descriptor->path});
  std::string bytes = t.fx.store()->get(path).value().bytes;
  bytes[4 + 40] ^= 0x01;  // inside the first column chunk's pages, past its page header
  ASSERT_TRUE(t.fx.store()->put(path, bytes).ok());
  for (Read read : {Read::kLookup, Read::kScan}) {
    std::string error = read_error(t.fx, read);
    EXPECT_EQ(error.rfind(t.at, 0), 0u) << error;
  }
}

// The footer's verdict counts before anything the row group reads would
// find, and a footer that failed it is not kept as checked: a second scan
// through the same caches fails alike.
TEST(DamagedTableRead, RangedScanGivesTheWholeTableErrorEveryTime) {
  const std::string detail =
      "node table first node_id 00000000000000000000000000000001 differs from the descriptor's min_key "
      "00000000000000000000000000000000";
  for (bool damaged_page : {false, true}) {
    Table t;
    t.descriptor->min_key = nid(0).bytes();
    if (damaged_page) {
      ObjectPath path = object_path(t.fx.ns().location, {t.descriptor->path});
      std::string bytes = t.fx.store()->get(path).value().bytes;
      bytes[4 + 40] ^= 0x01;
      ASSERT_TRUE(t.fx.store()->put(path, bytes).ok());
    }
    EXPECT_EQ(read_error(t.fx, Read::kScan), t.at + detail) << damaged_page;
    SessionCaches caches = testing::all_caches();
    auto snap = t.fx.snapshot(caches);
    snap->TEST_set_ranged_read_threshold(1);
    for (int scan = 0; scan < 2; ++scan) {
      auto r = snap->scan_label_nodes("Person", std::nullopt, {});
      EXPECT_EQ(r.ok() ? "ok" : r.error().message(), t.at + detail) << damaged_page << " scan " << scan;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
