/*
 * Checks packaging against real encoded edge tables and a real Bloom filter. The cases cover ids
 * and names per direction, edge type names that look like path traversal, and the side-car's name,
 * sizes and round trip through its decoder. They share one namespace location and a one-edge table
 * helper.
 */
#include "storage/sst/sst_packaging.h"

#include <gtest/gtest.h>

#include "storage/namespace_paths.h"
#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/edges/edge_sst_test_support.h"

namespace velkor::storage {
namespace {

using testing::edge;
using testing::id_of;

const NamespaceLocation kLocation{"tenants", "ns1"};

// One edge with LSN 9, so the expected row count is 1 and the expected max_lsn is 9. The layout
// says KNOWS whatever name a test later passes to package_edge_sst, which takes the scope and file
// name from its own argument.
EncodedEdgeSst small_table(bool inverse) {
  EdgeSstLayout l = edge_sst_layout("KNOWS", nullptr, inverse);
  return encode_edge_sst(l, std::vector<EdgeSstRecord>{edge(id_of(1), id_of(2), 9)}).value();
}

TEST(SstPackaging, ForwardAndInverseTablesGetTheirOwnIdsAndNames) {
  PendingSst fwd = package_edge_sst(kLocation, "KNOWS", false, small_table(false)).value();
  PendingSst inv = package_edge_sst(kLocation, "KNOWS", true, small_table(true)).value();
  // No id is passed in either call, so each one draws its own.
  EXPECT_NE(fwd.descriptor.id, inv.descriptor.id);
  EXPECT_EQ(fwd.descriptor.kind, SstKind::kEdgesFwd);
  EXPECT_EQ(inv.descriptor.kind, SstKind::kEdgesInv);
  EXPECT_EQ(fwd.descriptor.path, "sst/level0/" + core::format_node_id(fwd.descriptor.id) + "-edges-fwd-KNOWS.csr");
  EXPECT_EQ(inv.object_path.text(),
            "tenants/ns1/sst/level0/" + core::format_node_id(inv.descriptor.id) + "-edges-inv-KNOWS.csr");
  EXPECT_EQ(fwd.descriptor.scope, "KNOWS");
  EXPECT_EQ(fwd.descriptor.row_count, 1u);
  EXPECT_EQ(fwd.descriptor.size_bytes, fwd.table_bytes->size());
  EXPECT_EQ(fwd.descriptor.max_lsn, 9u);
  EXPECT_FALSE(fwd.bloom.has_value());  // a small table has no side-car
  EXPECT_EQ(std::get<EdgesStats>(fwd.descriptor.kind_specific).key_count, 1u);
}

TEST(SstPackaging, NamesWithSlashesAndDotsStayInsideTheNamespace) {
  for (std::string name : {"a/../../../etc", "..", "../x", "a/b"}) {
    PendingSst p = package_edge_sst(kLocation, name, false, small_table(false)).value();
    EXPECT_TRUE(p.object_path.has_prefix(namespace_root(kLocation))) << p.object_path.text();
    for (std::string_view segment : p.object_path.segments()) {
      EXPECT_NE(segment, "..") << p.object_path.text();
      EXPECT_NE(segment, ".") << p.object_path.text();
    }
    // The reader side rebuilds the same object from the recorded relative path.
    EXPECT_EQ(object_path_from_text("tenants/ns1/" + p.descriptor.path), p.object_path);
  }
}

TEST(SstPackaging, BloomSideCarIsNamedFromTheTableAndDescribed) {
  BloomFilter filter = make_bloom_filter(100);
  bloom_insert(filter, id_of(1).data());
  core::Uuid id = core::Uuid::new_v7();
  auto sidecar = build_bloom_sidecar(kLocation, id, "nodes", "", filter).value();
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->descriptor.path, "sst/level0/" + core::format_node_id(id) + "-nodes-.bloom");
  // Four blocks of 32 bytes make 128 bytes, and 36 more bytes surround them, 164 in total. Four
  // blocks fit the request: 100 keys at 10 bits need 1000 bits, and four 256-bit blocks hold 1024.
  EXPECT_EQ(sidecar->descriptor.size_bytes, 36u + 32u * 4u);
  EXPECT_EQ(sidecar->descriptor.block_count, 4u);
  // Counts the single insert above, not the 100 keys the filter was sized for.
  EXPECT_EQ(sidecar->descriptor.key_count, 1u);
  EXPECT_EQ(sidecar->descriptor.bits_per_key, 10);
  EXPECT_EQ(decode_bloom_sidecar(sidecar->descriptor.path, sidecar->bytes).value(), filter);
  EXPECT_FALSE(build_bloom_sidecar(kLocation, id, "nodes", "", std::nullopt).value().has_value());
}

}  // namespace
}  // namespace velkor::storage
