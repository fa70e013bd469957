/*
 * Exercises the vault load against an in-memory object store whose calls can be made to fail on
 * demand. The fixture opens one writer session on that store, and its helpers parse generated
 * notes and stage them through it. The tests compare the returned stats or error with the
 * session's pending length, which shows what was committed and what is still staged. A test's
 * loads share the one session, so later steps build on what earlier ones left.
 */
#include "markdown/vault_load.h"

#include <gtest/gtest.h>

#include "storage/session/faulty_store_test_support.h"
#include "storage/store/memory_store.h"

namespace velkor::markdown {
namespace {

using storage::FaultyStore;

class VaultLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::WriterSession::open(ns_, pool_);
    // A fatal failure here keeps the test body from running, so load() can dereference session_
    // unchecked.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    session_ = std::move(opened).value();
  }

  VaultResult<VaultLoadStats> load(const std::vector<ParsedNote>& notes, VaultLoadOptions options = {}) {
    return load_vault_notes(*session_, caches_, notes, options);
  }

  static std::vector<ParsedNote> notes(int count, const std::string& body = "") {
    std::vector<ParsedNote> out;
    for (int k = 0; k < count; ++k) out.push_back(parse_note("n" + std::to_string(k) + ".md", body));
    return out;
  }

  // Declaration order matters: ns_ is built from faulty_, and members are destroyed in reverse, so
  // session_ goes before the caches, pool and namespace store it works with.
  std::shared_ptr<FaultyStore> faulty_ = FaultyStore::wrap(storage::InMemoryStore::create());
  storage::NamespaceStore ns_{faulty_, storage::NamespaceLocation{"", "vault"}};
  std::shared_ptr<storage::IoPool> pool_ = storage::IoPool::create(2);
  storage::SessionCaches caches_;
  std::unique_ptr<storage::WriterSession> session_;
};

TEST_F(VaultLoadTest, CommitsEveryThousandMutationsAndLeavesTheRestStaged) {
  // An empty note costs one mutation: commits fall after notes 1000 and 2000, and 500 stay
  // pending.
  auto stats = load(notes(2500));
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats.value().notes_loaded, 2500u);
  EXPECT_EQ(stats.value().commit_batches, 2u);
  EXPECT_EQ(session_->pending_length(), 500u);
}

TEST_F(VaultLoadTest, PruningSeesCommittedStateOnly) {
  auto outsider = parse_note("outsider.md", "");
  ASSERT_TRUE(session_->stage_node_upsert("Note", outsider.id, {outsider.properties, 0}).ok());
  // The empty note list describes nothing, so a committed "Note" node would be pruned here.
  auto stats = load({}, VaultLoadOptions{.prune = true});
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats.value().notes_pruned, 0u);  // staged, not committed: not seen
  ASSERT_TRUE(session_->commit_batch().ok());
  // With commit_every = 1 the single tombstone is committed inside the load, hence one batch.
  stats = load({}, VaultLoadOptions{.commit_every = 1, .prune = true});
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats.value().notes_pruned, 1u);
  EXPECT_EQ(stats.value().commit_batches, 1u);
}

TEST_F(VaultLoadTest, FailuresKeepTheirOwnMessages) {
  // A scan that cannot read a table fails before anything is staged.
  ASSERT_TRUE(load(notes(3, "#tag [[n0]]")).ok());
  // The scan needs a table to fetch, or the failing gets set up below would never be hit.
  ASSERT_TRUE(session_->flush_memtable(session_->manifest().manifest.schema).ok());
  // The scans read nothing but tables.
  faulty_->fail_when([](const FaultyStore::Call& call) { return call.is_get && !call.path_has("/manifest/"); });
  size_t staged = session_->pending_length();
  auto scan = load({}, VaultLoadOptions{.prune = true});
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().kind(), VaultError::Kind::kScanNodes);
  EXPECT_TRUE(scan.error().message().starts_with("scan Note nodes: object store error: ")) << scan.error().message();
  EXPECT_EQ(session_->pending_length(), staged);
  // A failed intermediate commit gives the storage error's own message and
  // leaves what it tried to commit staged.
  faulty_->heal();
  faulty_->fail_when([](const FaultyStore::Call& call) { return call.is_put && call.path_has("/wal/"); });
  // The second note brings the count to 2, so the commit is tried inside the load and meets the
  // failing put.
  auto commit = load(notes(2), VaultLoadOptions{.commit_every = 2});
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().kind(), VaultError::Kind::kStorage);
  EXPECT_EQ(commit.error().message(), commit.error().storage_error()->message());
  EXPECT_EQ(session_->pending_length(), 2u);
}

// A note whose properties hold text that is not UTF-8 is refused by name
// before anything of it is staged; what was staged before it stays readable.
TEST_F(VaultLoadTest, RefusesANoteWhoseTextIsNotUtf8) {
  std::vector<ParsedNote> parsed = notes(3);
  // 0xA0 is a continuation byte with no lead byte before it, hence invalid UTF-8. The literal is
  // split because a hex escape takes every hex digit that follows, and "b" is one.
  parsed[1].properties["description"] = core::PropertyValue{std::string("a\xA0" "b")};
  auto loaded = load(parsed);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), VaultError::Kind::kStageNote);
  EXPECT_TRUE(loaded.error().message().starts_with("note n1.md: ")) << loaded.error().message();
  EXPECT_NE(loaded.error().message().find("property `description`: text is not valid UTF-8"), std::string::npos)
      << loaded.error().message();
  // Only n0 is pending: n1 was refused and the load stopped before n2.
  EXPECT_EQ(session_->pending_length(), 1u);
  ASSERT_TRUE(session_->commit_batch().ok());
}

}  // namespace
}  // namespace velkor::markdown
