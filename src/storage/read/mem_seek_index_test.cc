#include "storage/read/mem_seek_index.h"

#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

std::vector<core::NodeId> ids_of(const MemSeekIndex& index, const core::PropertyValue& value) {
  auto found = index.find(*seek_key(0, value));
  return found == index.end() ? std::vector<core::NodeId>() : found->second;
}

// An index answers for its own map only: the same map gets the kept index,
// a later map (one more commit) its own, and kinds, labels and tombstones
// count as the seeks count them.
TEST(MemSeekIndexTest, OneIndexPerMapLabelAndProperty) {
  testing::ReadFixture fx;
  fx.put_node(NodeVersion{nid(1), 1, {"P"}, props({{"v", int64_t{1}}})});
  fx.put_node(NodeVersion{nid(2), 2, {"P"}, props({{"v", 1.0}})});
  fx.put_node(NodeVersion{nid(3), 3, {"Q"}, props({{"v", int64_t{1}}})});
  fx.put_node(NodeVersion{nid(4), 4, {"P", "Q"}, props({{"v", int64_t{1}}})});
  fx.put_node(NodeVersion{nid(5), 5, {"P"}, std::nullopt});
  const core::NameInterner& labels = fx.manifest().label_dict;
  MemSeekIndexes kept;
  std::shared_ptr<const MemMap> first = fx.memtable().view();
  auto a = kept.get(first, labels, "P", "v").value();
  EXPECT_EQ(kept.get(first, labels, "P", "v").value(), a);
  EXPECT_EQ(ids_of(*a, int64_t{1}), (std::vector<core::NodeId>{nid(1), nid(4)}));
  EXPECT_EQ(ids_of(*a, 1.0), std::vector<core::NodeId>{nid(2)});
  EXPECT_EQ(ids_of(*kept.get(first, labels, "Q", "v").value(), int64_t{1}),
            (std::vector<core::NodeId>{nid(3), nid(4)}));

  fx.put_node(NodeVersion{nid(1), 6, {"P"}, props({{"v", int64_t{2}}})});
  std::shared_ptr<const MemMap> second = fx.memtable().view();
  auto b = kept.get(second, labels, "P", "v").value();
  EXPECT_NE(b, a);
  EXPECT_EQ(ids_of(*b, int64_t{1}), std::vector<core::NodeId>{nid(4)});
  EXPECT_EQ(ids_of(*b, int64_t{2}), std::vector<core::NodeId>{nid(1)});
}

}  // namespace
}  // namespace velkor::storage
