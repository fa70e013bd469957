// PartnerTally against a std::map of the same ids: repeats, growth from a
// small expected size, adds of any length.
#include "query/exec/walker/partner_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

namespace velkor::query::walker {
namespace {

core::NodeId id_of(uint64_t high, uint64_t low) {
  std::array<uint8_t, core::NodeId::kSize> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return core::NodeId(bytes);
}

TEST(PartnerTally, CountsEveryIdAsOftenAsMet) {
  std::mt19937_64 rng(5);
  for (size_t expected : {size_t{0}, size_t{10}, size_t{5000}}) {
    PartnerTally tally(expected);
    std::map<core::NodeId, uint64_t> oracle;
    for (int add = 0; add < 30; ++add) {
      std::vector<core::NodeId> ids;
      for (uint64_t i = 0, n = rng() % 700; i < n; ++i) {
        // Few distinct highs (as v7 ids share their time), some zero ids.
        ids.push_back(rng() % 9 == 0 ? core::NodeId() : id_of(rng() % 3, rng() % 2000));
        ++oracle[ids.back()];
      }
      tally.add(ids);
    }
    std::vector<std::pair<core::NodeId, uint64_t>> got = tally.entries();
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<core::NodeId, uint64_t>> expected_entries(oracle.begin(), oracle.end());
    EXPECT_EQ(got, expected_entries) << expected;
    EXPECT_EQ(tally.size(), oracle.size());
  }
}

}  // namespace
}  // namespace velkor::query::walker
