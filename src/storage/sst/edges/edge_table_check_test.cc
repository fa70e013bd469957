/*
 * Packages a small edge table in memory, opens its bytes again and runs the check on the two
 * halves. One test expects agreement in both directions; the other keeps the opened table fixed
 * and alters the descriptor one field at a time, expecting a corrupted error that names that field
 * and the descriptor's path.
 */
#include "storage/sst/edges/edge_table_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/namespace_paths.h"
#include "storage/sst/edges/edge_sst_test_support.h"
#include "storage/sst/sst_packaging.h"

namespace velkor::storage {
namespace {

using testing::edge;
using testing::id_of;

const NamespaceLocation kLocation{"tenants", "ns1"};

PendingSst packaged(std::string_view type, bool inverse) {
  // Two edges with four different ids, so the altered values used below (3 edges, 1 key, id 5 as
  // the last key) cannot match by chance.
  std::vector<EdgeSstRecord> records{edge(id_of(1), id_of(2), 7), edge(id_of(3), id_of(4), 9)};
  EncodedEdgeSst encoded = write_edge_sst(type, nullptr, records, inverse).value();
  return package_edge_sst(kLocation, type, inverse, std::move(encoded)).value();
}

TEST(EdgeTableCheck, ATableMatchesTheDescriptorPackagedWithIt) {
  for (bool inverse : {false, true}) {
    PendingSst table = packaged("KNOWS", inverse);
    EdgeSstReader frame = open_edge_sst(table.table_bytes).value();
    EXPECT_TRUE(check_edge_table(table.descriptor, frame).ok());
  }
}

TEST(EdgeTableCheck, AnotherTablesObjectIsRefused) {
  PendingSst knows = packaged("KNOWS", false);
  EdgeSstReader frame = open_edge_sst(knows.table_bytes).value();
  struct Case {
    std::string what;
    std::function<void(SstDescriptor&)> change;
  };
  // The labels must equal the words the check puts in its message, since they are searched for
  // there.
  const std::vector<Case> cases = {
      {"type hash", [](SstDescriptor& d) { d.scope = "LIKES"; }},
      {"direction", [](SstDescriptor& d) { d.kind = SstKind::kEdgesInv; }},
      {"edge count", [](SstDescriptor& d) { d.row_count = 3; }},
      {"key count", [](SstDescriptor& d) { std::get<EdgesStats>(d.kind_specific).key_count = 1; }},
      {"key range", [](SstDescriptor& d) { d.max_key = id_of(5); }},
      {"LSN range", [](SstDescriptor& d) { d.min_lsn = 8; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case: if changes piled up, the altered scope would fail the type hash
    // first and hide every later branch.
    SstDescriptor listed = knows.descriptor;
    c.change(listed);
    StorageResult<void> checked = check_edge_table(listed, frame);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().kind(), StorageError::Kind::kCorrupted) << c.what;
    EXPECT_NE(checked.error().message().find("edge table " + c.what + " "), std::string::npos)
        << checked.error().message();
    EXPECT_NE(checked.error().message().find(listed.path), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace velkor::storage
