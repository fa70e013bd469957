// for_each_winner against a plain model (per id, the greatest LSN, the
// first in merge order among equals), over versions that come as a few
// ascending runs (merged) and as many (sorted).
#include "storage/read/node_versions.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

struct Version {
  core::NodeId id;
  uint64_t lsn = 0;
};

// `runs` ascending runs of ids drawn from a small range, so ids repeat
// within and across runs with equal and unequal LSNs.
std::vector<Version> versions_in_runs(size_t runs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Version> out;
  for (size_t r = 0; r < runs; ++r) {
    uint8_t id = static_cast<uint8_t>(rng() % 4);
    for (size_t k = 0, n = 1 + rng() % 40; k < n && id < 250; ++k) {
      out.push_back({testing::nid(id), rng() % 5});
      id = static_cast<uint8_t>(id + 1 + rng() % 3);
    }
  }
  return out;
}

TEST(ForEachWinner, KeepsTheModelsWinnersWhateverTheRuns) {
  for (size_t runs : {1, 2, 3, 8, 9, 40}) {
    for (uint32_t seed = 0; seed < 20; ++seed) {
      const std::vector<Version> versions = versions_in_runs(runs, seed);
      std::map<core::NodeId, size_t> model;  // id -> the winning version
      for (size_t i = 0; i < versions.size(); ++i) {
        auto [it, fresh] = model.try_emplace(versions[i].id, i);
        if (!fresh && versions[i].lsn > versions[it->second].lsn) it->second = i;
      }
      bool sorted = true;
      for (size_t i = 1; i < versions.size(); ++i) sorted = sorted && versions[i - 1].id < versions[i].id;
      std::vector<size_t> got;
      for_each_winner(
          versions.size(), sorted,
          [&](size_t i) { return std::pair<const core::NodeId&, uint64_t>(versions[i].id, versions[i].lsn); },
          [&](size_t i) { got.push_back(i); });
      std::vector<size_t> expected;
      for (const auto& [id, i] : model) expected.push_back(i);
      EXPECT_EQ(got, expected) << runs << " runs, seed " << seed;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
