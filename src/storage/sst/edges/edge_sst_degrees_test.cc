// The Keys check of the degree reads refuses every order that is not
// strictly ascending as 16 unsigned bytes compared one by one, whichever
// half of the ids breaks it; the checksum is made to match each arranged
// section so that only the order is under test.
#include "storage/sst/edges/edge_sst_degrees.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/edge_sst_test_support.h"

namespace velkor::storage {
namespace {

using testing::edge;
using testing::id_of;
using testing::layout;

struct Key {
  uint64_t high;
  uint64_t low;
};

std::string key_bytes(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& k : keys) {
    const IdBytes id = id_of(k.high, k.low);
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
  }
  return out;
}

// The order as plain byte comparison says it.
bool strictly_ascending(const std::string& bytes) {
  for (size_t at = 16; at < bytes.size(); at += 16) {
    if (std::memcmp(bytes.data() + at - 16, bytes.data() + at, 16) >= 0) return false;
  }
  return true;
}

TEST(EdgeSstDegrees, KeysCheckRefusesEveryOrderThatIsNotStrictlyAscending) {
  // A table of four keys, whose frame then describes each arranged section.
  std::vector<EdgeSstRecord> records = {edge(id_of(1, 1), id_of(9)), edge(id_of(1, 2), id_of(9)),
                                        edge(id_of(2, 0), id_of(9)), edge(id_of(3, 7), id_of(9))};
  auto encoded = encode_edge_sst(layout(), records);
  ASSERT_TRUE(encoded.ok());
  auto opened = open_edge_sst(make_shared_bytes(std::move(encoded.value().bytes)));
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened.value().key_count, 4u);
  const std::vector<std::vector<Key>> arrangements = {
      {{1, 1}, {1, 2}, {2, 0}, {3, 7}},                   // as written
      {{0, ~0ull}, {1, 0}, {1, ~0ull}, {~0ull, 0}},       // the low half wraps between ids
      {{1, 1}, {1, 1}, {2, 0}, {3, 7}},                   // a key twice
      {{1, 2}, {1, 1}, {2, 0}, {3, 7}},                   // same high half, low descending
      {{1, 1}, {1, 2}, {0, 9}, {3, 7}},                   // high descending, low ascending
      {{1, 1}, {1, 2}, {3, 7}, {2, 0}},                   // the last two swapped
      {{1ull << 63, 0}, {1, 0}, {2, 0}, {3, 0}},          // the top bit decides
  };
  for (const std::vector<Key>& keys : arrangements) {
    const std::string bytes = key_bytes(keys);
    EdgeSstReader frame = opened.value();
    for (SectionEntry& section : frame.sections) {
      if (section.kind == SectionKind::kKeys) section.checksum = xxh3_64(bytes);
    }
    auto checked = check_edge_sst_keys(frame, bytes);
    const std::string where = "keys " + std::to_string(keys[0].high) + "/" + std::to_string(keys[0].low) + "...";
    if (strictly_ascending(bytes)) {
      EXPECT_TRUE(checked.ok()) << where << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok()) << where;
      EXPECT_EQ(checked.error().message(), "corrupted artefact at <edges>: edge SST keys not strictly ascending")
          << where;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
