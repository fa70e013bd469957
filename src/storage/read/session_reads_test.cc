// Reads over a real writer session: commits, a flush into tables with
// side-car indexes, and commits after the flush, through snapshots that
// share the session's caches.
#include <gtest/gtest.h>

#include "storage/read/read_test_support.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;
using K = core::DataType::Kind;

// Each test gets its own in-memory store and session from SetUp(). Writes are staged and show up
// in reads only through a commit followed by a new snapshot(), while schema_ is used just for the
// flush.
class SessionReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = WriterSession::open(NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", "acme"}}).value();
    schema_.labels["Person"] = core::LabelDef{
        "Person", {{"email", core::DataType::of(K::kUtf8), true, true, true}, {"age", core::DataType::of(K::kInt64), true}}};
    schema_.edge_types["KNOWS"] = core::EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", core::DataType::of(K::kInt64), true}}};
  }

  void upsert(uint64_t n, const char* email, int64_t age) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test body
    // carries on.
    ASSERT_TRUE(session_->stage_node_upsert("Person", nid(n), WriteInput{props({{"email", email}, {"age", age}}), 1}).ok());
  }
  void commit() { ASSERT_TRUE(session_->commit_batch().ok()); }
  std::unique_ptr<Snapshot> snapshot() { return std::make_unique<Snapshot>(session_->take_snapshot(), caches_); }

  std::unique_ptr<WriterSession> session_;
  core::Schema schema_;
  SessionCaches caches_ = testing::all_caches();
};

TEST_F(SessionReadsTest, FlushedAndCommittedStateReadAsOne) {
  // Three nodes for three fates: node 1 stays as flushed, node 2 is changed later and node 3 is
  // deleted later.
  upsert(1, "a@x", 30);
  upsert(2, "b@x", 40);
  upsert(3, "c@x", 50);
  // The schema declares only since for KNOWS, so note checks that an undeclared property survives
  // the flush too.
  ASSERT_TRUE(session_->stage_edge_upsert("KNOWS", nid(1), nid(2), WriteInput{props({{"since", 2020}, {"note", "n"}}), 1}).ok());
  ASSERT_TRUE(session_->stage_edge_upsert("KNOWS", nid(1), nid(3), WriteInput{props({{"since", 2021}}), 1}).ok());
  commit();
  auto flushed = session_->flush_memtable(schema_);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();

  // After the flush: changes and deletions in the memtable.
  upsert(2, "b2@x", 41);
  ASSERT_TRUE(session_->stage_node_tombstone(nid(3)).ok());
  // The edge gets its own tombstone besides node 3's, which leaves nodes 1 and 2 and the edge from
  // 1 to 2 as the expected state.
  ASSERT_TRUE(session_->stage_edge_tombstone("KNOWS", nid(1), nid(3)).ok());
  commit();

  // Taken after the second commit, so it has to combine the flushed tables with the newer memtable
  // entries.
  auto snap = snapshot();
  auto people = snap->scan_label_nodes("Person", std::nullopt, {});
  ASSERT_TRUE(people.ok()) << people.error().message();
  ASSERT_EQ(people->size(), 2u);
  // Index 1 is node 2: its flushed row holds b@x, and the later commit must win over it.
  EXPECT_EQ((*people)[1].properties.at("email"), core::PropertyValue("b2@x"));

  // Side-car paths: the unique and the equality lookups.
  auto by_email = snap->lookup_node_by_property("Person", "email", "a@x");
  ASSERT_TRUE(by_email.ok()) << by_email.error().message();
  ASSERT_TRUE(by_email->has_value());
  EXPECT_EQ((*by_email)->id, nid(1));
  // The flushed row of node 2 still carries this email, so a match in the tables must give way to
  // the newer version.
  EXPECT_FALSE(snap->lookup_node_by_property("Person", "email", "b@x").value()) << "changed after the flush";
  EXPECT_FALSE(snap->lookup_node_by_property("Person", "email", "c@x").value()) << "deleted after the flush";
  // This email was committed after the flush, so only the memtable can supply it.
  EXPECT_EQ(snap->lookup_node_by_property("Person", "email", "b2@x").value()->id, nid(2));
  EXPECT_EQ(snap->lookup_nodes_by_property("Person", "email", "a@x").value().size(), 1u);
  EXPECT_TRUE(snap->lookup_nodes_by_property("Person", "email", "c@x").value().empty());

  // Flushed edges keep their properties where properties are returned.
  auto knows = snap->out_edges("KNOWS", nid(1));
  ASSERT_TRUE(knows.ok()) << knows.error().message();
  ASSERT_EQ(knows->size(), 1u);
  EXPECT_EQ(knows->front().properties, props({{"since", 2020}, {"note", "n"}}));
  // Reading the same edge from its other end must give equal properties, note included.
  EXPECT_EQ(snap->in_edges("KNOWS", nid(2)).value().front().properties, knows->front().properties);
  // The partner list, the count and the full edge scan must each leave out the deleted edge from 1
  // to 3.
  EXPECT_EQ(snap->sorted_partners(nid(1), "KNOWS", EdgeDirection::kOut).value(), std::vector{nid(2)});
  EXPECT_EQ(snap->count_edge_type("KNOWS").value(), 1u);
  EXPECT_EQ(snap->scan_edge_type_edges("KNOWS").value(), *knows);
}

}  // namespace
}  // namespace velkor::storage
