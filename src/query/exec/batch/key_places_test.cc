// KeyPlaces against a binary search of the keys for every place of a scan.
#include "query/exec/batch/key_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velkor::query::batch {
namespace {

// The high eight bytes hold n most significant byte first, so ids compared byte by byte ascend
// with n. The last byte varies as well: n = 300 gives 9300, kept as 84.
core::NodeId id_of(uint64_t n) {
  uint8_t bytes[16] = {};
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(n >> (56 - 8 * b));
  bytes[15] = static_cast<uint8_t>(n * 31);
  return core::NodeId::from_bytes(bytes);
}

// Every other of `n` ids kept at random, ascending.
std::vector<core::NodeId> some_of(uint64_t n, std::mt19937_64& rng) {
  std::vector<core::NodeId> out;
  for (uint64_t i = 0; i < n; ++i) {
    if (rng() % 2 == 0) out.push_back(id_of(i));
  }
  return out;
}

// lower_bound stops at the first key not below the id, so running off the end or landing on
// another key both mean kNone.
uint32_t searched(const std::vector<core::NodeId>& keys, const core::NodeId& id) {
  auto it = std::lower_bound(keys.begin(), keys.end(), id);
  return it == keys.end() || *it != id ? KeyPlaces::kNone : static_cast<uint32_t>(it - keys.begin());
}

TEST(KeyPlacesTest, EachPlaceFindsTheKeyABinarySearchFinds) {
  std::mt19937_64 rng(7);
  for (uint64_t n : {1u, 2u, 17u, 1000u}) {
    const std::vector<core::NodeId> scan = some_of(n, rng);
    // Drawn apart from the scan, so some scan ids are missing among the keys, and the keys can run
    // past the scan's last id.
    const std::vector<core::NodeId> keys = some_of(n + 5, rng);
    // An empty scan is never usable and would fail the assertion below.
    if (scan.empty()) continue;
    const KeyPlaces places = KeyPlaces::of(scan, keys);
    ASSERT_TRUE(places.usable());
    for (uint32_t p = 0; p < scan.size(); ++p) EXPECT_EQ(places.key_at(p), searched(keys, scan[p])) << n << " " << p;
  }
}

TEST(KeyPlacesTest, ScansWhoseIdsDoNotAscendAreNotUsable) {
  const std::vector<core::NodeId> keys = {id_of(1), id_of(2), id_of(3)};
  // A descending pair, a repeated id and an empty scan: the ids must ascend strictly.
  const std::vector<std::vector<core::NodeId>> scans = {
      {id_of(2), id_of(1)}, {id_of(1), id_of(1)}, {}};
  for (const auto& scan : scans) EXPECT_FALSE(KeyPlaces::of(scan, keys).usable());
}

}  // namespace
}  // namespace velkor::query::batch
