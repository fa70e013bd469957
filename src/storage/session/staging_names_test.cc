// The object naming rule where names enter a namespace (edge staging) and
// where a name committed before that check would meet the store (flush).
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/object_name_rule.h"
#include "core/write_record.h"
#include "storage/session/writer_session.h"
#include "storage/sst/sst_packaging.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

// Puts n in the last of 16 bytes and leaves the others zero, so different n give different ids.
core::NodeId id_of(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return core::NodeId(bytes);
}

// Each call creates its own in-memory store, so sessions of different tests share nothing. EXPECT
// is used because ASSERT returns without a value and cannot stand in a function that returns one.
std::unique_ptr<WriterSession> open_session() {
  auto session = WriterSession::open(NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", "acme"}});
  EXPECT_TRUE(session.ok()) << session.error().message();
  return std::move(session).value();
}

TEST(StagingNames, EdgeWritesRefuseNamesThatCannotNameObjectsAndStageNothing) {
  auto session = open_session();
  ASSERT_TRUE(session->stage_edge_upsert("ok", id_of(1), id_of(2), {}).ok());
  // Read after the one valid edge was staged, so the comparison at the end shows that none of the
  // eight refused calls took an LSN.
  const uint64_t next_lsn = session->next_lsn();
  // The names cover a path separator, a parent-directory segment, a NUL byte and excessive length.
  // The NUL needs the count constructor, because a plain "\0" literal would make an empty string.
  for (std::string name : {std::string("a/b"), std::string(".."), std::string(1, '\0'), std::string(300, 'x')}) {
    for (bool tombstone : {false, true}) {
      auto staged = tombstone ? session->stage_edge_tombstone(name, id_of(1), id_of(2))
                              : session->stage_edge_upsert(name, id_of(1), id_of(2), {});
      ASSERT_FALSE(staged.ok());
      ASSERT_NE(staged.error().core_error(), nullptr);
      EXPECT_EQ(staged.error().core_error()->kind(), core::CoreError::Kind::kInvalidId);
      EXPECT_NE(staged.error().message().find("cannot be part of an object name"), std::string::npos);
    }
  }
  // The single pending entry is the "ok" edge staged at the start.
  EXPECT_EQ(session->pending_length(), 1u);
  EXPECT_EQ(session->next_lsn(), next_lsn);
}

TEST(StagingNames, FlushRefusesANameCommittedBeforeTheCheckWithAClearMessage) {
  auto session = open_session();
  // What an older writer could commit: straight into the batch, unchecked.
  const std::string name(240, 'L');
  auto json = core::encode_edge_json(core::EdgeWriteRecord{{}, 0});
  ASSERT_TRUE(json.ok());
  auto lsn = session->take_lsn();
  ASSERT_TRUE(session->stage_wal_entry(MemKey::edge(name, id_of(1), id_of(2)),
                                       MemValue::put(make_record_bytes(std::move(json).value())), *lsn)
                  .ok());
  ASSERT_TRUE(session->commit_batch().ok());
  // The second attempt shows that the refusal repeats: the first failed flush neither dropped the
  // edge nor let it through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto flushed = session->flush_memtable(session->manifest().manifest.schema);
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().kind(), StorageError::Kind::kPrecondition);
    const std::string message = flushed.error().message();
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with this text.
    EXPECT_EQ(message.rfind("precondition failed: flush refused: committed edges use a name that cannot be flushed "
                            "(invalid identifier: edge type \"LLL",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("it is too long"), std::string::npos) << message;
    EXPECT_EQ(session->memtable().map().size(), 1u);  // still there, readable
  }
}

// The check seeks from one edge type to the next: a bad name is found
// wherever it sorts among good ones, beside nodes and keys at the ends of
// the id range; with none, the flush goes through.
TEST(StagingNames, FlushFindsABadNameAmongManyTypes) {
  // All bytes 0xff make the highest 16-byte id, the far end of the range the edges below use.
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  const core::NodeId last(ones);
  const core::NodeId first;
  const std::string bad(240, 'M');
  struct Case {
    std::vector<std::string> types;
    bool refused;
  };
  // The bad name starts with M, so it comes first before "N", in the middle between "A" and "Z",
  // last after "B", right behind its own prefix "M", and alone. The last case has good names that
  // are prefixes of one another, which must not be mistaken for one type.
  const std::vector<Case> cases = {
      {{"A", "B", "C"}, false},         {{bad, "N", "Z"}, true}, {{"A", bad, "Z"}, true},
      {{"A", "B", bad}, true},          {{"M", bad}, true},      {{bad}, true},
      {{"A", "AB", "ABC", "B"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types.size());
    auto session = open_session();
    auto json = core::encode_edge_json(core::EdgeWriteRecord{{}, 0});
    ASSERT_TRUE(json.ok());
    // Nodes at both ends of the id range and in between share the memtable with the edges, so the
    // check has to get past them to reach the edge types.
    for (const core::NodeId& node : {first, id_of(5), last}) {
      ASSERT_TRUE(session->stage_node_upsert(std::optional<std::string_view>("P"), node, {}).ok());
    }
    for (const std::string& type : c.types) {
      // Every type gets four edges, with the end ids as both source and target, so that
      // neighbouring types meet at extreme keys.
      for (const auto& [src, dst] : {std::pair(first, first), std::pair(id_of(3), last), std::pair(last, first),
                                     std::pair(last, last)}) {
        auto lsn = session->take_lsn();
        // The record is copied from json, not moved, because the same text serves every edge of
        // the case.
        const MemValue value = MemValue::put(make_record_bytes(*json));
        ASSERT_TRUE(session->stage_wal_entry(MemKey::edge(type, src, dst), value, *lsn).ok());
      }
    }
    ASSERT_TRUE(session->commit_batch().ok());
    auto flushed = session->flush_memtable(session->manifest().manifest.schema);
    // Compares failure with the expected refusal in both directions: a bad name that gets through
    // and a good set that is refused both fail the test.
    EXPECT_EQ(!flushed.ok(), c.refused) << (flushed.ok() ? "" : flushed.error().message());
    if (!flushed.ok()) {
      EXPECT_NE(flushed.error().message().find("flush refused: committed edges use a name"), std::string::npos);
    }
  }
}

// Compares the length the naming rule computes with the length of a file name really built, so the
// two cannot drift apart unnoticed.
TEST(StagingNames, TheRuleMeasuresTheNamesTheTablesAreGiven) {
  BloomFilter filter;
  filter.blocks.resize(1);
  filter.bits_per_key = kBloomBitsPerKey;
  const NamespaceLocation location{"", "acme"};
  // Besides a long plain name, this takes a two-byte UTF-8 letter, '%', '#' and a space, for which
  // the length in an object name may differ from the length of the type.
  for (std::string name : {std::string(202, 'L'), std::string("\xC3\xA9%#"), std::string("a b")}) {
    // Both kinds have nine characters, so one computed length has to fit the file names of both
    // directions.
    for (const char* kind : {"edges-fwd", "edges-inv"}) {
      auto sidecar = build_bloom_sidecar(location, core::Uuid::new_v7(), kind, name, filter);
      ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
      EXPECT_EQ((*sidecar)->object_path.filename().size(), core::longest_edge_type_segment(name)) << name;
    }
  }
  // 202 plain letters reach the limit exactly, which is why the 240-letter names in the flush
  // tests are too long.
  EXPECT_EQ(core::longest_edge_type_segment(std::string(202, 'L')), core::kMaxObjectNameSegment);
}

}  // namespace
}  // namespace velkor::storage
