#include "storage/memtable/memtable_snapshot.h"

#include <gtest/gtest.h>

#include "storage/namespace_paths.h"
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

TEST_F(MemtableSnapshotTest, EmptyMemtableIs20Bytes) {
  std::string bytes = encode_memtable_snapshot(MemMap(), 0x11);
  EXPECT_EQ(bytes, std::string("\x01\x00\x00\x00\x11\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
}

TEST_F(MemtableSnapshotTest, NodeTombstoneEntryIsFortyBytesWithLsnBeforeValue) {
  Memtable memtable;
  (void)memtable.insert(MemKey::node(id_of(0xab)), 9, MemValue::tombstone());
  std::string bytes = encode_memtable_snapshot(memtable.map(), 9);
  ASSERT_EQ(bytes.size(), 60u);
  std::string expected("\x00\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00", 12);
  expected += std::string(16, static_cast<char>(0xab));
  expected += std::string("\x09\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12);
  EXPECT_EQ(bytes.substr(20), expected);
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
  std::string bytes = encode_memtable_snapshot(MemMap(), 3);
  bytes[0] = 7;
  put_raw(bytes);
  auto other = load_memtable_snapshot(ns_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

TEST_F(MemtableSnapshotTest, TruncatedFileFailsAsInvariantAtEveryCut) {
  Memtable memtable;
  (void)memtable.insert(MemKey::edge("T", id_of(1), id_of(2)), 5, MemValue::put(make_record_bytes("{}")));
  std::string bytes = encode_memtable_snapshot(memtable.map(), 5);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    put_raw(bytes.substr(0, cut));
    auto loaded = load_memtable_snapshot(ns_);
    ASSERT_FALSE(loaded.ok()) << cut;
    EXPECT_EQ(loaded.error().message(),
              "invariant violation: decoding the memtable snapshot failed: unexpected end of input");
  }
  // A huge count with nothing behind it fails without reserving for it.
  std::string lying = encode_memtable_snapshot(MemMap(), 1);
  lying.replace(12, 8, std::string(8, '\xff'));
  put_raw(lying);
  EXPECT_FALSE(load_memtable_snapshot(ns_).ok());
}

}  // namespace
}  // namespace velkor::storage
