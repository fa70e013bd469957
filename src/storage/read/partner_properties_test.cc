// A batch of partners is read from the table's rows and its typed side-car
// at the rows asked, whole columns there or in place in the chunks that
// hold them (each route forced by VELKOR_PARTNER_READS, and the one the
// shares choose unforced), as the count events show; every route answers
// what a plain model of the versions gives (memtable versions newer than
// the table's, deletions, another label, ids nobody holds), and a missing
// or damaged side-car leaves the batch to the records with the same
// answers.
#include "storage/read/partner_properties.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/namespace_paths.h"
#include "storage/read/read_test_support.h"
#include "storage/read/snapshot.h"
#include "storage/session/writer_session.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/typed_columns.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

using core::testing::events;

// Three pages of rows and some.
constexpr uint64_t kNodes = 3 * kNodeWriteBatchRows + 500;
constexpr uint64_t kAsked = 40;  // more than the table's pages, far fewer than its rows

class PartnerPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InMemoryStore::create();
    session_ = WriterSession::open(NamespaceStore{store_, NamespaceLocation{"", "acme"}}).value();
    // Node n: name "n<n>", an age; every 7th is an Other, not a Person
    // (unless every node is a Person).
    for (uint64_t n = 1; n <= kNodes; ++n) {
      const std::string label = n % 7 == 0 && !one_label() ? "Other" : "Person";
      put(n, label, props({{"name", core::PropertyValue("n" + std::to_string(n))},
                           {"age", core::PropertyValue(static_cast<int64_t>(n % 90))}}));
    }
    ASSERT_TRUE(session_->commit_batch().ok());
    if (flushed()) ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  }

  virtual bool one_label() const { return false; }
  virtual bool flushed() const { return true; }

  void put(uint64_t n, const std::string& label, core::PropertyMap properties) {
    ASSERT_TRUE(session_->stage_node_upsert(label, nid(n), WriteInput{properties, 1}).ok());
    model_[n] = Node{label, std::move(properties)};
  }
  void remove(uint64_t n) {
    ASSERT_TRUE(session_->stage_node_tombstone(nid(n)).ok());
    model_.erase(n);
  }

  // The side-car of the one node table.
  ObjectPath sidecar_path() {
    for (const SstDescriptor& d : session_->manifest().manifest.ssts) {
      if (d.kind != SstKind::kNodes) continue;
      const size_t slash = d.path.rfind('/');
      auto name = typed_columns_file_name(d.path.substr(slash + 1));
      if (name) return object_path(NamespaceLocation{"", "acme"}, {d.path.substr(0, slash + 1) + *name});
    }
    ADD_FAILURE() << "no node table";
    return ObjectPath();
  }

  // Ids spread over the table (some held by no node), ascending.
  static std::vector<core::NodeId> asked() {
    std::vector<core::NodeId> ids;
    for (uint64_t k = 0; k < kAsked; ++k) ids.push_back(nid(1 + k * (kNodes + 50) / kAsked));
    return ids;
  }

  // Reads the batch on a snapshot with empty caches, as a newly opened
  // client has; checks it against the model and says whether the side-car
  // path answered.
  bool read_and_check(const std::string& context) {
    SCOPED_TRACE(context);
    SessionCaches caches = testing::all_caches();
    Snapshot snap(session_->take_snapshot(), caches);
    const std::vector<core::NodeId> ids = asked();
    const std::vector<std::string> names{"name", "age", "absent"};
    const uint64_t before = events("fetch_partner_properties.at_rows");
    auto read = fetch_partner_properties(snap, "Person", ids, names);
    EXPECT_TRUE(read.ok()) << read.error().message();
    if (!read.ok()) return false;
    for (size_t k = 0; k < ids.size(); ++k) {
      const uint64_t n = 1 + k * (kNodes + 50) / kAsked;
      auto found = model_.find(n);
      const bool held = found != model_.end() && found->second.label == "Person";
      EXPECT_EQ(read->held[k] != 0, held) << "node " << n;
      if (!held || read->held[k] == 0) continue;
      EXPECT_EQ(read->label_sets[read->label_set[k]], std::vector<std::string>{"Person"}) << "node " << n;
      for (size_t i = 0; i < names.size(); ++i) {
        auto want = found->second.properties.find(names[i]);
        const core::PropertyValue* got = read->value(i, k);
        if (want == found->second.properties.end()) {
          EXPECT_EQ(got, nullptr) << names[i] << " of node " << n;
        } else {
          EXPECT_TRUE(got != nullptr && *got == want->second) << names[i] << " of node " << n;
        }
      }
    }
    return events("fetch_partner_properties.at_rows") > before;
  }

  struct Node {
    std::string label;
    core::PropertyMap properties;
  };
  std::shared_ptr<InMemoryStore> store_;
  std::unique_ptr<WriterSession> session_;
  std::map<uint64_t, Node> model_;
};

// A route forced (none: the one the shares choose), the event it counts on
// the flushed table and one it leaves alone.
struct Route {
  const char* forced;
  const char* event;
  const char* not_event;
};

class PartnerRoutesTest : public PartnerPropertiesTest, public ::testing::WithParamInterface<Route> {};

TEST_P(PartnerRoutesTest, EachRouteReadsTheVersionsTheModelHolds) {
  core::testing::ScopedEnv route("VELKOR_PARTNER_READS", GetParam().forced);
  const uint64_t before = events(GetParam().event);
  const uint64_t other = events(GetParam().not_event);
  EXPECT_TRUE(read_and_check("flushed"));
  EXPECT_GT(events(GetParam().event), before);
  EXPECT_EQ(events(GetParam().not_event), other);
  // Newer versions in the memtable: a renamed node, one without a name,
  // one deleted, one that became an Other; and one never flushed.
  auto n_of = [&](size_t k) { return 1 + k * (kNodes + 50) / kAsked; };
  put(n_of(1), "Person", props({{"name", core::PropertyValue("renamed")}}));
  put(n_of(2), "Person", props({{"age", core::PropertyValue(int64_t{5})}}));
  remove(n_of(3));
  put(n_of(4), "Other", props({{"name", core::PropertyValue("moved")}}));
  put(kNodes + 10, "Person", props({{"name", core::PropertyValue("fresh")}}));
  ASSERT_TRUE(session_->commit_batch().ok());
  EXPECT_TRUE(read_and_check("memtable over the table"));
  // The same versions in a second table.
  ASSERT_TRUE(session_->flush_memtable(core::Schema{}).ok());
  read_and_check("two tables");
}

// Unforced, a batch this small of the table reads its rows in place.
INSTANTIATE_TEST_SUITE_P(Forced, PartnerRoutesTest,
                         ::testing::Values(Route{nullptr, "fetch_partner_properties.in_place",
                                                 "fetch_partner_properties.columns"},
                                           Route{"in_place", "fetch_partner_properties.in_place",
                                                 "fetch_partner_properties.columns"},
                                           Route{"at_rows", "fetch_partner_properties.at_rows",
                                                 "fetch_partner_properties.in_place"}));

TEST_F(PartnerPropertiesTest, AMissingOrDamagedSideCarLeavesTheBatchToTheRecords) {
  core::testing::ScopedEnv route("VELKOR_PARTNER_READS", "at_rows");
  const ObjectPath path = sidecar_path();
  auto whole = store_->get(path);
  ASSERT_TRUE(whole.ok());
  const std::string bytes = whole->bytes;
  const TypedColumnsTail tail = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(tail.kind, TypedColumnsTail::Kind::kDirectory);
  const TypedColumnEntry& name = tail.directory->columns.at("name");

  std::string flipped = bytes;
  flipped[name.offset + name.chunks[0].offset + 20] ^= 0x04;
  ASSERT_TRUE(store_->put(path, flipped).ok());
  EXPECT_FALSE(read_and_check("a name chunk damaged"));

  ASSERT_TRUE(store_->put(path, bytes.substr(0, bytes.size() / 2)).ok());
  EXPECT_FALSE(read_and_check("cut"));

  ASSERT_TRUE(store_->delete_object(path).ok());
  EXPECT_FALSE(read_and_check("missing"));

  ASSERT_TRUE(store_->put(path, bytes).ok());
  EXPECT_TRUE(read_and_check("whole again"));
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

// Every node a Person: the rows of the one table are found among its
// side-car's ids, none of the table's columns decoded, with the same
// answers; a damaged id chunk or a node in the memtable leaves them to the
// table's rows.
class OneLabelPartnerPropertiesTest : public PartnerPropertiesTest {
 protected:
  bool one_label() const override { return true; }
};

TEST_F(OneLabelPartnerPropertiesTest, ABatchFindsItsRowsAmongTheSideCarsIds) {
  core::testing::ScopedEnv route("VELKOR_PARTNER_READS", "listed_rows");
  const std::string listed = "fetch_partner_properties.listed_rows";
  uint64_t before = events(listed);
  read_and_check("flushed");
  EXPECT_GT(events(listed), before);
  {
    // Forced to the table's rows, the same answers without the list.
    core::testing::ScopedEnv rows("VELKOR_PARTNER_READS", "at_rows");
    before = events(listed);
    read_and_check("at the table's rows");
    EXPECT_EQ(events(listed), before);
  }

  const ObjectPath path = sidecar_path();
  auto whole = store_->get(path);
  ASSERT_TRUE(whole.ok());
  const std::string bytes = whole->bytes;
  const TypedColumnsTail tail = read_typed_columns_tail(bytes, bytes.size());
  ASSERT_EQ(tail.kind, TypedColumnsTail::Kind::kDirectory);
  ASSERT_FALSE(tail.directory->id_chunks.empty());
  std::string flipped = bytes;
  flipped[tail.directory->ids_offset + tail.directory->id_chunks.back().offset + 40] ^= 0x10;
  ASSERT_TRUE(store_->put(path, flipped).ok());
  before = events(listed);
  read_and_check("an id chunk damaged");
  EXPECT_EQ(events(listed), before);
  ASSERT_TRUE(store_->put(path, bytes).ok());

  // A renamed node in the memtable: two versions of it, the newer wins.
  put(1 + (kNodes + 50) / kAsked, "Person", props({{"name", core::PropertyValue("renamed")}}));
  ASSERT_TRUE(session_->commit_batch().ok());
  before = events(listed);
  read_and_check("memtable over the table");
  EXPECT_EQ(events(listed), before);
}

// Every node committed and none flushed, as after a bulk load: a batch of
// a few ids finds its versions by key in the memtable, decoding those
// records alone, and reads what the model holds, before and after newer
// versions (renamed, deleted, relabelled, new) are committed over them.
class UnflushedPartnerPropertiesTest : public PartnerPropertiesTest {
 protected:
  bool flushed() const override { return false; }
};

TEST_F(UnflushedPartnerPropertiesTest, AFewIdsAreFoundByKeyInTheMemtable) {
  const uint64_t before = events("fetch_partner_properties.memory_by_key");
  read_and_check("committed");
  auto n_of = [&](size_t k) { return 1 + k * (kNodes + 50) / kAsked; };
  put(n_of(1), "Person", props({{"name", core::PropertyValue("renamed")}}));
  remove(n_of(3));
  put(n_of(4), "Other", props({{"name", core::PropertyValue("moved")}}));
  put(kNodes + 10, "Person", props({{"name", core::PropertyValue("fresh")}}));
  ASSERT_TRUE(session_->commit_batch().ok());
  read_and_check("newer versions committed");
  EXPECT_GE(events("fetch_partner_properties.memory_by_key"), before + 2);
}

}  // namespace
}  // namespace velkor::storage
