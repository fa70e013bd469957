// A stored record whose text no reader accepts (bytes that are not UTF-8,
// as a writer that did not check them left in its log) fails every read
// that meets it with an error naming the node or edge and the property.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;

constexpr std::string_view kBadText = "{\"properties\":{\"d\":\"a\xA0" "b\",\"ok\":1},\"schema_version\":1,\"labels\":[]}";

std::string expected_prefix(std::string_view what) {
  return "json error: " + std::string(what) + ": property `d`: invalid unicode code point at line 1 column ";
}

TEST(UndecodableRecordTest, ReadsNameTheNodeOrEdgeAndTheProperty) {
  testing::ReadFixture fx;
  fx.put_raw(MemKey::node(nid(1)), 1, std::string(kBadText));
  fx.put_raw(MemKey::edge("R", nid(2), nid(3)), 2, "{\"properties\":{\"d\":\"a\xA0" "b\"},\"schema_version\":1}");
  SessionCaches caches;
  caches.property_indexes = std::make_shared<PropertyIndexRegistry>();
  auto snap = fx.snapshot(caches);

  auto node = snap->lookup_node("L", nid(1));
  ASSERT_FALSE(node.ok());
  EXPECT_TRUE(node.error().message().starts_with(expected_prefix("node " + core::format_node_id(nid(1)))))
      << node.error().message();

  const std::string edge = "edge R " + core::format_node_id(nid(2)) + " -> " + core::format_node_id(nid(3));
  for (auto result : {snap->out_edges("R", nid(2)), snap->in_edges("R", nid(3)), snap->scan_edge_type_edges("R")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with(expected_prefix(edge))) << result.error().message();
  }
}

}  // namespace
}  // namespace velkor::storage
