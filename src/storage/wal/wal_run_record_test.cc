#include "storage/wal/wal_run_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/namespace_paths.h"
#include "storage/store/memory_store.h"
#include "storage/wal/early_wal_segment.h"
#include "storage/wal/wal_segment.h"
#include "storage/wal/wal_segment_stream.h"

namespace velkor::storage {
namespace {

core::NodeId id_of(uint64_t n) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[15] = 0x5a;
  return core::NodeId(bytes);
}

// One stretch of a batch: `count` mutations of one kind with consecutive
// LSNs (after a gap of `gap` LSNs).
struct Stretch {
  enum Kind { kNodes, kEdgesKnows, kEdgesLikes } kind;
  size_t count;
  bool same_record = false;   // one record text for all of them
  size_t tombstone_every = 0;  // 0: none
  uint64_t gap = 0;
  size_t large_record_at = SIZE_MAX;  // one record past the run limit
};

StagedList batch_of(const std::vector<Stretch>& stretches, RecordArena& arena) {
  const EdgeTypeName knows("KNOWS");
  const EdgeTypeName likes("LIKES");
  StagedList staged;
  uint64_t lsn = 0;
  uint64_t n = 0;
  for (const Stretch& s : stretches) {
    lsn += s.gap;
    for (size_t i = 0; i < s.count; ++i, ++n) {
      ++lsn;
      MemValue value;
      if (s.tombstone_every == 0 || i % s.tombstone_every != s.tombstone_every - 1) {
        std::string record = s.same_record ? std::string("{\"properties\":{},\"schema_version\":1}")
                                           : "{\"properties\":{\"n\":" + std::to_string(n) + "}}";
        if (i == s.large_record_at) record = std::string(kWalRunRecordMax + 1, 'L');
        value = arena.put(record, /*canonical=*/true);
      }
      MemKey key = s.kind == Stretch::kNodes ? MemKey::node(id_of(n))
                                             : MemKey::edge(s.kind == Stretch::kEdgesKnows ? knows : likes,
                                                            id_of(n), id_of(n * 7 + 1));
      staged.push_back(StagedMutation{std::move(key), lsn, std::move(value)});
    }
  }
  return staged;
}

// The segment of one record per mutation: the form before run records.
std::string single_record_segment(const StagedList& staged) {
  std::vector<WalRecord> records;
  for (const StagedMutation& m : staged) records.push_back(WalRecord::own(m.lsn, encode_wal_entry(m.key, m.value, m.lsn)));
  return encode_wal_segment(records).value();
}

// The segment sent early, in pieces of `piece_bytes`, as the batch grows.
std::string early_segment(const StagedList& whole, size_t piece_bytes, IoPool* pool) {
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  auto early = EarlyWalSegment::start(ns, 1, whole.size(), pool, piece_bytes);
  EXPECT_TRUE(early.ok());
  if (!early.ok()) return "";
  StagedList growing;
  for (size_t i = 0; i < whole.size(); ++i) {
    growing.push_back(whole[i]);
    if (i % 1000 == 999) (*early)->advance(growing);
  }
  EXPECT_TRUE((*early)->fits(growing, 1));
  auto done = (*early)->finish(growing).get();
  EXPECT_TRUE(done.ok());
  early->reset();
  return ns.store->get(wal_segment_path(ns.location, 1)).value().bytes;
}

// Every mutation of a segment's records, in order.
std::vector<WalEntry> entries_of(const std::string& bytes) {
  auto records = decode_wal_segment(std::make_shared<const std::string>(bytes), 1);
  EXPECT_TRUE(records.ok()) << records.error().message();
  std::vector<WalEntry> out;
  if (!records.ok()) return out;
  for (const WalRecord& record : *records) {
    auto held = decode_wal_record_entries(record.lsn, record.payload);
    EXPECT_TRUE(held.ok()) << held.error();
    if (!held.ok()) return out;
    EXPECT_EQ(held->size(), record.entries);
    for (WalEntry& e : *held) out.push_back(std::move(e));
  }
  return out;
}

size_t run_records_in(const std::string& bytes) {
  auto records = decode_wal_segment(std::make_shared<const std::string>(bytes), 1);
  EXPECT_TRUE(records.ok());
  if (!records.ok()) return 0;
  size_t runs = 0;
  for (const WalRecord& r : *records) runs += is_wal_run(r.payload);
  return runs;
}

// A batch's segment is the same bytes written whole, in parts on a pool,
// streamed in windows, or sent early in pieces as the batch is staged; it
// reads back as exactly the batch's mutations (against the batch itself),
// holds run records exactly where runs of 16 or more mutations of one kind
// and consecutive LSNs lie, and is shorter than the segment of one record
// per mutation where it holds them. Without VELKOR_WAL_RUN_RECORDS=1 every
// writer gives that segment of one record per mutation.
TEST(WalRunRecordTest, EveryWriterGivesOneSegmentThatReadsBackAsTheBatch) {
  using S = Stretch;
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    size_t run_records;
  };
  const std::vector<Case> cases = {
      {"nodes of a bulk load", {{S::kNodes, 3 * 4096 + 5}}, 3},  // the last five are single
      {"edges sharing one record", {{S::kEdgesKnows, 2 * 4096 + 100, true}}, 3},
      {"tombstones among shared records", {{S::kEdgesKnows, 5000, true, 7}}, 2},
      {"a type change and an LSN gap cut runs", {{S::kEdgesKnows, 40}, {S::kEdgesLikes, 40}, {S::kEdgesLikes, 40, false, 0, 3}}, 3},
      {"fifteen in a row stay single, sixteen make a run", {{S::kNodes, 15}, {S::kEdgesKnows, 16}, {S::kNodes, 15, false, 0, 1}}, 1},
      {"a large record is a record of its own", {{S::kNodes, 100, false, 0, 0, 50}}, 2},
      {"kinds by turns", {{S::kNodes, 1}, {S::kEdgesKnows, 1}, {S::kNodes, 1}, {S::kEdgesLikes, 1}}, 0},
      {"nothing", {}, 0},
  };
  auto pool = IoPool::create(3);
  for (const Case& c : cases) {
   for (const bool on : {true, false}) {
    SCOPED_TRACE(std::string(c.name) + (on ? ", run records on" : ", run records off"));
    core::testing::ScopedEnv switch_set("VELKOR_WAL_RUN_RECORDS", on ? "1" : nullptr);
    const size_t run_records = on ? c.run_records : 0;
    RecordArena arena;
    const StagedList staged = batch_of(c.stretches, arena);
    const std::string want = encode_staged_wal_segment(staged).value();
    EXPECT_EQ(run_records_in(want), run_records);
    const std::string singles = single_record_segment(staged);
    if (run_records == 0) {
      EXPECT_EQ(want, singles);
    } else {
      EXPECT_LT(want.size(), singles.size());
    }
    for (IoPool* p : {pool.get(), static_cast<IoPool*>(nullptr)}) {
      auto parts = encode_staged_wal_segment(staged, p);
      ASSERT_TRUE(parts.ok());
      EXPECT_TRUE(parts.value().view() == want);
    }
    EXPECT_EQ(staged_wal_segment_size(staged).value(), want.size());
    for (size_t window : {size_t{1}, size_t{3000}, size_t{1} << 20}) {
      NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
      ASSERT_TRUE(stream_staged_wal_segment(ns, staged, 1, pool.get(), window).get().ok());
      EXPECT_TRUE(ns.store->get(wal_segment_path(ns.location, 1)).value().bytes == want) << window;
    }
    if (!staged.empty()) {
      for (size_t piece : {size_t{1}, size_t{5000}, size_t{1} << 20}) EXPECT_EQ(early_segment(staged, piece, pool.get()), want) << piece;
    }
    const std::vector<WalEntry> got = entries_of(want);
    ASSERT_EQ(got.size(), staged.size());
    for (size_t i = 0; i < staged.size(); ++i) {
      ASSERT_EQ(got[i].key, staged[i].key) << i;
      ASSERT_EQ(got[i].lsn, staged[i].lsn) << i;
      ASSERT_EQ(got[i].value, staged[i].value) << i;
    }
   }
  }
}

// A valid run payload: three edges, the second repeating the first's
// record, the third a tombstone.
std::string run_payload() {
  RecordArena arena;
  StagedList staged;
  const EdgeTypeName knows("KNOWS");
  staged.push_back({MemKey::edge(knows, id_of(1), id_of(2)), 10, arena.put("{\"a\":1}", true)});
  staged.push_back({MemKey::edge(knows, id_of(3), id_of(4)), 11, arena.put("{\"a\":1}", true)});
  staged.push_back({MemKey::edge(knows, id_of(5), id_of(6)), 12, MemValue()});
  std::string out(wal_run_payload_size(staged, 0, 3), '\0');
  EXPECT_EQ(write_wal_run_payload(staged, 0, 3, out.data()), out.data() + out.size());
  return out;
}

// Damaged run records are refused with their fault, never read past their
// end; so is every cut of a valid one, and a segment whose runs hold more
// mutations than its header counts.
TEST(WalRunRecordTest, DamagedRunsAreRefusedWithTheirFault) {
  const std::string good = run_payload();
  auto decoded = decode_wal_record_entries(10, good);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[1].value.record(), "{\"a\":1}");
  EXPECT_EQ((*decoded)[2].lsn, 12u);
  EXPECT_TRUE((*decoded)[2].value.is_tombstone());
  // Offsets: variant 0, count 4, kind 8, type length 12, type 20, first
  // entry 25 (ids, then its tag at 57), second entry's tag at 57 + 12 + 32.
  auto with = [&](size_t at, std::string bytes) { return std::string(good).replace(at, bytes.size(), bytes); };
  struct Case {
    const char* name;
    std::string payload;
    uint64_t lsn;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no entries", with(4, std::string("\0\0\0\0", 4)), 10, "run of no entries"},
      {"a key kind past edges", with(8, std::string("\2\0\0\0", 4)), 10, "invalid run key kind 2"},
      {"a type name that is not UTF-8", with(20, "\xff"), 10, "edge type name is not valid UTF-8"},
      {"an unknown value tag", with(57, "\x09"), 10, "invalid run value tag 9"},
      {"a repeat before any record", with(57, "\x01"), 10, "run repeats a record before any"},
      {"bytes after the run", good + "zz", 10, "2 bytes after a run"},
      {"LSNs past 2^64", good, UINT64_MAX - 1, "run LSNs overflow"},
      {"more entries than bytes", with(4, std::string("\4\0\0\0", 4)), 10, "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_wal_record_entries(c.lsn, c.payload);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
  for (size_t cut = 4; cut < good.size(); ++cut) EXPECT_FALSE(decode_wal_record_entries(10, good.substr(0, cut)).ok()) << cut;

  // The header counts mutations: a run holding more than it says is a fault.
  std::vector<WalRecord> records = {WalRecord::own(10, good)};
  std::string segment = encode_wal_segment(records).value();
  EXPECT_TRUE(decode_wal_segment(std::make_shared<const std::string>(segment), 3).ok());
  segment[8] = 2;  // the count
  std::string fixed = segment;
  const uint32_t crc = crc32_ieee(std::string_view(fixed).substr(0, fixed.size() - 8));
  write_le32(fixed.data() + fixed.size() - 4, crc);
  auto over = decode_wal_segment(std::make_shared<const std::string>(fixed), 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "corrupted artefact at wal#3: record 0 holds mutations past the header's count of 2");
}

}  // namespace
}  // namespace velkor::storage
