#include "storage/read/mem_node_versions.h"

#include <gtest/gtest.h>

#include <map>

#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;

// What was put, per id: labels and properties (none: deleted).
using Model = std::map<core::NodeId, std::optional<std::pair<std::set<std::string>, core::PropertyMap>>>;

void expect_model(const MemNodeVersions& got, const Model& model) {
  ASSERT_EQ(got.versions.size(), model.size());
  size_t i = 0;
  for (const auto& [id, node] : model) {
    const MemNodeVersions::Version& version = got.versions[i++];
    EXPECT_EQ(version.id, id);
    ASSERT_EQ(version.record != nullptr, node.has_value());
    if (!node) continue;
    EXPECT_EQ(version.record->labels, node->first);
    EXPECT_EQ(version.record->properties, node->second);
    EXPECT_EQ(version.record->lsn, version.lsn);
  }
}

// Each commit's map is read from the records it shares with the map before
// (the same decoded records, not decoded again) and those it changed, and
// gives what was put: value changes, a relabel, a deletion, a node put
// back; a label first seen between two builds has every record decoded
// again.
TEST(MemNodeVersionsTest, LaterMapsShareTheRecordsOfUnchangedEntries) {
  testing::ReadFixture fx;
  Model model;
  uint64_t lsn = 0;
  auto put = [&](int id, std::vector<std::string> labels, std::optional<core::PropertyMap> properties) {
    fx.put_node(NodeVersion{nid(id), ++lsn, labels, properties});
    if (properties) model[nid(id)] = std::pair(std::set<std::string>(labels.begin(), labels.end()), *properties);
    else model[nid(id)] = std::nullopt;
  };
  for (const char* label : {"P", "Q"}) fx.label_id(label);
  for (int id = 1; id <= 6; ++id) put(id, {"P"}, props({{"v", int64_t{id}}, {"w", 0.5 * id}}));
  auto first = build_mem_node_versions(*fx.memtable().view(), *fx.snapshot(SessionCaches{}));
  ASSERT_TRUE(first.ok()) << first.error().message();
  expect_model(*first, model);

  put(2, {"P"}, props({{"v", "two"}}));   // a value changed (and one removed)
  put(3, {"Q"}, props({{"v", int64_t{3}}}));  // relabelled
  put(4, {}, std::nullopt);               // deleted
  put(9, {"P"}, props({}));               // new, without values
  auto second = build_mem_node_versions(*fx.memtable().view(), *fx.snapshot(SessionCaches{}), &*first);
  ASSERT_TRUE(second.ok()) << second.error().message();
  expect_model(*second, model);
  for (int id : {1, 5, 6}) EXPECT_EQ(second->versions[id - 1].record, first->versions[id - 1].record) << id;
  for (int id : {2, 3}) EXPECT_NE(second->versions[id - 1].record, first->versions[id - 1].record) << id;

  put(4, {"P", "R"}, props({{"v", int64_t{40}}}));  // put back, under a label new to the dictionary
  auto third = build_mem_node_versions(*fx.memtable().view(), *fx.snapshot(SessionCaches{}), &*second);
  ASSERT_TRUE(third.ok()) << third.error().message();
  expect_model(*third, model);
  EXPECT_NE(third->versions[0].record, second->versions[0].record);
}

// The cache answers a map with the versions built for it, and a later map
// with its own.
TEST(MemNodeVersionsTest, TheCacheKeepsOneBuildPerMap) {
  testing::ReadFixture fx;
  fx.put_node(NodeVersion{nid(1), 1, {"P"}, props({{"v", int64_t{1}}})});
  SessionCaches caches = testing::all_caches();
  const ReadView view = fx.view();  // one commit's view, read by two statements
  auto a = committed_mem_node_versions(Snapshot(view, caches));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(committed_mem_node_versions(Snapshot(view, caches)).value(), a.value());
  fx.put_node(NodeVersion{nid(2), 2, {"P"}, props({{"v", int64_t{2}}})});
  auto b = committed_mem_node_versions(*fx.snapshot(caches));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b.value(), a.value());
  ASSERT_EQ(b.value()->versions.size(), 2u);
  EXPECT_EQ(b.value()->versions[0].record, a.value()->versions[0].record);
  EXPECT_EQ(committed_mem_node_versions(*fx.snapshot(SessionCaches{})).value()->versions.size(), 2u);
}

// Point reads take a kept build, or build one when it decodes no more than
// a few records per read; a build finds an entry's record only for that
// very entry.
TEST(MemNodeVersionsTest, PointReadsBuildOnlyWhenFewRecordsPerRead) {
  testing::ReadFixture fx;
  for (int id = 1; id <= 20; ++id) fx.put_node(NodeVersion{nid(id), 1, {"P"}, props({{"v", int64_t{id}}})});
  SessionCaches caches = testing::all_caches();
  const ReadView view = fx.view();
  EXPECT_EQ(committed_mem_node_versions_for(Snapshot(view, caches), 1).value(), nullptr);
  auto built = committed_mem_node_versions_for(Snapshot(view, caches), 5);
  ASSERT_TRUE(built.ok());
  ASSERT_NE(built.value(), nullptr);
  EXPECT_EQ(committed_mem_node_versions_for(Snapshot(view, caches), 1).value(), built.value());  // kept
  EXPECT_EQ(committed_mem_node_versions_for(Snapshot(view, SessionCaches{}), 100).value(), nullptr);

  const MemEntry* entry = view.memtable->find(MemKey::node(nid(3)));
  ASSERT_NE(entry, nullptr);
  const NodeRecord* record = built.value()->record_of(nid(3), *entry);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->properties, props({{"v", int64_t{3}}}));
  EXPECT_EQ(built.value()->record_of(nid(4), *entry), nullptr);  // another id's entry
  fx.put_node(NodeVersion{nid(3), 2, {"P"}, props({{"v", int64_t{30}}})});
  EXPECT_EQ(built.value()->record_of(nid(3), *fx.view().memtable->find(MemKey::node(nid(3)))), nullptr);
}

}  // namespace
}  // namespace velkor::storage
