#include "storage/session/writer_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "core/test_support.h"
#include "core/write_record.h"
#include "storage/manifest/manifest_loader.h"
#include "storage/memtable/memtable_snapshot.h"
#include "storage/namespace_paths.h"
#include "storage/session/faulty_store_test_support.h"
#include "storage/store/memory_store.h"
#include "storage/wal/wal_entry.h"

namespace velkor::storage {

class WriterSessionTestPeer {
 public:
  static void set_next_lsn(WriterSession& s, uint64_t next) { s.lsn_ = LsnCounter(next); }
  static void set_snapshot_every(WriterSession& s, uint64_t every) { s.settings_.snapshot_every = every; }
  static void set_wal_stream_window(WriterSession& s, uint64_t bytes) { s.settings_.wal_stream_window_bytes = bytes; }
};

namespace {

core::NodeId id_of(uint64_t n) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return core::NodeId(bytes);
}

WriteInput props(int64_t x) { return WriteInput{{{"x", core::PropertyValue(x)}}, 1}; }

class WriterSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryStore> memory_ = InMemoryStore::create();
  std::shared_ptr<FaultyStore> faulty_ = FaultyStore::wrap(memory_);
  NamespaceStore ns_{faulty_, NamespaceLocation{"", "acme"}};
  std::shared_ptr<IoPool> pool_ = IoPool::create(2);

  std::unique_ptr<WriterSession> open() {
    auto session = WriterSession::open(ns_, pool_);
    EXPECT_TRUE(session.ok()) << session.error().message();
    return session.ok() ? std::move(session).value() : nullptr;
  }

  void place_leftover_segment(uint64_t seq) {
    ASSERT_TRUE(memory_->put(wal_segment_path(ns_.location, seq), "leftover").ok());
  }

  // key text -> (lsn, record or "tombstone"), from the session's memtable.
  static std::map<std::string, std::pair<uint64_t, std::string>> contents(const MemMap& map) {
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    map.for_each([&](const MemKey& key, const MemEntry& entry) {
      std::string name = key.is_node() ? "n:" + core::format_node_id(key.id)
                                       : "e:" + key.edge_type + ":" + core::format_node_id(key.id) + ">" +
                                             core::format_node_id(key.dst);
      out[name] = {entry.lsn, entry.value.is_put() ? std::string(entry.value.record()) : "tombstone"};
    });
    return out;
  }
};

TEST_F(WriterSessionTest, OpeningAnEmptyNamespaceBootstrapsWithoutClaim) {
  auto session = open();
  EXPECT_EQ(session->manifest().manifest.version, 0u);
  EXPECT_EQ(session->identity().epoch, 0u);
  EXPECT_NE(session->identity().writer_id, session->manifest().manifest.writer_id);
  EXPECT_EQ(session->next_lsn(), 1u);
  EXPECT_EQ(session->next_wal_seq(), 1u);
  EXPECT_TRUE(session->memtable().empty());
  EXPECT_TRUE(session->memtable_view()->empty());
}

TEST_F(WriterSessionTest, ReopeningClaimsTheNextVersionWithTheNextEpoch) {
  open();
  auto second = open();
  EXPECT_EQ(second->manifest().manifest.version, 1u);
  EXPECT_EQ(second->identity().epoch, 1u);
  auto third = open();
  EXPECT_EQ(third->manifest().manifest.version, 2u);
  EXPECT_EQ(third->identity().epoch, 2u);
}

TEST_F(WriterSessionTest, StagingGivesConsecutiveLsnsAndInternsLabels) {
  auto s = open();
  EXPECT_EQ(*s->stage_node_upsert("Person", id_of(1), props(1)), 1u);
  EXPECT_EQ(*s->stage_node_upsert(std::nullopt, id_of(2), props(2)), 2u);
  EXPECT_EQ(*s->stage_edge_tombstone("KNOWS", id_of(1), id_of(2)), 3u);
  EXPECT_EQ(*s->stage_node_upsert("Place", id_of(3), props(3)), 4u);
  EXPECT_EQ(s->label_dict().names(), (std::vector<std::string>{"Person", "Place"}));
  auto first = core::decode_node_json(s->pending().staged()[0].value.record());
  EXPECT_EQ(first->labels, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(core::decode_node_json(s->pending().staged()[1].value.record())->labels.empty());
  EXPECT_EQ(s->pending().wal()[2].payload.size(), 72u + 5);
  // The WAL record and the staged mutation describe the same entry.
  auto decoded = decode_wal_entry(s->pending().wal()[3].payload);
  EXPECT_EQ(decoded->key, s->pending().staged()[3].key);
  EXPECT_EQ(decoded->lsn, 4u);
  // Nothing is visible to plain reads yet.
  EXPECT_EQ(s->take_snapshot().find(MemKey::node(id_of(1))), nullptr);
}

TEST_F(WriterSessionTest, RollbackDropsOnlyEntriesStagedAfterTheMark) {
  auto s = open();
  ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
  size_t mark = s->pending_length();
  ASSERT_TRUE(s->stage_node_upsert("A", id_of(2), props(2)).ok());
  ASSERT_TRUE(s->stage_node_tombstone(id_of(1)).ok());
  s->rollback_to(mark);
  ASSERT_EQ(s->pending().size(), 1u);
  ASSERT_EQ(s->pending().wal().size(), 1u);
  EXPECT_EQ(*s->stage_node_upsert("A", id_of(3), props(3)), 4u);  // LSNs are not reused
  auto receipt = s->commit_batch();
  ASSERT_TRUE(receipt.ok());
  EXPECT_EQ((*receipt)->entry_count, 2u);
  EXPECT_EQ(contents(*s->memtable_view()).size(), 2u);
}

TEST_F(WriterSessionTest, ExhaustedLsnSpaceFailsStagingInsteadOfReusing) {
  auto s = open();
  WriterSessionTestPeer::set_next_lsn(*s, LsnCounter::kExhausted - 1);
  EXPECT_EQ(*s->stage_node_tombstone(id_of(1)), LsnCounter::kExhausted - 1);
  auto refused = s->stage_node_tombstone(id_of(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invariant violation: LSN space exhausted: every LSN up to 18446744073709551614 has been handed out");
  EXPECT_EQ(s->pending().size(), 1u);
}

TEST_F(WriterSessionTest, CommitPublishesSegmentManifestAndAFreshView) {
  auto s = open();
  EXPECT_FALSE(s->commit_batch()->has_value());  // empty batch: nothing at all
  int puts_before = faulty_->puts();
  EXPECT_FALSE(s->commit_batch()->has_value());
  EXPECT_EQ(faulty_->puts(), puts_before);

  ASSERT_TRUE(s->stage_node_upsert("Person", id_of(1), props(1)).ok());
  ASSERT_TRUE(s->stage_node_upsert("Person", id_of(1), props(2)).ok());
  ASSERT_TRUE(s->stage_node_tombstone(id_of(1)).ok());
  ReadView before = s->take_snapshot();
  ReadView staged = s->snapshot_with_staged();
  EXPECT_TRUE(staged.find(MemKey::node(id_of(1)))->value.is_tombstone());
  EXPECT_EQ(*staged.label_dict->lookup("Person"), 0u);  // resolves before any commit
  EXPECT_FALSE(before.label_dict->lookup("Person").has_value());

  auto receipt = s->commit_batch();
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_EQ(**receipt, (CommitReceipt{1, 3, 3, 1}));
  EXPECT_EQ(s->next_wal_seq(), 2u);
  EXPECT_TRUE(s->pending().empty());
  const Manifest& m = s->manifest().manifest;
  ASSERT_EQ(m.wal_segments.size(), 1u);
  EXPECT_EQ(m.wal_segments[0], (WalSegmentDescriptor{1, "acme/wal/0000000000000001.wal", 3}));
  EXPECT_EQ(m.label_dict.names(), (std::vector<std::string>{"Person"}));
  EXPECT_EQ(load_manifest(ns_)->manifest, m);
  // The old view is unchanged; the new one holds the tombstone.
  EXPECT_EQ(before.find(MemKey::node(id_of(1))), nullptr);
  const MemEntry* now = s->take_snapshot().find(MemKey::node(id_of(1)));
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->value.is_tombstone());
  EXPECT_EQ(now->lsn, 3u);
}

TEST_F(WriterSessionTest, ReopenRecoversExactlyTheCommittedEntries) {
  std::map<std::string, std::pair<uint64_t, std::string>> committed;
  {
    auto s = open();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(i), props(i)).ok());
      ASSERT_TRUE(s->stage_edge_upsert("R", id_of(i), id_of(i + 1), props(i)).ok());
      ASSERT_TRUE(s->commit_batch().ok());
    }
    ASSERT_TRUE(s->stage_node_tombstone(id_of(0)).ok());
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(s->stage_node_upsert("A", id_of(99), props(99)).ok());  // never committed
    committed = contents(*s->memtable_view());
  }
  auto reopened = open();
  EXPECT_EQ(contents(*reopened->memtable_view()), committed);
  EXPECT_EQ(reopened->next_lsn(), 12u);  // one above the 11 committed LSNs
  EXPECT_EQ(reopened->next_wal_seq(), 7u);
  EXPECT_EQ(reopened->label_dict().names(), (std::vector<std::string>{"A"}));
}

// Stages `count` random mutations over a small set of keys (so most keys
// come back several times, across chunk boundaries) and returns their
// contents as inserting them one by one into `oracle` gives them.
void stage_random_mutations(WriterSession& s, std::mt19937& random, size_t count, Memtable& oracle) {
  const size_t first = s.pending_length();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t a = random() % 1500;
    const uint64_t b = random() % 40;
    const char* type = random() % 3 == 0 ? "S" : "R";
    switch (random() % 5) {
      case 0:
        ASSERT_TRUE(s.stage_node_tombstone(id_of(a)).ok());
        break;
      case 1:
        ASSERT_TRUE(s.stage_edge_tombstone(type, id_of(a), id_of(b)).ok());
        break;
      case 2:
      case 3:
        ASSERT_TRUE(s.stage_edge_upsert(type, id_of(a), id_of(b), props(static_cast<int64_t>(i))).ok());
        break;
      default:
        ASSERT_TRUE(s.stage_node_upsert("A", id_of(a), props(static_cast<int64_t>(i))).ok());
    }
  }
  for (size_t i = first; i < s.pending_length(); ++i) {
    const StagedMutation& m = s.pending().staged()[i];
    (void)oracle.insert(m.key, m.lsn, m.value);
  }
}

// Mutations in runs of one kind, as a bulk load stages them: nodes, or
// edges of one type, with tombstones among them and, in half the runs, one
// record over and over; runs of 1 to 60 mutations.
void stage_runs_of_mutations(WriterSession& s, std::mt19937& random, size_t count) {
  size_t staged = 0;
  while (staged < count) {
    const size_t run = std::min<size_t>(count - staged, 1 + random() % 60);
    const uint32_t kind = random() % 3;  // nodes, R edges, S edges
    const bool same_record = random() % 2 == 0;
    for (size_t i = 0; i < run; ++i, ++staged) {
      const uint64_t a = random() % 1500;
      const uint64_t b = random() % 40;
      const int64_t value = same_record ? 7 : static_cast<int64_t>(staged);
      const bool tombstone = random() % 10 == 0;
      if (kind == 0) {
        ASSERT_TRUE((tombstone ? s.stage_node_tombstone(id_of(a)) : s.stage_node_upsert("A", id_of(a), props(value))).ok());
      } else {
        const char* type = kind == 1 ? "R" : "S";
        ASSERT_TRUE((tombstone ? s.stage_edge_tombstone(type, id_of(a), id_of(b))
                               : s.stage_edge_upsert(type, id_of(a), id_of(b), props(value)))
                        .ok());
      }
    }
  }
}

// A batch of several chunks, keys repeated within it and with the
// memtable, merged in one pass; then a mid-sized one inserted in key
// order: the memtable is what inserting every mutation one by one in
// staging order gives, and so is a reopen that replays the log.
TEST_F(WriterSessionTest, LargeCommitsWithRepeatedKeysEqualInsertingOneByOne) {
  std::mt19937 random(23);
  Memtable oracle;
  auto s = open();
  stage_random_mutations(*s, random, 300, oracle);
  ASSERT_TRUE(s->commit_batch().ok());
  const MemtableView older = s->memtable_view();
  const auto older_contents = contents(*older);
  stage_random_mutations(*s, random, 3 * StagedList::kChunkSize + 123, oracle);
  ASSERT_TRUE(s->commit_batch().ok());
  EXPECT_EQ(contents(*s->memtable_view()), contents(oracle.map()));
  EXPECT_EQ(contents(*older), older_contents);  // a view taken before is unchanged
  stage_random_mutations(*s, random, 500, oracle);
  ASSERT_TRUE(s->commit_batch().ok());
  EXPECT_EQ(contents(*s->memtable_view()), contents(oracle.map()));
  EXPECT_EQ(s->memtable_view()->size(), oracle.size());
  auto reopened = open();
  EXPECT_EQ(contents(*reopened->memtable_view()), contents(oracle.map()));
}

// Mutations staged with LSNs of the caller's choosing, not ascending: the
// last one staged for a key still wins, in the memtable and on reopen.
TEST_F(WriterSessionTest, LargeCommitWithLsnsOutOfOrderKeepsTheLastStaged) {
  Memtable oracle;
  auto s = open();
  for (uint64_t i = 0; i < StagedList::kChunkSize + 300; ++i) {
    const uint64_t lsn = 100000 - i * 7 % 5003;  // LSNs jump back and forth
    MemKey key = i % 2 ? MemKey::node(id_of(i % 97)) : MemKey::edge("R", id_of(i % 89), id_of(1));
    MemValue value = i % 5 ? s->keep_record("{\"properties\":{\"i\":" + std::to_string(i) + "},\"schema_version\":1}")
                           : MemValue::tombstone();
    (void)oracle.insert(key, lsn, value);
    ASSERT_TRUE(s->stage_wal_entry(std::move(key), std::move(value), lsn).ok());
  }
  EXPECT_FALSE(s->pending().lsns_ascending());
  ASSERT_TRUE(s->commit_batch().ok());
  EXPECT_EQ(contents(*s->memtable_view()), contents(oracle.map()));
  auto reopened = open();
  EXPECT_EQ(contents(*reopened->memtable_view()), contents(oracle.map()));
}

// A commit sorts its batch while the segment is written; when the commit
// fails the batch is back in staging order, and its retry logs and applies
// that order.
TEST_F(WriterSessionTest, FailedLargeCommitKeepsTheStagingOrder) {
  std::mt19937 random(29);
  Memtable oracle;
  auto s = open();
  stage_random_mutations(*s, random, StagedList::kChunkSize + 7, oracle);
  std::vector<uint64_t> staged_lsns;
  for (const StagedMutation& m : s->pending().staged()) staged_lsns.push_back(m.lsn);
  for (const char* part : {"/manifest/pointer/", "/manifest/v", "/wal/"}) {
    SCOPED_TRACE(part);
    faulty_->fail_when([part](const FaultyStore::Call& c) { return c.is_put && c.path_has(part); });
    ASSERT_FALSE(s->commit_batch().ok());
    faulty_->heal();
    std::vector<uint64_t> after;
    for (const StagedMutation& m : s->pending().staged()) after.push_back(m.lsn);
    ASSERT_EQ(after, staged_lsns);
  }
  ASSERT_TRUE(s->commit_batch().ok());
  EXPECT_EQ(contents(*s->memtable_view()), contents(oracle.map()));
  auto reopened = open();
  EXPECT_EQ(contents(*reopened->memtable_view()), contents(oracle.map()));
}

TEST_F(WriterSessionTest, SnapshotFileBoundsReplayAndSegmentsOnBothSidesCount) {
  std::map<std::string, std::pair<uint64_t, std::string>> committed;
  {
    auto s = open();
    WriterSessionTestPeer::set_snapshot_every(*s, 3);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(i % 3), props(i)).ok());
      ASSERT_TRUE(s->commit_batch().ok());
      EXPECT_EQ(s->commits_since_snapshot(), static_cast<uint64_t>(i < 3 ? (i + 1) % 3 : i - 2)) << i;
    }
    committed = contents(*s->memtable_view());
  }
  auto snapshot = load_memtable_snapshot(ns_);
  ASSERT_TRUE(snapshot.ok() && snapshot->has_value());
  EXPECT_EQ((*snapshot)->last_lsn, 3u);  // written by the third commit
  // Segments 1-3 lie at or below the snapshot: they are not even read.
  ASSERT_TRUE(memory_->delete_object(wal_segment_path(ns_.location, 2)).ok());
  auto reopened = open();
  EXPECT_EQ(contents(*reopened->memtable_view()), committed);
  EXPECT_EQ(reopened->next_lsn(), 6u);
}

// A snapshot file that is damaged but still decodes, that another
// namespace wrote, or that carries a commit the manifest does not publish,
// is ignored: the listed segments rebuild the memtable, and nothing of
// the file's entries comes back.
TEST_F(WriterSessionTest, AnUnusableSnapshotFileLeavesTheLogToAnswer) {
  std::map<std::string, std::pair<uint64_t, std::string>> committed;
  {
    auto s = open();
    WriterSessionTestPeer::set_snapshot_every(*s, 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(i), props(i)).ok());
      ASSERT_TRUE(s->commit_batch().ok());
    }
    committed = contents(*s->memtable_view());
  }
  const ObjectPath path = object_path(ns_.location, {kMemtableSnapshotName});
  const std::string good = memory_->get(path).value().bytes;
  Memtable foreign;
  (void)foreign.insert(MemKey::node(id_of(9)), 2, MemValue::tombstone());
  (void)foreign.insert(MemKey::node(id_of(1)), 3, MemValue::tombstone());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() - kMemtableSnapshotTrailerBytes - 2] ^= 0x04;  // inside the last record
  const std::vector<Case> cases = {
      {"flipped", flipped},
      {"another namespace's", encode_memtable_snapshot(foreign.map(), 3, "other")},
      {"past the manifest", encode_memtable_snapshot(foreign.map(), 4, ns_.location.ns)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(memory_->put(path, c.bytes).ok());
    auto reopened = open();
    ASSERT_NE(reopened, nullptr) << c.what;
    EXPECT_EQ(contents(*reopened->memtable_view()), committed) << c.what;
    EXPECT_EQ(reopened->next_lsn(), 4u) << c.what;
  }
}

TEST_F(WriterSessionTest, DamagedLogFailsTheOpen) {
  {
    auto s = open();
    ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
    ASSERT_TRUE(s->commit_batch().ok());
  }
  // A body whose last LSN differs from what the manifest declares.
  std::vector<WalRecord> records = {WalRecord::own(2, encode_wal_entry(MemKey::node(id_of(1)), MemValue::tombstone(), 2))};
  ObjectPath path = wal_segment_path(ns_.location, 1);
  ASSERT_TRUE(memory_->put(path, *encode_wal_segment(records)).ok());
  auto opened = WriterSession::open(ns_, pool_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1 declared last_lsn=1 in manifest but "
            "body carries last_lsn=2");
  // An entry whose own LSN differs from its framing.
  records = {WalRecord::own(1, encode_wal_entry(MemKey::node(id_of(1)), MemValue::tombstone(), 5))};
  ASSERT_TRUE(memory_->put(path, *encode_wal_segment(records)).ok());
  opened = WriterSession::open(ns_, pool_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1: WalEntry.lsn=5 differs from "
            "WalRecord.lsn=1");
  // A missing listed segment is the store's not-found error.
  ASSERT_TRUE(memory_->delete_object(path).ok());
  opened = WriterSession::open(ns_, pool_);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is_store(StoreError::Kind::kNotFound));
}

// Reopening after several commits, large and small, whose later segments
// overwrite, delete and re-create keys of earlier ones, over a snapshot
// file or none: the memtable equals a plain map that takes every committed
// mutation in LSN order.
TEST_F(WriterSessionTest, ReplayEqualsAPlainMapOfTheCommittedMutations) {
  constexpr size_t kChunk = StagedList::kChunkSize;
  struct Case {
    const char* name;
    std::vector<size_t> commits;  // mutations per commit (one segment each)
    int snapshot_after;           // commit index whose commit writes the snapshot file, or -1
    int snapshot_inside = -1;     // a snapshot file written by hand at an LSN inside this commit's segment
    bool in_runs = false;         // mutations staged in runs of one kind (logged as run records)
  };
  const std::vector<Case> cases = {
      {"one segment of several chunks", {3 * kChunk + 11}, -1},
      {"large segments over large ones", {kChunk + 904, 2 * kChunk, 5 * kChunk + 1}, -1},
      {"small segments after a large one", {3 * kChunk, 300, 2, kChunk - 1}, -1},
      {"segments replayed over a snapshot file", {2 * kChunk, kChunk + 3, 700, 3 * kChunk}, 1},
      {"a snapshot file inside a segment", {2 * kChunk, 3 * kChunk + 5, kChunk}, -1, 1},
      {"segments of run records", {3 * kChunk + 11, 700, 2 * kChunk + 1}, -1, -1, true},
      {"runs replayed over a snapshot file", {2 * kChunk, kChunk + 3, 3 * kChunk}, 1, -1, true},
      {"a snapshot file inside a run", {2 * kChunk, 3 * kChunk + 5, kChunk}, -1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run records are written only where the switch asks for them.
    core::testing::ScopedEnv run_records("VELKOR_WAL_RUN_RECORDS", c.in_runs ? "1" : nullptr);
    memory_ = InMemoryStore::create();
    faulty_ = FaultyStore::wrap(memory_);
    ns_ = NamespaceStore{faulty_, NamespaceLocation{"", "acme"}};
    std::mt19937 random(41);
    std::map<std::string, std::pair<uint64_t, std::string>> model;
    std::vector<StagedMutation> logged;
    uint64_t last_lsn = 0;
    {
      auto s = open();
      for (size_t k = 0; k < c.commits.size(); ++k) {
        Memtable unused;
        if (c.in_runs) {
          stage_runs_of_mutations(*s, random, c.commits[k]);
        } else {
          stage_random_mutations(*s, random, c.commits[k], unused);
        }
        for (const StagedMutation& m : s->pending().staged()) {
          MemMap one;
          (void)one.insert(m.key, MemEntry{m.value, m.lsn});
          for (auto& [name, entry] : contents(one)) model[name] = entry;
          logged.push_back(m);
          last_lsn = m.lsn;
        }
        WriterSessionTestPeer::set_snapshot_every(*s, static_cast<int>(k) == c.snapshot_after ? 1 : 0);
        ASSERT_TRUE(s->commit_batch().ok());
      }
    }
    size_t tombstones = 0;
    for (const auto& [name, entry] : model) tombstones += entry.second == "tombstone";
    ASSERT_GT(tombstones, 0u);
    if (c.snapshot_after >= 0) ASSERT_TRUE(load_memtable_snapshot(ns_)->has_value());
    // Runs of one kind are logged as run records, shorter than a record
    // per mutation; other batches hold one record per mutation.
    for (size_t k = 0; k < c.commits.size(); ++k) {
      auto records = read_wal_segment(NamespaceStore{memory_, ns_.location}, k + 1);
      ASSERT_TRUE(records.ok());
      size_t held = 0;
      bool runs = false;
      for (const WalRecord& record : *records) {
        held += record.entries;
        runs = runs || record.entries > 1;
      }
      EXPECT_EQ(held, c.commits[k]);
      EXPECT_EQ(runs, c.in_runs) << k;
    }
    if (c.snapshot_inside >= 0) {
      // The file holds everything up to an LSN halfway through the
      // segment; the records above it come from the segment.
      size_t before = 0;
      for (int k = 0; k < c.snapshot_inside; ++k) before += c.commits[static_cast<size_t>(k)];
      const uint64_t cut = logged[before + c.commits[static_cast<size_t>(c.snapshot_inside)] / 2].lsn;
      if (c.in_runs) {
        // The cut lies inside a run record: some record holds LSNs on both sides.
        auto records = read_wal_segment(NamespaceStore{memory_, ns_.location}, c.snapshot_inside + 1);
        ASSERT_TRUE(records.ok());
        EXPECT_TRUE(std::any_of(records->begin(), records->end(), [cut](const WalRecord& r) {
          return r.lsn <= cut && cut < r.lsn + r.entries - 1;
        }));
      }
      MemMap upto;
      for (const StagedMutation& m : logged) {
        if (m.lsn <= cut) (void)upto.insert(m.key, MemEntry{m.value, m.lsn});
      }
      ASSERT_TRUE(write_memtable_snapshot(ns_, upto, cut).ok());
    }
    auto reopened = open();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(contents(*reopened->memtable_view()), model);
    EXPECT_EQ(reopened->next_lsn(), last_lsn + 1);
  }
}

// A damaged record in a segment of many slices: the open reports the
// first fault in record order, whichever thread decodes it.
// Each mutation of `records` as a record of its own.
std::vector<WalRecord> single_records(const std::vector<WalRecord>& records) {
  std::vector<WalRecord> out;
  for (const WalRecord& record : records) {
    auto entries = decode_wal_record_entries(record.lsn, record.payload);
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return out;
    for (const WalEntry& e : *entries) out.push_back(WalRecord::own(e.lsn, encode_wal_entry(e.key, e.value, e.lsn)));
  }
  return out;
}

TEST_F(WriterSessionTest, DamagedLargeSegmentReportsItsFirstFault) {
  constexpr size_t kRecords = 20 * StagedList::kChunkSize + 17;
  enum Damage { kLsnMismatch, kUndecodable };
  struct Case {
    std::vector<std::pair<size_t, Damage>> damaged;  // first in record order first
    std::string expected_prefix;
  };
  const std::string mismatch = "corrupted artefact at acme/wal/0000000000000001.wal: wal segment 1: WalEntry.lsn=";
  const std::vector<Case> cases = {
      {{{100, kLsnMismatch}, {kRecords - 1, kUndecodable}}, mismatch + "1000101 differs from WalRecord.lsn=101"},
      {{{70000, kLsnMismatch}, {80000, kUndecodable}}, mismatch + "1070001 differs from WalRecord.lsn=70001"},
      {{{5000, kUndecodable}, {70000, kLsnMismatch}}, "invariant violation: decoding a WalEntry failed: "},
      {{{kRecords - 1, kUndecodable}}, "invariant violation: decoding a WalEntry failed: "},
  };
  {
    auto s = open();
    for (size_t i = 0; i < kRecords; ++i) ASSERT_TRUE(s->stage_node_upsert("A", id_of(i % 5000), props(1)).ok());
    ASSERT_TRUE(s->commit_batch().ok());
  }
  // The batch as a segment of one record per mutation (as segments were
  // written before run records), which recovery reads as it did.
  auto original = read_wal_segment(ns_, 1);
  ASSERT_TRUE(original.ok());
  const std::vector<WalRecord> singles = single_records(*original);
  ASSERT_EQ(singles.size(), kRecords);
  const ObjectPath path = wal_segment_path(ns_.location, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    std::vector<WalRecord> records = singles;
    for (auto [at, damage] : c.damaged) {
      const uint64_t lsn = records[at].lsn;
      records[at] = WalRecord::own(
          lsn, damage == kUndecodable ? std::string("\x07", 1)
                                      : encode_wal_entry(MemKey::node(id_of(at)), MemValue::tombstone(), lsn + 1000000));
    }
    ASSERT_TRUE(memory_->put(path, *encode_wal_segment(records)).ok());
    auto opened = WriterSession::open(ns_, pool_);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.error().message().starts_with(c.expected_prefix)) << opened.error().message();
  }
}

TEST_F(WriterSessionTest, UnlistedSegmentsStillMoveTheNextSegmentNumber) {
  open();
  for (uint64_t seq = 1; seq <= 9; ++seq) {
    ASSERT_TRUE(memory_->put(wal_segment_path(ns_.location, seq), *encode_wal_segment({})).ok());
  }
  EXPECT_EQ(open()->next_wal_seq(), 10u);
}

TEST_F(WriterSessionTest, NewerWriterFencesTheOlderOnItsNextCommit) {
  auto older = open();
  ASSERT_TRUE(older->stage_node_upsert("A", id_of(1), props(1)).ok());
  ASSERT_TRUE(older->commit_batch().ok());
  auto newer = open();
  ASSERT_TRUE(older->stage_node_upsert("A", id_of(2), props(2)).ok());
  auto fenced = older->commit_batch();
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().message(), "writer fenced: local epoch 0, current epoch 1");
  EXPECT_EQ(older->pending().size(), 1u);  // the batch is kept
  // The newer writer commits normally past the older one's leftovers.
  ASSERT_TRUE(newer->stage_node_upsert("A", id_of(3), props(3)).ok());
  auto receipt = newer->commit_batch();
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  auto check = open();
  auto got = contents(*check->memtable_view());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("n:" + core::format_node_id(id_of(2))), 0u);
}

// Every row of the commit outcome table, each followed by a commit that
// must succeed and a reopen that must show exactly the published data.
TEST_F(WriterSessionTest, EveryCommitFailureLeavesARetryThatSucceeds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the failing commit
    std::function<bool(const FaultyStore::Call&)> fail;
    bool first_commit_ok;
    bool streamed_only = false;  // a fault of an upload's part or completion
  };
  auto is_wal_put = [](const FaultyStore::Call& c) { return c.is_put && c.path_has("/wal/"); };
  auto is_body_put = [](const FaultyStore::Call& c) { return c.is_put && c.path_has("/manifest/v"); };
  auto is_pointer_put = [](const FaultyStore::Call& c) { return c.is_put && c.path_has("/manifest/pointer/"); };
  auto place_segment = [this] { place_leftover_segment(1); };
  std::vector<Case> cases = {
      {"segment taken, own body written", place_segment, nullptr, true},
      {"segment taken, body write fails", place_segment, is_body_put, false},
      {"segment write fails", nullptr, is_wal_put, false},
      {"segment part fails", nullptr, [](const FaultyStore::Call& c) { return c.part == 1; }, false, true},
      {"segment completion fails", nullptr, [](const FaultyStore::Call& c) { return c.completing; }, false, true},
      {"body write fails", nullptr, is_body_put, false},
      {"pointer write fails", nullptr, is_pointer_put, false},
      {"hint write fails", nullptr,
       [](const FaultyStore::Call& c) { return c.is_put && c.path_has("current.json"); }, true},
  };
  // Once with the segment written by one put, once streamed in windows of
  // a few bytes (every record a part of its own).
  const uint64_t whole = SessionSettings{}.wal_stream_window_bytes;
  std::vector<std::pair<uint64_t, const Case*>> runs;
  for (uint64_t window : {whole, uint64_t{16}}) {
    for (const Case& c : cases) {
      if (!c.streamed_only || window != whole) runs.emplace_back(window, &c);
    }
  }
  for (const auto& [window, run] : runs) {
    const Case& c = *run;
    SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
    memory_ = InMemoryStore::create();
    faulty_ = FaultyStore::wrap(memory_);
    ns_ = NamespaceStore{faulty_, NamespaceLocation{"", "acme"}};
    auto s = open();
    WriterSessionTestPeer::set_wal_stream_window(*s, window);
    if (c.arrange) c.arrange();
    faulty_->fail_when(c.fail);
    ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
    auto first = s->commit_batch();
    EXPECT_EQ(first.ok(), c.first_commit_ok) << (first.ok() ? "" : first.error().message());
    faulty_->heal();
    EXPECT_FALSE(s->poisoned());
    ASSERT_TRUE(s->stage_node_upsert("A", id_of(2), props(2)).ok());
    auto second = s->commit_batch();
    ASSERT_TRUE(second.ok()) << second.error().message();
    auto expected = contents(*s->memtable_view());
    EXPECT_EQ(expected.size(), 2u);
    auto reopened = open();
    EXPECT_EQ(contents(*reopened->memtable_view()), expected);
  }
}

TEST_F(WriterSessionTest, RetryLosingTheNamespacePoisonsTheSession) {
  auto s = open();
  ASSERT_TRUE(memory_->put(wal_segment_path(ns_.location, 1), "leftover").ok());
  // Another writer claims the namespace while our first attempt runs: the
  // retry's body write then sees the newer epoch.
  bool claimed = false;
  faulty_->fail_when([&](const FaultyStore::Call& c) {
    if (!claimed && c.is_list && c.path_has("/wal")) {
      claimed = true;
      EXPECT_TRUE(claim_writer(NamespaceStore{memory_, ns_.location}).ok());
    }
    return false;
  });
  ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
  auto failed = s->commit_batch();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::kFenced);
  EXPECT_TRUE(s->poisoned());
  EXPECT_EQ(s->next_wal_seq(), 1u);
  s->discard_pending();
  auto refused = s->commit_batch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "precondition failed: writer session poisoned by a prior terminal commit failure; drop and reopen");
}

TEST_F(WriterSessionTest, RetryListsSegmentsAndSkipsPastTheHighest) {
  auto s = open();
  for (uint64_t seq : {1, 6}) ASSERT_TRUE(memory_->put(wal_segment_path(ns_.location, seq), "x").ok());
  ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
  auto receipt = s->commit_batch();
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_EQ((*receipt)->seq, 7u);
  EXPECT_EQ(s->next_wal_seq(), 8u);
}

// A crash between any two writes of a commit: the reopened namespace holds
// the batch exactly when its pointer was published.
TEST_F(WriterSessionTest, CrashBetweenAnyTwoWritesKeepsExactlyThePublishedData) {
  for (int allowed = 0; allowed <= 4; ++allowed) {
    SCOPED_TRACE(allowed);
    memory_ = InMemoryStore::create();
    faulty_ = FaultyStore::wrap(memory_);
    ns_ = NamespaceStore{faulty_, NamespaceLocation{"", "acme"}};
    {
      auto s = open();
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(1), props(1)).ok());
      ASSERT_TRUE(s->commit_batch().ok());
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(2), props(2)).ok());
      faulty_->crash_after_writes(allowed);
      (void)s->commit_batch();
    }
    faulty_->heal();
    bool published = memory_->head(manifest_pointer_path(ns_.location, 2)).ok();
    auto reopened = open();
    auto got = contents(*reopened->memtable_view());
    EXPECT_EQ(got.size(), published ? 2u : 1u);
    // The reopened writer commits on top of whatever the crash left.
    ASSERT_TRUE(reopened->stage_node_upsert("A", id_of(3), props(3)).ok());
    auto receipt = reopened->commit_batch();
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    EXPECT_EQ(contents(*open()->memtable_view()).size(), published ? 3u : 2u);
  }
}

// A crash at any write of a commit whose segment is streamed in many parts
// (upload start, each part, completion, body, pointer): the reopened
// namespace holds the batch exactly when its pointer was published, never
// a partly written segment.
TEST_F(WriterSessionTest, CrashDuringAStreamedSegmentKeepsExactlyThePublishedData) {
  constexpr int kRecords = 40;
  int most_parts = 0;
  for (int allowed = 0; allowed <= 30; ++allowed) {
    SCOPED_TRACE(allowed);
    memory_ = InMemoryStore::create();
    faulty_ = FaultyStore::wrap(memory_);
    ns_ = NamespaceStore{faulty_, NamespaceLocation{"", "acme"}};
    int parts = 0;
    {
      auto s = open();
      WriterSessionTestPeer::set_wal_stream_window(*s, 256);
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(1000), props(0)).ok());
      ASSERT_TRUE(s->commit_batch().ok());
      // Nodes and edges by turns: no run of one kind, so every mutation is
      // a record of its own and the segment goes in many small parts.
      for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE((i % 2 == 0 ? s->stage_node_upsert("A", id_of(i), props(i))
                                : s->stage_edge_upsert("R", id_of(i - 1), id_of(i), props(i)))
                        .ok());
      }
      faulty_->fail_when([&parts](const FaultyStore::Call& c) {
        parts += c.part > 0;
        return false;
      });
      faulty_->crash_after_writes(allowed);
      (void)s->commit_batch();
    }
    most_parts = std::max(most_parts, parts);
    faulty_->heal();
    bool published = memory_->head(manifest_pointer_path(ns_.location, 2)).ok();
    bool segment_stored = memory_->head(wal_segment_path(ns_.location, 2)).ok();
    if (published) EXPECT_TRUE(segment_stored);
    if (segment_stored) EXPECT_TRUE(read_wal_segment(NamespaceStore{memory_, ns_.location}, 2).ok());
    auto reopened = open();
    EXPECT_EQ(contents(*reopened->memtable_view()).size(), published ? kRecords + 1u : 1u);
    ASSERT_TRUE(reopened->stage_node_upsert("A", id_of(2000), props(1)).ok());
    auto receipt = reopened->commit_batch();
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    EXPECT_EQ(contents(*open()->memtable_view()).size(), published ? kRecords + 2u : 2u);
  }
  EXPECT_GT(most_parts, 5);  // the segment did go in many parts
  EXPECT_LT(most_parts, 27);  // and the last crashes came after it
}

// A batch whose length is announced before it is staged has its WAL
// segment sent while it is staged (here in pieces of a few records, most of
// them before the commit). Whatever the batch then becomes, the commit
// publishes a segment holding exactly the staged entries, in order, and a
// reopen replays them; a batch that is not the announced one, or whose
// early segment fails, is committed the usual way. A batch announced again
// as it grows (a second load) keeps the one upload it started.
TEST_F(WriterSessionTest, AnEarlySegmentHoldsExactlyTheCommittedBatch) {
  struct Case {
    const char* name;
    size_t announced;
    size_t staged;
    size_t rollback_at = 0;  // when not 0: after this many, back to half of them, then on
    bool segment_taken = false;  // an object already at the segment's number
    bool part_fails = false;     // the first commit fails at an upload part
    size_t again_at = 0;  // when not 0: after this many, announced again as `again`
    size_t again = 0;
  };
  const std::vector<Case> cases = {
      {"as announced", 9000, 9000},
      {"one more than announced", 9000, 9001},
      {"fewer than announced", 9000, 8200},
      {"rolled back under the sent part", 9000, 9000, 8500},
      {"segment number taken", 9000, 9000, 0, true},
      {"a part fails", 9000, 9000, 0, false, true},
      {"announced again as it grows", 5000, 9000, 0, false, false, 5000, 9000},
      {"announced again past a few more", 5000, 9000, 0, false, false, 5003, 9000},
      {"announced again, then fewer", 5000, 8000, 0, false, false, 5000, 9000},
      {"announced again, rolled back under the sent part", 5000, 9000, 8500, false, false, 5000, 9000},
      {"announced again, a part fails", 5000, 9000, 0, false, true, 5000, 9000},
      {"announced again, number taken", 5000, 9000, 0, true, false, 5000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = InMemoryStore::create();
    faulty_ = FaultyStore::wrap(memory_);
    faulty_->pass_on_cheap_reads();
    ns_ = NamespaceStore{faulty_, NamespaceLocation{"", "acme"}};
    auto s = open();
    WriterSessionTestPeer::set_wal_stream_window(*s, 256);
    std::vector<std::pair<uint64_t, int64_t>> model;  // (node, x) in staging order
    std::atomic<int> early_writes = 0;
    std::atomic<int> early_uploads = 0;
    faulty_->fail_when([&early_writes, &early_uploads](const FaultyStore::Call& call) {
      early_writes += call.is_put && call.path_has("/wal/");
      early_uploads += call.is_put && call.path_has("/wal/") && call.part == 0 && !call.completing;
      return false;
    });
    s->start_early_wal(c.announced);
    for (size_t i = 0; model.size() < c.staged; ++i) {
      if (c.again_at != 0 && model.size() == c.again_at && i == c.again_at) s->start_early_wal(c.again);
      const uint64_t node = i % 7000;
      const auto x = static_cast<int64_t>(i);
      ASSERT_TRUE(s->stage_node_upsert("A", id_of(node), props(x)).ok());
      model.emplace_back(node, x);
      if (i % 1000 == 999) s->advance_early_wal();
      if (i + 1 == c.rollback_at) {
        s->rollback_to(c.rollback_at / 2);
        model.resize(c.rollback_at / 2);
      }
    }
    EXPECT_GT(early_writes.load(), 0);  // the upload started as the batch was
    EXPECT_EQ(early_uploads.load(), 1);  // once, whatever was announced again
    faulty_->heal();
    if (c.segment_taken) place_leftover_segment(1);
    if (c.part_fails) {
      faulty_->fail_when([](const FaultyStore::Call& call) { return call.part > 0 || call.completing; });
      auto failed = s->commit_batch();
      EXPECT_FALSE(failed.ok());
      EXPECT_FALSE(s->poisoned());
      faulty_->heal();
    }
    auto receipt = s->commit_batch();
    ASSERT_TRUE(receipt.ok()) << receipt.error().message();
    const uint64_t seq = (*receipt)->seq;
    EXPECT_EQ(seq, c.segment_taken ? 2u : 1u);

    auto records = read_wal_segment(NamespaceStore{memory_, ns_.location}, seq);
    ASSERT_TRUE(records.ok()) << records.error().message();
    std::vector<WalEntry> entries;
    for (const WalRecord& record : *records) {
      auto held = decode_wal_record_entries(record.lsn, record.payload);
      ASSERT_TRUE(held.ok()) << held.error();
      ASSERT_EQ(held->size(), record.entries);
      for (WalEntry& e : *held) entries.push_back(std::move(e));
    }
    ASSERT_EQ(entries.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      const WalEntry& entry = entries[i];
      ASSERT_EQ(entry.key, MemKey::node(id_of(model[i].first))) << i;
      EXPECT_EQ(core::decode_node_json(entry.value.record())->properties,
                (core::PropertyMap{{"x", core::PropertyValue(model[i].second)}}))
          << i;
      if (i > 0) EXPECT_LT(entries[i - 1].lsn, entry.lsn);
    }
    // The reopened memtable holds each node's last value; no other segment
    // object was left behind.
    std::map<std::string, int64_t> last;
    for (const auto& [node, x] : model) last["n:" + core::format_node_id(id_of(node))] = x;
    std::map<std::string, int64_t> replayed;
    for (const auto& [key, entry] : contents(*open()->memtable_view())) {
      replayed[key] = *core::decode_node_json(entry.second)->properties.at("x").get_if<int64_t>();
    }
    EXPECT_EQ(replayed, last);
    auto listed = list_wal_segments(NamespaceStore{memory_, ns_.location});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), c.segment_taken ? 2u : 1u);
  }
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

// The staged overlay is kept as entries are staged, not rebuilt per view:
// every view, however the batch grew, shrank (rollback) or committed since,
// must show exactly the model of its moment and never change afterwards;
// the value index must list every node whose newest staged put holds a value.
TEST_F(WriterSessionTest, StagedViewsFollowStagingRollbackAndCommitAgainstAModel) {
  auto s = open();
  std::mt19937 rng(34);
  // id -> x of the newest put, or nullopt for a tombstone; pending part only.
  using Model = std::map<uint64_t, std::optional<int64_t>>;
  Model committed, pending;
  std::vector<std::pair<ReadView, Model>> kept;
  std::vector<std::pair<size_t, Model>> marks;
  auto model_of_view = [&](const Model& staged_part) {
    Model all = committed;
    for (const auto& [id, x] : staged_part) all[id] = x;
    return all;
  };
  auto check = [&](const ReadView& view, const Model& want) {
    for (uint64_t id = 0; id < 40; ++id) {
      const MemEntry* entry = view.find(MemKey::node(id_of(id)));
      auto it = want.find(id);
      if (it == want.end()) {
        EXPECT_EQ(entry, nullptr) << id;
        continue;
      }
      ASSERT_NE(entry, nullptr) << id;
      if (!it->second) {
        EXPECT_TRUE(entry->value.is_tombstone()) << id;
        continue;
      }
      ASSERT_FALSE(entry->value.is_tombstone()) << id;
      auto record = core::decode_node_json(entry->value.record());
      ASSERT_TRUE(record.ok());
      EXPECT_EQ(record->properties.at("x"), core::PropertyValue(*it->second)) << id;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const uint64_t id = rng() % 40;
    const int op = static_cast<int>(rng() % 20);
    if (op < 12) {
      const int64_t x = static_cast<int64_t>(rng() % 5);
      ASSERT_TRUE(s->stage_node_upsert("P", id_of(id), props(x)).ok());
      pending[id] = x;
    } else if (op < 15) {
      ASSERT_TRUE(s->stage_node_tombstone(id_of(id)).ok());
      pending[id] = std::nullopt;
    } else if (op < 17) {
      marks.emplace_back(s->pending_length(), pending);
    } else if (op < 19 && !marks.empty()) {
      auto [length, model] = marks[rng() % marks.size()];
      s->rollback_to(length);
      pending = model;
      marks.erase(std::remove_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first > length; }),
                  marks.end());
    } else if (op == 19) {
      ASSERT_TRUE(s->commit_batch().ok());
      committed = model_of_view(pending);
      pending.clear();
      marks.clear();
    }
    ReadView view = s->snapshot_with_staged();
    Model want = model_of_view(pending);
    check(view, want);
    if (step % 25 == 0) kept.emplace_back(std::move(view), std::move(want));

    auto index = s->staged_values();
    ASSERT_TRUE(index.ok());
    for (const auto& [node, x] : pending) {
      if (!x) continue;
      const auto& ids = (*index)->find(*s->label_dict().lookup("P"), "x", *value_key(core::PropertyValue(*x)));
      EXPECT_NE(std::find(ids.begin(), ids.end(), id_of(node)), ids.end()) << node;
    }
  }
  for (const auto& [view, want] : kept) check(view, want);
}

TEST(ValueKey, EqualValuesShareAKeyAndKindsStayApart) {
  using core::PropertyValue;
  EXPECT_EQ(value_key(PropertyValue(int64_t{3})), value_key(PropertyValue(3.0)));
  EXPECT_EQ(value_key(PropertyValue(0.0)), value_key(PropertyValue(-0.0)));
  EXPECT_EQ(value_key(PropertyValue(9007199254740992.0)), value_key(PropertyValue(int64_t{9007199254740992})));
  EXPECT_NE(value_key(PropertyValue(int64_t{3})), value_key(PropertyValue(std::string("3"))));
  EXPECT_NE(value_key(PropertyValue(true)), value_key(PropertyValue(std::string("b1"))));
  EXPECT_NE(value_key(PropertyValue(1.5)), value_key(PropertyValue(int64_t{1})));
  EXPECT_EQ(value_key(PropertyValue(1.5)), value_key(PropertyValue(1.5)));
  EXPECT_FALSE(value_key(PropertyValue(core::PropertyList{})).has_value());
  EXPECT_FALSE(value_key(PropertyValue()).has_value());
}

}  // namespace
}  // namespace velkor::storage
