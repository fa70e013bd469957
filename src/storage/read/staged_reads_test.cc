// Reads of a writer session's staged views as the batch grows: edges read
// through the overlay kept by the session (its reversed keys for in-edges),
// one edge by its key, and nodes found by value through the staged value index, each against a
// model of the committed state and the batch.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/read/read_test_support.h"
#include "storage/read/staged_value_lookup.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;

// Only 12 ids, so 144 (src, dst) pairs: in 300 random steps the same edges get overwritten,
// deleted and put back many times, and an edge may run from a node to itself.
constexpr uint64_t kNodes = 12;

class StagedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = WriterSession::open(NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", "acme"}}).value();
  }
  // Each call takes a new view, so it holds what was staged up to then, while caches_ is handed to
  // all the views of a test: an entry gone stale after a mutation would show as a mismatch.
  std::unique_ptr<Snapshot> staged() { return std::make_unique<Snapshot>(session_->snapshot_with_staged(), caches_); }

  std::unique_ptr<WriterSession> session_;
  SessionCaches caches_ = testing::all_caches();
};

TEST_F(StagedReadsTest, EdgesOfEveryNodeMatchTheModelAfterEachStagedMutation) {
  // The seed is fixed, so the step printed by a failure names the same sequence of mutations in
  // the next run.
  std::mt19937 rng(34);
  std::map<std::pair<uint64_t, uint64_t>, int64_t> live;  // (src, dst) -> w
  for (int step = 0; step < 300; ++step) {
    const uint64_t src = rng() % kNodes;
    const uint64_t dst = rng() % kNodes;
    // About one step in three deletes, whether or not the edge is live, so tombstones of absent
    // edges are staged too; the model's erase then does nothing.
    if (rng() % 3 == 0) {
      ASSERT_TRUE(session_->stage_edge_tombstone("R", nid(src), nid(dst)).ok());
      live.erase({src, dst});
    } else {
      // The step serves as the value, so no two upserts write the same w and a read that returns
      // an older version can't pass for the newest.
      const int64_t w = step;
      ASSERT_TRUE(session_->stage_edge_upsert("R", nid(src), nid(dst), WriteInput{props({{"w", w}}), 1}).ok());
      live[{src, dst}] = w;
    }
    // Commits fall at steps 96, 193 and 290, flushes at 130 and 261. The two periods differ so
    // that a flush comes with later mutations staged since the last commit, as those of steps 97
    // to 130 are at the first one.
    if (step % 97 == 96) ASSERT_TRUE(session_->commit_batch().ok());
    // Edges in tables too, overwritten and deleted by later ones.
    if (step % 131 == 130) {
      ASSERT_TRUE(session_->flush_memtable(core::Schema()).ok());
    }
    auto snap = staged();
    const uint64_t node = rng() % kNodes;
    std::vector<std::pair<uint64_t, int64_t>> want_in, want_out, got_in, got_out;
    // The map is ordered by (src, dst), so for one fixed end the other ends come out ascending and
    // both wanted lists need no sort; the lists read back are sorted below.
    for (const auto& [edge, w] : live) {
      if (edge.second == node) want_in.emplace_back(edge.first, w);
      if (edge.first == node) want_out.emplace_back(edge.second, w);
    }
    auto in = snap->in_edges("R", nid(node));
    auto out = snap->out_edges("R", nid(node));
    ASSERT_TRUE(in.ok() && out.ok());
    for (const EdgeRecord& e : *in) {
      ASSERT_EQ(e.dst, nid(node));
      for (uint64_t n = 0; n < kNodes; ++n) {
        if (e.src == nid(n)) got_in.emplace_back(n, *e.properties.at("w").get_if<int64_t>());
      }
    }
    for (const EdgeRecord& e : *out) {
      for (uint64_t n = 0; n < kNodes; ++n) {
        if (e.dst == nid(n)) got_out.emplace_back(n, *e.properties.at("w").get_if<int64_t>());
      }
    }
    std::sort(got_in.begin(), got_in.end());
    std::sort(got_out.begin(), got_out.end());
    EXPECT_EQ(got_in, want_in) << step;
    EXPECT_EQ(got_out, want_out) << step;
    auto partners = snap->sorted_partners(nid(node), "R", EdgeDirection::kIn);
    ASSERT_TRUE(partners.ok());
    std::vector<core::NodeId> want_partners;
    for (const auto& [n, w] : want_in) want_partners.push_back(nid(n));
    // Partners are compared as returned, so their order is checked too. The wanted ids are sorted
    // again as NodeIds, whose order need not be that of the small numbers.
    std::sort(want_partners.begin(), want_partners.end());
    EXPECT_EQ(*partners, want_partners) << step;
    const uint64_t other = rng() % kNodes;
    auto between = snap->edge_between("R", nid(node), nid(other));
    ASSERT_TRUE(between.ok());
    auto live_edge = live.find({node, other});
    // An assertion, not an expectation, since the dereference below needs both the edge and the
    // model's entry to exist.
    ASSERT_EQ(between->has_value(), live_edge != live.end()) << step;
    if (live_edge != live.end()) {
      EXPECT_EQ(*(*between)->properties.at("w").get_if<int64_t>(), live_edge->second) << step;
    }
  }
}

TEST_F(StagedReadsTest, EdgeTypeNamesListEveryCommittedAndStagedTypeOnce) {
  const std::vector<std::string> committed = {"B", "A", "\xc3\x89T"};
  const std::vector<std::string> staged_types = {"AB", "A", "A_", "Z", "B", "AB"};
  // The set gives the expected order, that of bytes: A, AB, A_, B, Z, then the name starting with
  // byte 0xC3. A_ follows AB because '_' is 0x5F and 'B' is 0x42.
  std::set<std::string> want;
  uint64_t n = 0;
  for (const std::string& type : committed) {
    for (int i = 0; i < 3; ++i, ++n) {
      ASSERT_TRUE(session_->stage_edge_upsert(type, nid(n), nid(n + 1), WriteInput{props({}), 1}).ok());
    }
    want.insert(type);
  }
  // A node record in the committed state and another in the batch: their label P must not turn up
  // among the edge types.
  ASSERT_TRUE(session_->stage_node_upsert("P", nid(1), WriteInput{props({}), 1}).ok());
  ASSERT_TRUE(session_->commit_batch().ok());
  for (const std::string& type : staged_types) {
    ASSERT_TRUE(session_->stage_edge_upsert(type, nid(n), nid(n + 1), WriteInput{props({}), 1}).ok());
    // The reversed edge was never put, so this stages a tombstone without a matching edge; the
    // type is expected once all the same, owing to the upsert above.
    ASSERT_TRUE(session_->stage_edge_tombstone(type, nid(n + 1), nid(n)).ok());
    ++n;
    want.insert(type);
  }
  ASSERT_TRUE(session_->stage_node_upsert("P", nid(2), WriteInput{props({}), 1}).ok());
  EXPECT_EQ(staged()->edge_type_names(), std::vector<std::string>(want.begin(), want.end()));
}

// Nodes by value: staged puts, changed values, tombstones and label changes
// over committed nodes; the lookup must give exactly the model's nodes of
// the label holding the value (after the caller's own comparison).
TEST_F(StagedReadsTest, NodesByValueMatchTheModelAcrossCommitsAndRollbacks) {
  std::mt19937 rng(35);
  struct State {
    bool person = false;
    int64_t k = 0;
  };
  // The model has two layers: pending overrides committed, and a commit folds it in. at_mark is
  // the copy of pending that a rollback restores.
  std::map<uint64_t, State> committed, pending;
  size_t mark = 0;
  std::map<uint64_t, State> at_mark;
  for (int step = 0; step < 400; ++step) {
    const uint64_t n = rng() % kNodes;
    const int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      State s{rng() % 4 != 0, static_cast<int64_t>(rng() % 4)};
      auto label = s.person ? std::optional<std::string_view>("Person") : std::optional<std::string_view>("Other");
      ASSERT_TRUE(session_->stage_node_upsert(label, nid(n), WriteInput{props({{"k", s.k}}), 1}).ok());
      pending[n] = s;
    } else if (op < 8) {
      ASSERT_TRUE(session_->stage_node_tombstone(nid(n)).ok());
      // A deleted node stays in the model as a non-person instead of being erased, so that it
      // hides the committed state when the layers are merged.
      pending[n] = State{false, -1};
    } else if (op == 8) {
      session_->rollback_to(mark);
      pending = at_mark;
    } else {
      ASSERT_TRUE(session_->commit_batch().ok());
      for (const auto& [id, s] : pending) committed[id] = s;
      pending.clear();
    }
    if (step % 50 == 0) {
      mark = session_->pending_length();
      at_mark = pending;
    }
    // A commit empties the batch, so a mark taken before it would no longer fit; later rollbacks
    // go back to the empty batch until the next mark.
    if (op == 9) {
      mark = 0;
      at_mark.clear();
    }
    std::map<uint64_t, State> now = committed;
    for (const auto& [id, s] : pending) now[id] = s;
    auto snap = staged();
    for (int64_t k = 0; k < 4; ++k) {
      auto found = nodes_with_value(*session_, caches_, *snap, "Person", "k", core::PropertyValue(k));
      ASSERT_TRUE(found.ok() && found->has_value());
      std::vector<core::NodeId> got, want;
      for (const NodeRecord& r : **found) {
        // The lookup may return a node that holds another value now, so the test compares k
        // itself. got is not sorted, which also checks that records come in id order.
        if (r.properties.at("k") == core::PropertyValue(k)) got.push_back(r.id);
      }
      for (const auto& [id, s] : now) {
        if (s.person && s.k == k) want.push_back(nid(id));
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << step << " k=" << k;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
