#include "query/exec/batch/group_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

namespace velkor::query::batch {
namespace {

// Against a map of the same keys: keys of many lengths (the empty one,
// shared prefixes, bytes of zero), groups numbered with gaps, growth from
// empty and from a reserve.
TEST(GroupIndexTest, FindsWhatAMapHolds) {
  for (size_t reserved : {size_t{0}, size_t{5000}}) {
    GroupIndex index;
    if (reserved != 0) index.reserve(reserved);
    std::unordered_map<std::string, uint32_t> model;
    std::mt19937_64 random(7);
    uint32_t next = 0;
    for (int step = 0; step < 20000; ++step) {
      std::string key(random() % 12, 'a');
      for (char& c : key) c = static_cast<char>(random() % 3);  // bytes 0..2, many shared
      const uint32_t found = index.find(key);
      auto it = model.find(key);
      ASSERT_EQ(found, it == model.end() ? GroupIndex::kMissing : it->second) << step;
      if (it == model.end()) {
        next += 1 + static_cast<uint32_t>(random() % 3);
        index.insert(key, next);
        model.emplace(key, next);
      }
    }
    EXPECT_EQ(index.size(), model.size());
    for (const auto& [key, group] : model) EXPECT_EQ(index.find(key), group);
    EXPECT_EQ(index.find(std::string(20, 'z')), GroupIndex::kMissing);
  }
}

}  // namespace
}  // namespace velkor::query::batch
