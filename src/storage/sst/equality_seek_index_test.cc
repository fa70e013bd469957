#include "storage/sst/equality_seek_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

using core::NodeId;
using core::PropertyValue;

NodeId id_of(uint64_t n) {
  uint8_t bytes[16] = {};
  for (int k = 0; k < 8; ++k) bytes[15 - k] = static_cast<uint8_t>(n >> (8 * k));
  return NodeId::from_bytes(bytes);
}

// The binding the tests' objects are made for.
const SeekBinding kTable{"sst/level0/0190-nodes.parquet", 700, 123456, 3, 90, "city"};

// What a reader finds for `key` in an encoded object, going through the
// trailer, the directory and one block as a ranged reader does; none when
// any check fails.
std::optional<std::vector<NodeId>> seek_in(const std::string& object, std::string_view key,
                                        const SeekBinding& binding = kTable) {
  const std::string_view tail =
      std::string_view(object).substr(object.size() - std::min(object.size(), kSeekTrailerBytes));
  auto trailer = parse_seek_trailer(tail, object.size(), binding);
  if (!trailer) return std::nullopt;
  auto directory =
      SeekDirectory::open(std::string_view(object).substr(trailer->directory_offset, trailer->directory_length),
                          *trailer);
  if (!directory) return std::nullopt;
  auto ref = directory->block_for(key);
  if (!ref) return std::vector<NodeId>();
  std::string_view block = std::string_view(object).substr(ref->offset, ref->length);
  // The indexed form a reader keeps passes the same check and finds what
  // the walk finds.
  std::optional<std::string> indexed = checked_indexed_seek_block(std::string(block), *ref);
  EXPECT_EQ(indexed.has_value(), seek_block_valid(block, *ref));
  if (!indexed) return std::nullopt;
  std::vector<NodeId> ids = seek_block_ids(block, key);
  EXPECT_EQ(seek_block_count(block, key), ids.size());
  EXPECT_EQ(indexed_seek_block_ids(*indexed, key), ids);
  EXPECT_EQ(indexed_seek_block_count(*indexed, key), ids.size());
  return ids;
}

// Many keys spread over many blocks, one key holding many ids: every key
// is found with its ids, and keys in the gaps, before the first and after
// the last are found empty.
TEST(EqualitySeekIndexTest, FindsEveryKeyAcrossBlocks) {
  SeekEntries entries;
  std::mt19937_64 rng(5);
  for (uint64_t n = 0; n < 3000; ++n) {
    std::vector<NodeId> ids;
    const uint64_t count = n == 1500 ? 2000 : 1 + rng() % 4;
    for (uint64_t k = 0; k < count; ++k) ids.push_back(id_of(n * 10000 + k));
    entries[*seek_key(0, PropertyValue(static_cast<int64_t>(n) * 2))] = ids;
  }
  const std::string object = encode_seek_index(entries, kTable);
  ASSERT_GT(object.size(), 20 * kSeekBlockTarget);
  for (const auto& [key, ids] : entries) EXPECT_EQ(seek_in(object, key), ids);
  for (int64_t missing : std::vector<int64_t>{-1, 1, 2999, 6001, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(seek_in(object, *seek_key(0, PropertyValue(missing))), std::vector<NodeId>()) << missing;
  }
  EXPECT_EQ(seek_in(object, *seek_key(0, PropertyValue("0"))), std::vector<NodeId>());
}

// Keys keep the value's kind: an integer, the float of the same number, a
// boolean and texts are distinct keys; -0.0 and 0.0 share one; NaN and the
// kinds not indexed have none.
TEST(EqualitySeekIndexTest, KeysKeepTheKind) {
  EXPECT_NE(seek_key(0, PropertyValue(int64_t{1})), seek_key(0, PropertyValue(1.0)));
  EXPECT_NE(seek_key(0, PropertyValue(true)), seek_key(0, PropertyValue(int64_t{1})));
  EXPECT_NE(seek_key(0, PropertyValue("1")), seek_key(0, PropertyValue(int64_t{1})));
  EXPECT_EQ(seek_key(0, PropertyValue(-0.0)), seek_key(0, PropertyValue(0.0)));
  EXPECT_NE(seek_key(1, PropertyValue("a")), seek_key(2, PropertyValue("a")));  // labels apart too
  EXPECT_EQ(seek_key(0, PropertyValue(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  EXPECT_EQ(seek_key(0, PropertyValue()), std::nullopt);
  EXPECT_EQ(seek_key(0, PropertyValue(core::Bytes{{1, 2}})), std::nullopt);
  // Within a kind the keys order as the values do.
  EXPECT_LT(*seek_key(0, PropertyValue(int64_t{-5})), *seek_key(0, PropertyValue(int64_t{3})));
  EXPECT_LT(*seek_key(0, PropertyValue(-2.5)), *seek_key(0, PropertyValue(-1.0)));
  EXPECT_LT(*seek_key(0, PropertyValue(-1.0)), *seek_key(0, PropertyValue(0.5)));
}

// An object with no entries still has a directory (of no block): every key
// is absent.
TEST(EqualitySeekIndexTest, EmptyObjectAnswersNothing) {
  const std::string object = encode_seek_index({}, kTable);
  EXPECT_EQ(seek_in(object, *seek_key(0, PropertyValue("a"))), std::vector<NodeId>());
}

// Flipping any one byte of the object either leaves the answer as it was
// (a byte the key's path does not read) or makes a check fail: never a
// different answer.
TEST(EqualitySeekIndexTest, AFlippedByteNeverChangesAnAnswer) {
  SeekEntries entries;
  for (uint64_t n = 0; n < 700; ++n) {
    entries[*seek_key(0, PropertyValue("k" + std::to_string(n)))] = {id_of(n), id_of(n + 100000)};
  }
  const std::string object = encode_seek_index(entries, kTable);
  const std::vector<std::string> probes = {*seek_key(0, PropertyValue("k0")), *seek_key(0, PropertyValue("k350")),
                                           *seek_key(0, PropertyValue("k699")), *seek_key(0, PropertyValue("zz"))};
  std::vector<std::optional<std::vector<NodeId>>> expected;
  for (const std::string& key : probes) expected.push_back(seek_in(object, key));
  for (size_t at = 0; at < object.size(); at += 7) {
    std::string damaged = object;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    for (size_t p = 0; p < probes.size(); ++p) {
      auto got = seek_in(damaged, probes[p]);
      if (got) {
        EXPECT_EQ(got, expected[p]) << "byte " << at;
      }
    }
  }
  // Cut short: the trailer is not found.
  EXPECT_EQ(seek_in(object.substr(0, object.size() - 1), probes[0]), std::nullopt);
}

// A small object of a few keys, bound to kTable.
std::string small_object() {
  SeekEntries entries;
  for (uint64_t n = 0; n < 20; ++n) entries[*seek_key(0, PropertyValue("k" + std::to_string(n)))] = {id_of(n)};
  return encode_seek_index(entries, kTable);
}

// The same blocks and directory behind the unbound trailer older flushes
// wrote: directory offset, length and hash, version 1, the magic.
std::string unbound(const std::string& bound) {
  const std::string_view trailer = std::string_view(bound).substr(bound.size() - kSeekTrailerBytes);
  std::string out = bound.substr(0, bound.size() - kSeekTrailerBytes);
  out += trailer.substr(0, 24);
  put_u32(out, 1);
  out += "VEQD";
  return out;
}

// A directory made for another table (another uuid in its path, another
// size, row count or LSN range) or another property is refused, whatever
// key is sought; the one it was made for is answered.
TEST(EqualitySeekIndexTest, ABindingOfAnotherTableOrPropertyIsRefused) {
  const std::string object = small_object();
  const std::string key = *seek_key(0, PropertyValue("k3"));
  ASSERT_EQ(seek_in(object, key), std::vector<NodeId>{id_of(3)});
  struct Case {
    const char* what;
    SeekBinding binding;
  };
  SeekBinding other = kTable;
  std::vector<Case> cases;
  other.table_path = "sst/level0/0191-nodes.parquet";
  cases.push_back({"table path", other});
  other = kTable;
  other.table_rows += 1;
  cases.push_back({"row count", other});
  other = kTable;
  other.table_bytes -= 1;
  cases.push_back({"byte size", other});
  other = kTable;
  other.table_min_lsn = 4;
  cases.push_back({"min LSN", other});
  other = kTable;
  other.table_max_lsn = 91;
  cases.push_back({"max LSN", other});
  other = kTable;
  other.property = "name";
  cases.push_back({"property", other});
  other = kTable;
  other.property = "cit";  // a prefix: lengths are part of the digest
  cases.push_back({"property prefix", other});
  for (const Case& c : cases) EXPECT_EQ(seek_in(object, key, c.binding), std::nullopt) << c.what;
}

// An object written before the binding (version 1 trailer) is read as it
// was, for any table and property.
TEST(EqualitySeekIndexTest, AnUnboundObjectStillReads) {
  const std::string old = unbound(small_object());
  SeekBinding elsewhere = kTable;
  elsewhere.property = "other";
  for (const SeekBinding& binding : {kTable, elsewhere}) {
    EXPECT_EQ(seek_in(old, *seek_key(0, PropertyValue("k19")), binding), std::vector<NodeId>{id_of(19)});
    EXPECT_EQ(seek_in(old, *seek_key(0, PropertyValue("zz")), binding), std::vector<NodeId>());
  }
}

// Every byte of the trailer flipped, one bit or all eight, and every
// length the object may be cut to within its trailer, or below it: the
// trailer is refused. (The version turned into the unbound one, 2 ^ 3,
// reads the hashes as an offset and a length that point nowhere.)
TEST(EqualitySeekIndexTest, EveryDamageToTheTrailerIsRefused) {
  const std::string object = small_object();
  const std::string_view whole = object;
  for (size_t at = object.size() - kSeekTrailerBytes; at < object.size(); ++at) {
    for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x03}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::string damaged = object;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      EXPECT_EQ(parse_seek_trailer(damaged, damaged.size(), kTable), std::nullopt) << at << " " << int{mask};
    }
  }
  for (size_t keep = 0; keep < object.size(); ++keep) {
    const std::string_view cut = whole.substr(0, keep);
    const std::string_view tail = cut.substr(cut.size() - std::min(cut.size(), kSeekTrailerBytes));
    EXPECT_EQ(parse_seek_trailer(tail, keep, kTable), std::nullopt) << keep;
  }
  // Garbage after the trailer is no trailer either.
  EXPECT_EQ(parse_seek_trailer(object + "x", object.size() + 1, kTable), std::nullopt);
}

TEST(EqualitySeekIndexTest, FileNameFollowsTheTable) {
  EXPECT_EQ(seek_index_file_name("0190-nodes.parquet", "city"), "0190-nodes-.eqdir_city.bin");
  EXPECT_EQ(seek_index_file_name("0190-edges-fwd-T.csr", "city"), std::nullopt);
}

}  // namespace
}  // namespace velkor::storage
