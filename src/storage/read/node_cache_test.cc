// NodeCache against a plain model of its eviction rule: random inserts,
// replacements and lookups of entries of mixed sizes under several budgets,
// with the held entries and the byte count compared after every step.
#include "storage/read/node_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;

// Holds entries in insertion order and picks each victim by a full scan:
// the smallest version, then the smallest label, then the first inserted.
class ModelNodeCache {
 public:
  explicit ModelNodeCache(uint64_t budget) : budget_(std::max<uint64_t>(budget, 1)) {}

  void insert(const NodeCacheKey& key, const CachedNode& value) {
    uint64_t cost = cached_entry_cost(value) + key.label.size() + 32;
    Entry* existing = find(key);
    if (existing) used_ = existing->cost > used_ ? 0 : used_ - existing->cost;
    while (used_ + cost > budget_ && !entries_.empty()) {
      size_t victim = 0;
      for (size_t i = 1; i < entries_.size(); ++i) {
        const NodeCacheKey& k = entries_[i].key;
        const NodeCacheKey& v = entries_[victim].key;
        if (k.version < v.version || (k.version == v.version && k.label < v.label)) victim = i;
      }
      if (entries_[victim].key == key) break;
      used_ = entries_[victim].cost > used_ ? 0 : used_ - entries_[victim].cost;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    existing = find(key);
    if (existing) {
      existing->value = value;
      existing->cost = cost;
    } else {
      entries_.push_back(Entry{key, value, cost});
    }
    used_ += cost;
  }

  std::optional<CachedNode> get(const NodeCacheKey& key) {
    Entry* found = find(key);
    if (!found) return std::nullopt;
    return found->value;
  }

  uint64_t used_bytes() const { return used_; }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    NodeCacheKey key;
    CachedNode value;
    uint64_t cost = 0;
  };

  Entry* find(const NodeCacheKey& key) {
    for (Entry& entry : entries_) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  uint64_t budget_;
  uint64_t used_ = 0;
  std::vector<Entry> entries_;
};

CachedNode random_value(std::mt19937_64& rng, uint64_t id) {
  if (rng() % 4 == 0) return std::nullopt;
  NodeRecord node{nid(id), {"Person"}, {}, id, 1};
  if (rng() % 3 == 0) node.labels.insert("Employee");
  uint64_t properties = rng() % 6;
  for (uint64_t p = 0; p < properties; ++p) {
    node.properties[std::string(1 + rng() % 12, static_cast<char>('a' + p))] = static_cast<int64_t>(rng() % 100);
  }
  return node;
}

TEST(NodeCacheModelTest, MatchesPlainModelOnRandomWork) {
  const std::vector<std::string> labels = {"", "Per", "Person", "Movie", std::string("\0#Person", 8), "\xff"};
  const std::vector<uint64_t> budgets = {0, 1, 150, 700, 2500, 20000, std::numeric_limits<uint64_t>::max()};
  for (uint64_t budget : budgets) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    std::mt19937_64 rng(budget);
    NodeCache cache(budget);
    ModelNodeCache model(budget);
    auto random_key = [&] {
      return NodeCacheKey{1 + rng() % 4, labels[rng() % labels.size()], nid(1 + rng() % 12)};
    };
    for (int step = 0; step < 1500; ++step) {
      NodeCacheKey key = random_key();
      if (rng() % 10 < 7) {
        CachedNode value = random_value(rng, step);
        model.insert(key, value);
        cache.insert(key, value);
      } else {
        ASSERT_EQ(cache.get(key), model.get(key)) << "step " << step;
      }
      ASSERT_EQ(cache.used_bytes(), model.used_bytes()) << "step " << step;
      ASSERT_EQ(cache.size(), model.size()) << "step " << step;
    }
    // Every key of the space, held or not, answers as the model does.
    for (uint64_t version = 1; version <= 4; ++version) {
      for (const std::string& label : labels) {
        for (uint64_t id = 1; id <= 12; ++id) {
          NodeCacheKey key{version, label, nid(id)};
          ASSERT_EQ(cache.get(key), model.get(key));
        }
      }
    }
  }
}

TEST(NodeCacheModelTest, EqualVersionAndLabelEvictInInsertionOrder) {
  NodeCache cache(3 * 70);  // three absences under Person
  for (uint64_t id : {5, 2, 9}) cache.insert({1, "Person", nid(id)}, std::nullopt);
  cache.insert({1, "Person", nid(5)}, std::nullopt);  // a replacement keeps its place
  cache.insert({2, "Person", nid(1)}, std::nullopt);  // evicts 5, the first inserted
  EXPECT_FALSE(cache.get({1, "Person", nid(5)}));
  cache.insert({2, "Person", nid(3)}, std::nullopt);  // then 2
  EXPECT_FALSE(cache.get({1, "Person", nid(2)}));
  EXPECT_TRUE(cache.get({1, "Person", nid(9)}));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.used_bytes(), 3u * 70);
}

TEST(NodeCacheModelTest, ReplacingTheOldestEntryStopsEviction) {
  NodeCache cache(2 * 70);
  cache.insert({1, "Person", nid(1)}, std::nullopt);
  cache.insert({2, "Person", nid(2)}, std::nullopt);
  NodeRecord big{nid(1), {"Person"}, {{"name", "Ada"}}, 1, 1};
  // The first victim would be the entry being replaced: nothing goes, and
  // the usage stays above the budget until the next insertion.
  cache.insert({1, "Person", nid(1)}, big);
  EXPECT_EQ(cache.get({1, "Person", nid(1)}), std::optional<CachedNode>(big));
  EXPECT_TRUE(cache.get({2, "Person", nid(2)}));
  EXPECT_EQ(cache.used_bytes(), 240u + 70);
  cache.insert({3, "Person", nid(3)}, std::nullopt);  // evicts the oversized oldest
  EXPECT_FALSE(cache.get({1, "Person", nid(1)}));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.used_bytes(), 2u * 70);
}

}  // namespace
}  // namespace velkor::storage
