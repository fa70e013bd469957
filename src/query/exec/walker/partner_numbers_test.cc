// rank_block_partners against a sorted list of the distinct partners: blocks
// small enough for one thread and large enough to be cut into parts, with
// partners drawn so that a few recur across every part (hubs) and most are
// met once.
#include "query/exec/walker/partner_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

TEST(RankBlockPartners, GivesEachPartnerItsPositionAmongTheDistinctOnesAscending) {
  std::mt19937_64 rng(11);
  for (size_t count : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 18, (size_t{9} << 18) + 17}) {
    storage::CsrAdjacency block;
    std::vector<core::NodeId> hubs;
    for (int h = 0; h < 40; ++h) hubs.push_back(id_of(rng(), rng()));
    for (size_t i = 0; i < count; ++i) {
      // High halves that tie, so the low half decides some orders.
      block.partners.push_back(rng() % 4 == 0 ? hubs[rng() % hubs.size()] : id_of(rng() % 3, rng() % (count + 1)));
    }
    std::vector<core::NodeId> expected = block.partners;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    const storage::CsrPartnerRanks ranks = rank_block_partners(block);
    ASSERT_EQ(ranks.distinct, expected) << count;
    ASSERT_EQ(ranks.ranks.size(), count);
    for (size_t i = 0; i < count; ++i) {
      const auto at = std::lower_bound(expected.begin(), expected.end(), block.partners[i]) - expected.begin();
      ASSERT_EQ(ranks.ranks[i], static_cast<uint32_t>(at)) << count << " " << i;
    }
  }
}

}  // namespace
}  // namespace velkor::query::walker
