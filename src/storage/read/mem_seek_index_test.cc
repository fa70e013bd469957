#include "storage/read/mem_seek_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "storage/read/read_test_support.h"
#include "storage/sst/equality_seek_index.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

std::vector<core::NodeId> ids_of(const MemSeekIndex& index, const core::PropertyValue& value) {
  return index.find(*seek_key(0, value));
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

// Each commit's map is indexed from the records it shares with the map
// before and those it changed; every step's index is the one a plain model
// of the nodes gives: value changes, relabels both ways, a value removed, a
// deletion, a node put back, a label first seen between two builds, and
// more changes at once than an index keeps beside the map it was built from.
TEST(MemSeekIndexTest, LaterMapsAnswerAsTheirNodes) {
  testing::ReadFixture fx;
  struct Model {
    std::vector<std::string> labels;
    std::optional<int64_t> v;
  };
  std::map<core::NodeId, Model> model;  // absent: deleted
  uint64_t lsn = 0;
  auto put = [&](int id, std::vector<std::string> labels, std::optional<int64_t> v) {
    core::PropertyMap properties;
    if (v) properties.emplace("v", *v);
    fx.put_node(NodeVersion{nid(id), ++lsn, labels, properties});
    model[nid(id)] = Model{std::move(labels), v};
  };
  auto remove = [&](int id) {
    fx.put_node(NodeVersion{nid(id), ++lsn, {}, std::nullopt});
    model.erase(nid(id));
  };
  const std::vector<std::function<void()>> steps = {
      [&] {
        for (int id = 1; id <= 6; ++id) put(id, {"P"}, id % 3);
        put(7, {"Q"}, 1);
      },
      [&] { put(2, {"P"}, 0); },               // a value changed
      [&] { put(3, {"Q"}, 0); },               // relabelled away
      [&] { put(7, {"P", "Q"}, 1); },          // relabelled to
      [&] { put(4, {"P"}, std::nullopt); },    // the value removed
      [&] { remove(5); },                      // deleted
      [&] { put(5, {"P"}, 2); },               // put back
      [&] { put(8, {"R", "P"}, 1); },          // a label the dictionary lacked
      [&] { put(1, {"R"}, 1); },
      [&] {  // more changes than the index keeps beside its base
        for (int id = 100; id < 400; ++id) put(id, {"P"}, id % 5);
      },
      [&] {
        put(100, {"P"}, 9);
        remove(101);
        put(2, {"P"}, 4);
      },
  };
  MemSeekIndexes kept;
  for (size_t step = 0; step < steps.size(); ++step) {
    steps[step]();
    std::map<std::string, std::vector<core::NodeId>> expected;
    for (const auto& [id, node] : model) {
      if (node.v && std::find(node.labels.begin(), node.labels.end(), "P") != node.labels.end()) {
        expected[*seek_key(0, *node.v)].push_back(id);
      }
    }
    auto index = kept.get(fx.memtable().view(), fx.manifest().label_dict, "P", "v").value();
    const std::map<std::string, std::vector<core::NodeId>> got = index->entries();
    EXPECT_EQ(got, expected) << "after step " << step;
  }
}

}  // namespace
}  // namespace velkor::storage
