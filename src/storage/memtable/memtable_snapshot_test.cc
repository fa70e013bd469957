#include "storage/memtable/memtable_snapshot.h"

#include <gtest/gtest.h>

#include "storage/namespace_paths.h"
#include "storage/sst/byte_coding.h"
#include "storage/store/memory_store.h"
#include "storage/wal/mem_codec.h"

namespace velkor::storage {
namespace {

core::NodeId id_of(uint8_t first) {
  std::array<uint8_t, 16> bytes{};
  bytes.fill(first);
  return core::NodeId(bytes);
}

class MemtableSnapshotTest : public ::testing::Test {
 protected:
  NamespaceStore ns_{InMemoryStore::create(), NamespaceLocation{"", "acme"}};
  ObjectPath path_ = object_path(ns_.location, {"memtable_snapshot.bin"});

  void put_raw(const std::string& bytes) { ASSERT_TRUE(ns_.store->put(path_, bytes).ok()); }
};

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The body of an empty memtable is 20 bytes (version, LSN, no entry); the
// trailer follows: body length, the namespace's digest, the checksum of
// all before it, version 1 and the magic.
TEST_F(MemtableSnapshotTest, EmptyMemtableIs20BytesAndTheTrailer) {
  std::string bytes = encode_memtable_snapshot(MemMap(), 0x11, "acme");
  const std::string body("\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  std::string expected = body + le64(20) + le64(xxh3_64(std::string_view("acme")));
  expected += le64(xxh3_64(expected));
  expected += std::string("\x01\x00\x00\x00", 4) + "QVSNAPTR";
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 20 + kMemtableSnapshotTrailerBytes);
}

TEST_F(MemtableSnapshotTest, NodeTombstoneEntryIsFortyBytesWithLsnBeforeValue) {
  Memtable memtable;
  (void)memtable.insert(MemKey::node(id_of(0xab)), 9, MemValue::tombstone());
  std::string bytes = encode_memtable_snapshot(memtable.map(), 9, "acme");
  ASSERT_EQ(bytes.size(), 60u + kMemtableSnapshotTrailerBytes);
  std::string expected("\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00", 12);
  expected += std::string(16, static_cast<char>(0xab));
  expected += std::string("\x09\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12);
  EXPECT_EQ(bytes.substr(20, 40), expected);
}

TEST_F(MemtableSnapshotTest, WriteThenLoadRoundTripsInKeyOrder) {
  Memtable memtable;
  (void)memtable.insert(MemKey::edge("T", id_of(1), id_of(2)), 5, MemValue::put(make_record_bytes("{\"e\":1}")));
  (void)memtable.insert(MemKey::node(id_of(3)), 4, MemValue::put(make_record_bytes("{\"n\":1}")));
  (void)memtable.insert(MemKey::node(id_of(1)), 6, MemValue::tombstone());
  ASSERT_TRUE(write_memtable_snapshot(ns_, memtable.map(), 6).ok());
  auto loaded = load_memtable_snapshot(ns_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  const MemtableSnapshot& snapshot = **loaded;
  EXPECT_EQ(snapshot.last_lsn, 6u);
  ASSERT_EQ(snapshot.entries.size(), 3u);
  EXPECT_EQ(snapshot.entries[0].key, MemKey::node(id_of(1)));
  EXPECT_TRUE(snapshot.entries[0].value.is_tombstone());
  EXPECT_EQ(snapshot.entries[1].key, MemKey::node(id_of(3)));
  EXPECT_EQ(snapshot.entries[1].lsn, 4u);
  EXPECT_EQ(snapshot.entries[2].key, MemKey::edge("T", id_of(1), id_of(2)));
  EXPECT_EQ(snapshot.entries[2].value.record(), "{\"e\":1}");
}

TEST_F(MemtableSnapshotTest, AbsentFileAndOtherVersionsLoadAsNothing) {
  auto absent = load_memtable_snapshot(ns_);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  std::string bytes = encode_memtable_snapshot(MemMap(), 3, "acme");
  bytes[0] = 7;
  bytes.resize(20);  // as an older writer wrote it: no trailer
  put_raw(bytes);
  auto other = load_memtable_snapshot(ns_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// A memtable of a few entries of both kinds.
Memtable sample_memtable() {
  Memtable memtable;
  (void)memtable.insert(MemKey::edge("T", id_of(1), id_of(2)), 5, MemValue::put(make_record_bytes("{}")));
  (void)memtable.insert(MemKey::node(id_of(3)), 4, MemValue::put(make_record_bytes("{\"n\":1}")));
  return memtable;
}

// A file written before the trailer (the body alone) reads as before; cut
// inside its entries it fails to decode, at every cut.
TEST_F(MemtableSnapshotTest, AnOlderFileReadsAsBeforeAndFailsAsInvariantAtEveryCut) {
  Memtable memtable = sample_memtable();
  const std::string bytes = encode_memtable_snapshot(memtable.map(), 5, "acme");
  const std::string body = bytes.substr(0, bytes.size() - kMemtableSnapshotTrailerBytes);
  put_raw(body);
  auto loaded = load_memtable_snapshot(ns_);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_FALSE((*loaded)->checked);
  EXPECT_EQ((*loaded)->last_lsn, 5u);
  EXPECT_EQ((*loaded)->entries.size(), 2u);
  for (size_t cut = 0; cut < body.size(); ++cut) {
    put_raw(body.substr(0, cut));
    auto cut_short = load_memtable_snapshot(ns_);
    ASSERT_FALSE(cut_short.ok()) << cut;
    EXPECT_EQ(cut_short.error().message(),
              "invariant violation: decoding the memtable snapshot failed: unexpected end of input");
  }
  // A huge count with nothing behind it fails without reserving for it.
  std::string lying = body.substr(0, 20);
  lying.replace(12, 8, std::string(8, '\xff'));
  put_raw(lying);
  EXPECT_FALSE(load_memtable_snapshot(ns_).ok());
}

// Every damage to the trailer, and every damage that still decodes, makes
// the file unusable, never read: each byte of the file flipped (one bit or
// all), each cut inside the trailer, bytes appended, the file of another
// namespace. A cut at the trailer's start leaves an older file whose
// entries are whole: it reads as one.
TEST_F(MemtableSnapshotTest, DamageIsRefusedNeverRead) {
  Memtable memtable = sample_memtable();
  const std::string bytes = encode_memtable_snapshot(memtable.map(), 5, "acme");
  const size_t body = bytes.size() - kMemtableSnapshotTrailerBytes;
  auto refused = [&](const std::string& damaged) {
    put_raw(damaged);
    auto loaded = load_memtable_snapshot(ns_);
    // An older file's entries that no longer decode fail the open.
    return !loaded.ok() || !loaded->has_value();
  };
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      EXPECT_TRUE(refused(damaged)) << at << " " << int{mask};
    }
  }
  for (size_t cut = body + 1; cut < bytes.size(); ++cut) {
    put_raw(bytes.substr(0, cut));
    auto loaded = load_memtable_snapshot(ns_);
    ASSERT_TRUE(loaded.ok()) << cut;
    EXPECT_FALSE(loaded->has_value()) << cut;
  }
  for (const std::string& extra : {std::string("x"), std::string(40, '\0'), bytes}) {
    put_raw(bytes + extra);
    auto loaded = load_memtable_snapshot(ns_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value());
  }
  put_raw(encode_memtable_snapshot(memtable.map(), 5, "other"));
  auto other = load_memtable_snapshot(ns_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  put_raw(bytes.substr(0, body));
  auto older = load_memtable_snapshot(ns_);
  ASSERT_TRUE(older.ok() && older->has_value());
  EXPECT_FALSE((*older)->checked);
  put_raw(bytes);
  auto whole = load_memtable_snapshot(ns_);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_TRUE((*whole)->checked);
}

}  // namespace
}  // namespace velkor::storage
