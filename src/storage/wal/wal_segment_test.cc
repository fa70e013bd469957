/*
 * Holds WAL segments to one byte layout whichever route writes them, and makes readers refuse
 * damaged bytes and unparsable segment names. Entries encoded one by one and framed by
 * encode_wal_segment are the reference for the staged encoder, whose output is in turn the
 * reference for segments streamed into a store. Small batches come from lists of LSNs, while
 * mixed_batch supplies the one large enough to be split into parts and windows. Several tests
 * patch bytes at fixed offsets or compare with a pinned length and CRC, so changing what a helper
 * builds moves those numbers too.
 */
#include "storage/wal/wal_segment.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "storage/memtable/record_arena.h"
#include "storage/manifest/test_store.h"
#include "storage/namespace_paths.h"
#include "storage/scratch_dir_test_support.h"
#include "storage/session/faulty_store_test_support.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_uri.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment_stream.h"

namespace velkor::storage {
namespace {

// Fills the id with 16 consecutive byte values, so a shifted or reordered byte shows up in a
// comparison. id_of(0x10) gives 0x10 to 0x1f; the cast wraps past 255, so id_of(250) runs 250 to
// 255 and then 0 to 9.
core::NodeId id_of(uint8_t first) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return core::NodeId(bytes);
}

// GoogleTest builds a new fixture object for each test, so ns_ starts as an empty in-memory store
// each time and sequence numbers can be reused between tests.
class WalSegmentTest : public ::testing::Test {
 protected:
  NamespaceStore ns_{InMemoryStore::create(), NamespaceLocation{"", "acme"}};

  // The LSN decides the record: an odd one becomes a put of the 7-byte {"x":1}, an even one a
  // tombstone, both keyed by a node id derived from the LSN. The payloads are therefore 55 and 40
  // bytes long, which the offsets in the damage cases rely on.
  static std::vector<WalRecord> records(std::initializer_list<uint64_t> lsns) {
    std::vector<WalRecord> out;
    for (uint64_t lsn : lsns) {
      out.push_back(WalRecord::own(lsn, encode_wal_entry(MemKey::node(id_of(static_cast<uint8_t>(lsn))), lsn % 2
                                                             ? MemValue::put(make_record_bytes("{\"x\":1}"))
                                                             : MemValue::tombstone(),
                                                         lsn)));
    }
    return out;
  }

  // For encoding that is expected to succeed, since value() is taken without a check.
  static std::string segment(std::initializer_list<uint64_t> lsns) { return encode_wal_segment(records(lsns)).value(); }

  // Rewrites the segment CRC so that a change in the body is seen by the
  // checks after it.
  static void fix_crc(std::string& bytes) {
    // The segment CRC covers the header and the records but not the 8-byte trailer, whose last 4
    // bytes hold it in little-endian order. The trailer magic in front of it is left as it was.
    uint32_t crc = crc32_ieee(std::string_view(bytes).substr(0, bytes.size() - 8));
    std::string tail;
    put_le32(tail, crc);
    bytes.replace(bytes.size() - 4, 4, tail);
  }

  // The bytes move into a shared_ptr, the form in which the decoder takes its buffer. The sequence
  // number appears in the error text, so the default 7 is what yields the "wal#7" prefix expected
  // below.
  static std::string decode_error(std::string bytes, uint64_t seq = 7) {
    auto result = decode_wal_segment(std::make_shared<const std::string>(std::move(bytes)), seq);
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.error().message();
  }

  // The one-byte body is no valid segment, which is enough for listing tests that depend on names
  // alone. A failed ASSERT here leaves this helper, not the calling test.
  void put_object(std::string_view name) {
    ASSERT_TRUE(ns_.store->put(object_path(ns_.location, {"wal", name}), "x").ok());
  }
};

// The 28 bytes are a 20-byte header and an 8-byte trailer. The header has its magic at offset 0,
// the version at 4, the record count at 8 and the first LSN at 12; with no record to take an LSN
// from, that field is zero.
TEST_F(WalSegmentTest, EmptySegmentIs28BytesAndReadsBackEmpty) {
  std::string bytes = segment({});
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes.substr(0, 4), "QVWL");
  EXPECT_EQ(bytes.substr(12, 8), std::string(8, '\0'));  // first LSN 0
  auto decoded = decode_wal_segment(std::make_shared<const std::string>(bytes), 1);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->empty());
}

TEST_F(WalSegmentTest, AppendReadRoundTripKeepsOrderAndPayloads) {
  // The gap between 6 and 9 shows that LSNs within a segment need not be consecutive.
  auto written = records({5, 6, 9});
  auto path = append_wal_segment(ns_, written, 3);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->text(), "acme/wal/0000000000000003.wal");
  auto read = read_wal_segment(ns_, 3);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  size_t payload_total = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*read)[i].lsn, written[i].lsn);
    EXPECT_EQ((*read)[i].payload, written[i].payload);
    payload_total += written[i].payload.size();
  }
  // Each record adds a 16-byte header to its payload. Here the payloads are 55, 40 and 55 bytes,
  // so the object is 28 + 48 + 150 = 226 bytes long.
  EXPECT_EQ(ns_.store->head(*path)->size, 28 + 16 * 3 + payload_total);
  // The first-LSN field holds the first record's LSN.
  EXPECT_EQ(load_le64(ns_.store->get(*path)->bytes.data() + 12), 5u);
}

TEST_F(WalSegmentTest, AppendOverExistingSegmentFailsAndLeavesItUntouched) {
  ASSERT_TRUE(append_wal_segment(ns_, records({1}), 5).ok());
  std::string before = ns_.store->get(wal_segment_path(ns_.location, 5))->bytes;
  // This batch differs from the stored one in LSNs and record count, so an overwrite would change
  // the bytes compared at the end.
  auto again = append_wal_segment(ns_, records({2, 3}), 5);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), StorageError::Kind::kPrecondition);
  EXPECT_EQ(again.error().message(),
            "precondition failed: WAL segment 5 already exists; another writer raced ahead");
  EXPECT_EQ(ns_.store->get(wal_segment_path(ns_.location, 5))->bytes, before);
}

// A missing object comes back as the store's own not-found error, not as a corrupted artefact, so
// callers can tell absence from damage.
TEST_F(WalSegmentTest, ReadOfMissingSegmentIsStoreNotFound) {
  auto read = read_wal_segment(ns_, 9);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is_store(StoreError::Kind::kNotFound));
}

// The decoder's checks run in a fixed order: length, trailer magic, segment CRC, then header and
// records. A case aimed at a later check must call fix_crc after its edit, or the CRC mismatch
// would be reported in its place.
TEST_F(WalSegmentTest, DamagedSegmentsFailWithTheFirstCheck) {
  // The segment is 155 bytes long. Record 0 starts at 20 with its length, has its CRC at 24, its
  // LSN at 28 and its 55-byte payload from 36 to 90; record 1 starts at 91 and its 40-byte payload
  // ends where the trailer begins, at 147.
  const std::string good = segment({1, 2});
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    // Empty when the full text holds computed values; such cases get only the prefix check in the
    // loop and a substring check after it.
    std::string message;
  };
  // The checks after the loop pick cases 2, 7 and 8 by position, so a new case belongs at the end,
  // or those indices must change with it.
  std::vector<Case> cases = {
      {"too short", [&] { return good.substr(0, 27); }, "buffer too short (27 bytes)"},
      {"trailer magic",
       [&] {
         std::string b = good;
         b[b.size() - 8] = 'X';
         return b;
       },
       "footer magic mismatch"},
      {"payload flip hits the segment crc first",
       [&] {
         // Offset 40 lies in record 0's payload. With the trailer left alone, the segment CRC
         // fails before the record's own CRC is looked at.
         std::string b = good;
         b[40] ^= 1;
         return b;
       },
       ""},
      {"header magic",
       [&] {
         std::string b = good;
         b[0] = 'X';
         fix_crc(b);
         return b;
       },
       "header magic mismatch"},
      {"newer version",
       [&] {
         std::string b = good;
         b[4] = 2;
         fix_crc(b);
         return b;
       },
       "WAL format version 2 is newer than supported 1"},
      {"count one too high",
       [&] {
         // The header now claims three records while the body holds two, so reading stops at index
         // 2 with no bytes left for a record header.
         std::string b = good;
         b[8] = 3;
         fix_crc(b);
         return b;
       },
       "truncated record at index 2"},
      {"trailing bytes",
       [&] {
         std::string b = good;
         // The insertion goes in front of the trailer, so the trailer is still found at the end
         // and the extra bytes count as body.
         b.insert(b.size() - 8, "abc");
         fix_crc(b);
         return b;
       },
       "3 trailing bytes after records"},
      {"payload too long",
       [&] {
         std::string b = good;
         // The length goes from 40 to 240, which still fits in its low byte. As this is the last
         // record, exactly the 200 added bytes are missing.
         b[91] = static_cast<char>(static_cast<uint8_t>(b[91]) + 200);  // record 1's length
         fix_crc(b);
         return b;
       },
       ""},
      {"record crc",
       [&] {
         std::string b = good;
         // This alters the stored CRC of record 0, not its payload, and the repaired segment CRC
         // lets decoding get as far as the record check.
         b[24] ^= 0x55;
         fix_crc(b);
         return b;
       },
       ""},
  };
  for (const Case& c : cases) {
    std::string message = decode_error(c.bytes());
    EXPECT_EQ(message.rfind("corrupted artefact at wal#7: ", 0), 0u) << c.name << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, "corrupted artefact at wal#7: " + c.message) << c.name;
    }
  }
  EXPECT_NE(decode_error(cases[2].bytes()).find("footer crc mismatch: declared 0x"), std::string::npos);
  EXPECT_NE(decode_error(cases[7].bytes()).find("payload short by 200 bytes at record 1"), std::string::npos);
  EXPECT_NE(decode_error(cases[8].bytes()).find("record 0 crc mismatch: declared 0x"), std::string::npos);
}

// Only versions above the supported one are refused, so a lower number in the header does not stop
// a read.
TEST_F(WalSegmentTest, VersionZeroIsRead) {
  std::string b = segment({4});
  b[4] = 0;
  fix_crc(b);
  auto decoded = decode_wal_segment(std::make_shared<const std::string>(b), 1);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 1u);
}

TEST_F(WalSegmentTest, ListingKeepsSegmentNamesSortedAndSkipsOthers) {
  // The name must end in lower-case ".wal"; other names are passed over without error. The part
  // before it is parsed as a hexadecimal number, not matched against a fixed width: "+a" gives 10
  // and the 32-digit name gives 4.
  for (auto name : {"0000000000000003.wal", "0000000000000001.wal", "notes.txt", "0000000000000002.WAL", "+a.wal",
                    "00000000000000000000000000000004.wal"}) {
    put_object(name);
  }
  auto listed = list_wal_segments(ns_);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<uint64_t> seqs;
  for (const auto& s : *listed) seqs.push_back(s.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 3, 4, 10}));
}

TEST_F(WalSegmentTest, ListingRefusesUnparsableSegmentNames) {
  // These do end in ".wal", so they count as segments and fail the listing when their number can't
  // be read. The last one has 17 digits and equals 2^64, one more than a uint64_t can hold.
  for (auto name : {"zz.wal", ".wal", "+.wal", "-1.wal", "10000000000000000.wal"}) {
    // One bad name fails the whole listing, so each gets its own store; in a shared one, an
    // earlier name could cause the error meant for a later one.
    NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
    ASSERT_TRUE(ns.store->put(object_path(ns.location, {"wal", name}), "x").ok());
    auto listed = list_wal_segments(ns);
    ASSERT_FALSE(listed.ok()) << name;
    EXPECT_EQ(listed.error().message(), std::string("corrupted artefact at acme/wal/") + name + ": WAL filename '" +
                                            name + "' is not a 16-hex-digit seq");
  }
}

// A node tombstone is a 4-byte key variant, an 8-byte length, the 16-byte id, a 4-byte value
// variant and the 8-byte LSN, 40 bytes in all. A put adds an 8-byte length and its record. An edge
// key holds a length-prefixed name and two length-prefixed ids, hence 72 + 5 for a KNOWS
// tombstone.
TEST(WalEntryTest, EncodedSizesAndGoldenTombstone) {
  core::NodeId id = id_of(0x10);
  std::string tomb = encode_wal_entry(MemKey::node(id), MemValue::tombstone(), 0x0102030405060708);
  ASSERT_EQ(tomb.size(), 40u);
  // The explicit length is needed because the literal contains zero bytes, where construction from
  // a plain C string would stop.
  std::string expected("\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00", 12);
  expected.append(reinterpret_cast<const char*>(id.data()), 16);
  expected.append("\x01\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01", 12);
  EXPECT_EQ(tomb, expected);
  EXPECT_EQ(encode_wal_entry(MemKey::node(id), MemValue::put(make_record_bytes("{}")), 1).size(), 48u + 2);
  EXPECT_EQ(encode_wal_entry(MemKey::edge("KNOWS", id, id), MemValue::tombstone(), 1).size(), 72u + 5);
  EXPECT_EQ(encode_wal_entry(MemKey::edge("KNOWS", id, id), MemValue::put(make_record_bytes("{}")), 1).size(),
            80u + 5 + 2);
}

TEST(WalEntryTest, RoundTripAndDecodeFaults) {
  WalEntry entry{MemKey::edge("KNOWS", id_of(1), id_of(2)), MemValue::put(make_record_bytes("{\"a\":1}")), 77};
  std::string bytes = encode_wal_entry(entry.key, entry.value, entry.lsn);
  // Decoding stops at the end of the entry and accepts bytes after it, so finding leftovers is up
  // to the caller.
  auto decoded = decode_wal_entry(bytes + "ignored");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, entry);
  // Cuts at each length from 0 to one byte short of the entry, so the input ends once inside or
  // before each field. All of them must give the same error, whatever field was being read.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto short_decode = decode_wal_entry(std::string_view(bytes).substr(0, cut));
    ASSERT_FALSE(short_decode.ok()) << cut;
    EXPECT_EQ(short_decode.error(), "unexpected end of input");
  }
  std::string bad_variant = bytes;
  bad_variant[0] = 2;
  EXPECT_EQ(decode_wal_entry(bad_variant).error(), "invalid variant index 2 for MemKey");
  std::string bad_id = bytes;
  // The prefix follows the 4-byte variant, the 8-byte name length and the 5 bytes of "KNOWS",
  // which puts it at offset 17.
  bad_id[4 + 8 + 5] = 15;  // the source id's length prefix
  EXPECT_EQ(decode_wal_entry(bad_id).error(), "id length 15 is not 16");
  std::string bad_name = bytes;
  // Offset 12 is the first byte of the name, and 0xff can't occur anywhere in valid UTF-8.
  bad_name[12] = static_cast<char>(0xff);
  EXPECT_EQ(decode_wal_entry(bad_name).error(), "edge type name is not valid UTF-8");
}

// Commit encodes the segment straight from the staged mutations (and
// records sliced from a shared arena chunk): the bytes must be those of the
// segment of their encoded entries.
TEST(WalEntryTest, StagedSegmentIsTheSegmentOfItsEncodedEntries) {
  RecordArena arena;
  // The list mixes records made on their own with ones from the arena, among them one a single
  // byte above the arena's large-record threshold. The LSNs have gaps, so they can't be derived
  // from positions.
  std::vector<StagedMutation> staged = {
      {MemKey::node(id_of(1)), 1, MemValue::put(make_record_bytes("{\"properties\":{}}"))},
      {MemKey::node(id_of(2)), 2, MemValue::tombstone()},
      {MemKey::edge("KNOWS", id_of(1), id_of(2)), 7, arena.put("{\"properties\":{\"w\":1}}", true)},
      {MemKey::edge("KNOWS", id_of(2), id_of(1)), 9, MemValue::tombstone()},
      {MemKey::node(id_of(3)), 12, arena.put(std::string(RecordArena::kLargeRecordBytes + 1, 'x'), false)},
  };
  // The prefixes cover the empty segment, a single record and the whole mix.
  for (size_t n : {size_t{0}, size_t{1}, staged.size()}) {
    std::vector<WalRecord> records;
    for (size_t i = 0; i < n; ++i) {
      records.push_back(WalRecord::own(staged[i].lsn, encode_wal_entry(staged[i].key, staged[i].value, staged[i].lsn)));
    }
    auto direct = encode_staged_wal_segment(std::span(staged).first(n));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(*direct, encode_wal_segment(records).value()) << n;
  }
}

// The segment written in parts at once (a large commit's) is the segment
// of its encoded entries, byte for byte, whatever the number of parts, the
// batch's size or a part boundary falling on a large record.
// A batch of node and edge upserts and tombstones with records of many
// sizes and one large record just past a part boundary.
StagedList mixed_batch(RecordArena& arena) {
  const EdgeTypeName knows("KNOWS");
  StagedList staged;
  // The loop and the one extra record give 70001 mutations. The content depends on i alone, which
  // is what allows the encoded length and CRC to be pinned below; changing anything here changes
  // both.
  for (uint64_t i = 0; i < 70000; ++i) {
    const auto a = static_cast<uint8_t>(i * 7);
    const auto b = static_cast<uint8_t>(i >> 8);
    switch (i % 4) {
      case 0:
        staged.push_back({MemKey::node(id_of(a)), i + 1, arena.put("{\"properties\":{\"n\":" + std::to_string(i) + "}}", true)});
        break;
      case 1:
        staged.push_back({MemKey::edge(knows, id_of(a), id_of(b)), i + 1, MemValue::tombstone()});
        break;
      case 2:
        // Since i leaves remainder 2 when divided by 4, and 300 is a multiple of 4, these records
        // are 2 to 298 bytes long and never empty. The type names run from T0 to T8.
        staged.push_back({MemKey::edge("T" + std::to_string(i % 9), id_of(b), id_of(a)), i + 1,
                          arena.put(std::string(i % 300, 'w'), false)});
        break;
      default:
        staged.push_back({MemKey::node(id_of(b)), i + 1, MemValue::tombstone()});
    }
    // The large record goes in after the entry for i = 32768, so it sits at index 32769 and shifts
    // later entries by one. Its LSN, 32770, is also that of the next entry.
    if (i == 32768) staged.push_back({MemKey::node(id_of(1)), i + 2, arena.put(std::string(200000, 'L'), false)});
  }
  return staged;
}

TEST(WalEntryTest, SegmentWrittenInPartsIsTheSegmentOfItsEncodedEntries) {
  RecordArena arena;
  const StagedList staged = mixed_batch(arena);
  std::vector<WalRecord> records;
  for (const StagedMutation& m : staged) records.push_back(WalRecord::own(m.lsn, encode_wal_entry(m.key, m.value, m.lsn)));
  const std::string want = encode_wal_segment(records).value();
  EXPECT_EQ(encode_staged_wal_segment(staged).value(), want);
  // The thread count may change how the work is divided but not the bytes. The comparison is
  // wrapped in EXPECT_TRUE, so a mismatch reports the thread count without printing both
  // multi-megabyte strings.
  for (size_t threads : {size_t{1}, size_t{2}, size_t{5}}) {
    auto pool = IoPool::create(threads);
    auto parts = encode_staged_wal_segment(staged, pool.get());
    ASSERT_TRUE(parts.ok());
    EXPECT_TRUE(parts.value().view() == want) << threads;
  }
  auto alone = encode_staged_wal_segment(staged, nullptr);
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone.value().view() == want);
  StagedList none;
  auto pool = IoPool::create(2);
  EXPECT_TRUE(encode_staged_wal_segment(none, pool.get()).value().view() == encode_wal_segment({}).value());
}

// Tied to both the segment format and the content of mixed_batch. If they stop matching while
// mixed_batch is unchanged, the encoder writes different bytes from those already stored.
constexpr size_t kPinnedSize = 8717314;
constexpr uint32_t kPinnedCrc = 0x25d6e93c;

// Gives a checksum that doesn't go through crc32_ieee, which fix_crc uses. The leading 0 is zlib's
// starting value for a new CRC-32.
uint32_t zlib_crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// Stored segments are read back by every later version: the bytes of a
// fixed batch are pinned (their length and zlib CRC-32 as written by an
// earlier encoder), and every record CRC and the trailer CRC are checked
// with zlib itself, whichever way the segment was written.
TEST(WalEntryTest, SegmentBytesArePinnedAndTheirCrcsAreZlibs) {
  RecordArena arena;
  const StagedList staged = mixed_batch(arena);
  auto pool = IoPool::create(3);
  auto parts = encode_staged_wal_segment(staged, pool.get());
  ASSERT_TRUE(parts.ok());
  // This is a view into the result held by parts, which has to outlive it.
  const std::string_view bytes = parts.value().view();
  EXPECT_EQ(bytes.size(), kPinnedSize);
  EXPECT_EQ(zlib_crc(bytes), kPinnedCrc);
  EXPECT_EQ(encode_staged_wal_segment(staged).value(), bytes);
  // Streamed in windows, the stored object is the same bytes.
  NamespaceStore ns{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  ASSERT_TRUE(stream_staged_wal_segment(ns, staged, 1, pool.get(), size_t{1} << 20).get().ok());
  EXPECT_TRUE(ns.store->get(wal_segment_path(ns.location, 1)).value().bytes == bytes);

  const std::string_view body = bytes.substr(0, bytes.size() - kWalTrailerSize);
  // The stored CRC follows the trailer's 4-byte magic, hence the + 4.
  EXPECT_EQ(load_le32(bytes.data() + body.size() + 4), zlib_crc(body));
  // Walks the records by their stored lengths. ASSERT ends the walk at the first bad CRC, before
  // pos moves on by a length that may be wrong.
  size_t pos = kWalHeaderSize;
  for (size_t i = 0; i < staged.size(); ++i) {
    const uint32_t length = load_le32(body.data() + pos);
    // The record CRC covers the LSN's 8 bytes and the payload after them.
    ASSERT_EQ(load_le32(body.data() + pos + 4), zlib_crc(body.substr(pos + 8, 8 + length))) << i;
    pos += kWalRecordHeaderSize + length;
  }
  // Ending exactly at the trailer shows that the records fill the body, with no gap or leftover
  // bytes.
  EXPECT_EQ(pos, body.size());
}

namespace fs = std::filesystem;

// The store's root is the scratch directory and its namespace is "acme", so segments land in
// acme/wal below it, where the tests look for files directly.
NamespaceStore open_local(const testing::ScratchDir& dir, std::shared_ptr<IoPool> pool) {
  auto ns = open_store_uri("file://" + dir.path().string() + "?ns=acme", std::move(pool));
  EXPECT_TRUE(ns.ok());
  return ns.value();
}

// Lists direct children only, without descending. With the error_code overload, a directory that
// doesn't exist gives an empty list instead of throwing.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A segment streamed in windows is stored as exactly the bytes of the
// segment written whole, on the memory store and on a local directory,
// with or without a pool, whatever the window size (down to one record
// per part, and windows that split the large record's neighbours).
TEST(WalSegmentStreamTest, StreamedSegmentIsTheSegmentWrittenWhole) {
  RecordArena arena;
  const StagedList staged = mixed_batch(arena);
  const std::string want = encode_staged_wal_segment(staged).value();
  ASSERT_EQ(staged_wal_segment_size(staged).value(), want.size());
  // Streamed only when larger than one window, into a store that completes
  // conditional uploads itself.
  NamespaceStore memory{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  // The comparison is strict: a segment exactly as large as the window is not streamed, while a
  // window one byte smaller is enough to stream it.
  EXPECT_FALSE(wal_segment_streams(memory, staged, want.size()));
  EXPECT_TRUE(wal_segment_streams(memory, staged, want.size() - 1));
  EXPECT_TRUE(wal_segment_streams(memory, staged, 1));
  // Wraps the same memory store, so the different answer comes from the wrapper and not from the
  // batch or the window.
  NamespaceStore buffering{std::make_shared<testing::TestStore>(memory.store), memory.location};
  EXPECT_FALSE(wal_segment_streams(buffering, staged, 1));
  testing::ScratchDir dir("velkor-wal");
  auto pool = IoPool::create(3);
  std::vector<std::pair<std::string, NamespaceStore>> stores = {
      {"memory", NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", "acme"}}},
      {"local", open_local(dir, pool)}};
  // Each stream creates its object and fails if the path is taken, so the number keeps rising
  // through all windows and both stores.
  uint64_t seq = 0;
  for (auto& [name, ns] : stores) {
    EXPECT_TRUE(ns.store->streams_conditional_uploads());
    // The cast gives both list elements the type IoPool*, without which the loop's initializer
    // list could not be deduced.
    for (IoPool* with : {pool.get(), static_cast<IoPool*>(nullptr)}) {
      // The last size is twice the segment, so streaming must also work when everything fits in
      // one window, although wal_segment_streams would answer false for it.
      for (size_t window : {size_t{1}, size_t{4096}, size_t{250000}, size_t{1} << 20, want.size() * 2}) {
        SCOPED_TRACE(name + " window " + std::to_string(window) + (with ? " pool" : " alone"));
        ++seq;
        auto path = stream_staged_wal_segment(ns, staged, seq, with, window).get();
        ASSERT_TRUE(path.ok()) << path.error().message();
        EXPECT_EQ(path.value(), wal_segment_path(ns.location, seq));
        EXPECT_TRUE(ns.store->get(path.value()).value().bytes == want);
      }
    }
    StagedList none;
    // An empty batch still stores the 28-byte segment of header and trailer.
    ASSERT_TRUE(stream_staged_wal_segment(ns, none, ++seq, pool.get(), 16).get().ok());
    EXPECT_EQ(ns.store->get(wal_segment_path(ns.location, seq)).value().bytes, encode_wal_segment({}).value());
  }
  // Nothing but the segments is left in the local directory.
  for (const std::string& file : files_below(dir.path() / "acme" / "wal")) EXPECT_TRUE(file.ends_with(".wal")) << file;
}

// A segment that exists when the streamed upload completes is left as it
// is, and the stream fails as an append of an existing segment does.
TEST(WalSegmentStreamTest, StreamOverAnExistingSegmentLeavesItUntouched) {
  RecordArena arena;
  const StagedList staged = mixed_batch(arena);
  testing::ScratchDir dir("velkor-wal");
  auto pool = IoPool::create(2);
  for (NamespaceStore ns : {NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", "acme"}},
                            open_local(dir, pool)}) {
    ASSERT_TRUE(ns.store->put(wal_segment_path(ns.location, 5), "first").ok());
    // The segment is far larger than the 100000-byte window, so many windows are produced before
    // the completion finds the path taken.
    auto raced = stream_staged_wal_segment(ns, staged, 5, pool.get(), 100000).get();
    ASSERT_FALSE(raced.ok());
    EXPECT_EQ(raced.error().kind(), StorageError::Kind::kPrecondition);
    EXPECT_EQ(raced.error().message(),
              "precondition failed: WAL segment 5 already exists; another writer raced ahead");
    EXPECT_EQ(ns.store->get(wal_segment_path(ns.location, 5)).value().bytes, "first");
  }
  // The object stored beforehand is the one file allowed here; a leftover temporary file from the
  // refused upload would fail the comparison.
  for (const std::string& file : files_below(dir.path() / "acme" / "wal")) EXPECT_EQ(file, "0000000000000005.wal");
}

// A stream that fails at its start, at any part or at its completion
// leaves no segment (nothing a read or a listing would take for one) and,
// in a local directory, no temporary file either. A temporary file that a
// dead process left mid-upload is not a segment.
TEST(WalSegmentStreamTest, FailedStreamLeavesNoSegment) {
  RecordArena arena;
  const StagedList staged = mixed_batch(arena);
  testing::ScratchDir dir("velkor-wal");
  auto pool = IoPool::create(2);
  NamespaceStore local = open_local(dir, pool);
  const fs::path wal_dir = dir.path() / "acme" / "wal";
  struct Case {
    std::string name;
    std::function<bool(const FaultyStore::Call&)> fail;
  };
  // The predicates tell the stages apart by call: starting the upload is a put with part 0, sent
  // parts count from 1, and completion has its own flag.
  std::vector<Case> cases = {
      {"start", [](const FaultyStore::Call& c) { return c.is_put && c.part == 0 && !c.completing; }},
      {"first part", [](const FaultyStore::Call& c) { return c.part == 1; }},
      {"middle part", [](const FaultyStore::Call& c) { return c.part == 4; }},
      {"completion", [](const FaultyStore::Call& c) { return c.completing; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper writes into the same local store but injects the failures, while the checks
    // below read local.store directly and so see what is really there.
    auto faulty = FaultyStore::wrap(local.store);
    faulty->fail_when(c.fail);
    NamespaceStore ns{faulty, local.location};
    // The sequence number stays 1 in all cases, and the successful stream at the end uses it too;
    // it would be refused if a failed stream had left an object there.
    auto failed = stream_staged_wal_segment(ns, staged, 1, pool.get(), 500000).get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::kObjectStore);
    auto got = local.store->get(wal_segment_path(local.location, 1));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is_not_found());
    EXPECT_TRUE(list_wal_segments(local).value().empty());
    EXPECT_TRUE(files_below(wal_dir).empty());
  }
  // What a process killed mid-upload leaves: its temporary file.
  const std::string half = encode_staged_wal_segment(staged).value().substr(0, 1000000);
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the listing runs. Its name lacks the ".wal" ending, which is why the
  // listing passes over it.
  std::ofstream(wal_dir / "#0123456789abcdef", std::ios::binary) << half;
  EXPECT_TRUE(list_wal_segments(local).value().empty());
  ASSERT_TRUE(stream_staged_wal_segment(local, staged, 1, pool.get(), 500000).get().ok());
  auto listed = list_wal_segments(local).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(read_wal_segment(local, 1).value().size(), staged.size());
}

}  // namespace
}  // namespace velkor::storage
