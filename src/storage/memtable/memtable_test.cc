#include "storage/memtable/memtable.h"
#include "storage/memtable/staged_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velkor::storage {
namespace {

core::NodeId id_of(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = first;
  bytes[15] = last;
  return core::NodeId(bytes);
}

MemValue put(std::string text) { return MemValue::put(make_record_bytes(std::move(text))); }

std::vector<MemKey> keys_in_order(const Memtable& memtable) {
  std::vector<MemKey> keys;
  memtable.map().for_each([&](const MemKey& key, const MemEntry&) { keys.push_back(key); });
  return keys;
}

TEST(MemKeyTest, OrdersNodesBeforeEdgesThenTypeSourceDestination) {
  std::vector<MemKey> expected = {
      MemKey::node(id_of(1)),
      MemKey::node(id_of(0x80)),  // ids compare unsigned
      MemKey::edge("B", id_of(9), id_of(9)),  // "B" < "a" by bytes
      MemKey::edge("a", id_of(2), id_of(1)),
      MemKey::edge("a", id_of(2), id_of(3)),
      MemKey::edge("a", id_of(3), id_of(0)),
      MemKey::edge("ab", id_of(0), id_of(0)),  // a proper prefix sorts first
      MemKey::edge("\xc3\xa9", id_of(0), id_of(0)),
  };
  for (size_t i = 0; i + 1 < expected.size(); ++i) {
    EXPECT_LT(expected[i], expected[i + 1]) << i;
    EXPECT_GT(expected[i + 1], expected[i]) << i;
  }
  Memtable memtable;
  for (size_t i = expected.size(); i-- > 0;) (void)memtable.insert(expected[i], i, MemValue::tombstone());
  EXPECT_EQ(keys_in_order(memtable), expected);
}

TEST(MemtableTest, InsertReplacesWhateverTheLsnAndReturnsTheOldEntry) {
  Memtable memtable;
  MemKey key = MemKey::node(id_of(7));
  EXPECT_FALSE(memtable.insert(key, 10, put("a")).has_value());
  std::optional<MemEntry> old = memtable.insert(key, 3, MemValue::tombstone());
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->lsn, 10u);
  EXPECT_EQ(old->value.record(), "a");
  const MemEntry* now = memtable.find(key);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->lsn, 3u);
  EXPECT_TRUE(now->value.is_tombstone());  // a tombstone stays as an entry
  EXPECT_EQ(memtable.size(), 1u);
}

TEST(MemtableTest, ViewsNeverChangeAfterLaterInserts) {
  Memtable memtable;
  std::map<MemKey, uint64_t> model;
  std::vector<std::pair<MemtableView, std::map<MemKey, uint64_t>>> views;
  std::mt19937 random(42);
  for (uint64_t lsn = 1; lsn <= 3000; ++lsn) {
    MemKey key = (random() % 3 == 0) ? MemKey::edge(std::string(1, 'a' + random() % 3), id_of(random() % 40),
                                                    id_of(random() % 40))
                                     : MemKey::node(id_of(random() % 200, random() % 4));
    (void)memtable.insert(key, lsn, put(std::to_string(lsn)));
    model[key] = lsn;
    if (lsn % 97 == 0) views.emplace_back(memtable.view(), model);
  }
  views.emplace_back(memtable.view(), model);
  for (const auto& [view, expected] : views) {
    ASSERT_EQ(view->size(), expected.size());
    auto want = expected.begin();
    for (auto it = view->begin(); it.valid(); it.next(), ++want) {
      ASSERT_EQ(it.key(), want->first);
      ASSERT_EQ(it.value().lsn, want->second);
      ASSERT_EQ(it.value().value.record(), std::to_string(want->second));
    }
  }
}

TEST(MemtableTest, RecordBytesAreSharedNotCopied) {
  Memtable memtable;
  RecordBytes bytes = make_record_bytes("{\"properties\":{}}");
  (void)memtable.insert(MemKey::node(id_of(1)), 1, MemValue::put(bytes));
  MemtableView view = memtable.view();
  EXPECT_EQ(view->find(MemKey::node(id_of(1)))->value.shared_record().get(), bytes.get());
}

// A sorted batch merged into an empty memtable in runs at once holds what
// inserting the mutations one by one in list order leaves (a plain map of
// the last mutation per key), whatever the number of runs, with keys
// repeated across the cuts, all keys equal, and runs large enough for slabs;
// the tree takes inserts afterwards.
TEST(MemtableTest, MergeInPartsIsInsertingOneByOne) {
  struct Case {
    size_t mutations;
    uint32_t distinct;  // keys drawn from this many
    size_t parts;
  };
  std::mt19937 random(29);
  for (const Case& c : {Case{0, 1, 3}, Case{1, 1, 4}, Case{3 * StagedList::kChunkSize + 17, 50, 1},
                        Case{3 * StagedList::kChunkSize + 17, 50, 7}, Case{5000, 1, 5},
                        Case{9 * StagedList::kChunkSize, 1u << 30, 3}, Case{140000, 1u << 30, 2},
                        Case{140000, 60000, 8}}) {
    SCOPED_TRACE(std::to_string(c.mutations) + " mutations, " + std::to_string(c.parts) + " parts");
    std::vector<StagedMutation> mutations;
    for (size_t i = 0; i < c.mutations; ++i) {
      const uint32_t k = static_cast<uint32_t>(random() % c.distinct);
      auto id = id_of(static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k));
      std::array<uint8_t, 16> bytes = id.bytes();
      bytes[1] = static_cast<uint8_t>(k >> 16);
      bytes[2] = static_cast<uint8_t>(k >> 8);
      mutations.push_back(StagedMutation{MemKey::node(core::NodeId(bytes)), i + 1, put("v" + std::to_string(i))});
    }
    std::map<MemKey, std::pair<uint64_t, std::string>> model;
    for (const StagedMutation& m : mutations) model[m.key] = {m.lsn, std::string(m.value.record())};
    std::stable_sort(mutations.begin(), mutations.end(),
                     [](const StagedMutation& a, const StagedMutation& b) { return a.key < b.key; });
    StagedList staged;
    for (StagedMutation& m : mutations) staged.push_back(std::move(m));
    Memtable memtable;
    merge_staged_in_parts(staged, memtable, c.parts, [](size_t parts, auto&& work) {
      std::vector<std::thread> threads;
      for (size_t p = 1; p < parts; ++p) threads.emplace_back([&work, p] { work(p); });
      work(0);
      for (std::thread& t : threads) t.join();
    });
    ASSERT_EQ(memtable.size(), model.size());
    auto want = model.begin();
    memtable.map().for_each([&](const MemKey& key, const MemEntry& entry) {
      ASSERT_TRUE(key == want->first);
      EXPECT_EQ(entry.lsn, want->second.first);
      EXPECT_EQ(entry.value.record(), want->second.second);
      ++want;
    });
    for (const auto& [key, entry] : model) ASSERT_NE(memtable.find(key), nullptr);
    memtable.insert(MemKey::node(id_of(0xff, 0xff)), 0, put("after"));
    EXPECT_EQ(keys_in_order(memtable).size(), model.size() + 1);
  }
}

TEST(PersistentMapTest, LowerBoundIteratesFromTheFirstKeyNotLess) {
  std::mt19937 random(3);
  for (int size : {0, 1, 2, 7, 100}) {
    PersistentMap<int, int> map;
    std::map<int, int> oracle;
    while (static_cast<int>(oracle.size()) < size) {
      int key = static_cast<int>(random() % 400) * 2;
      map.insert(key, key);
      oracle[key] = key;
    }
    PersistentMap<int, int> copy = map;  // shared nodes read the same
    for (int probe = -1; probe <= 801; ++probe) {
      std::vector<int> got;
      for (auto it = copy.lower_bound(probe); it.valid(); it.next()) got.push_back(it.key());
      std::vector<int> want;
      for (auto it = oracle.lower_bound(probe); it != oracle.end(); ++it) want.push_back(it->first);
      ASSERT_EQ(got, want) << size << " " << probe;
    }
  }
}

// The split keys cut the map into ranges of comparable size (within what
// an AVL tree's balance allows), whether it grew by inserts or by a merge.
TEST(PersistentMapTest, SplitKeysCutTheMapIntoComparableRanges) {
  PersistentMap<int, int> inserted;
  std::mt19937 rng(5);
  std::vector<int> keys(10000);
  for (int i = 0; i < 10000; ++i) keys[i] = i * 3;
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int k : keys) (void)inserted.insert(k, k);
  PersistentMap<int, int> merged;
  int next = 0;
  merged.merge_sorted(10000, [&](int& k, int& v) { k = v = 3 * next++; });
  for (const auto* map : {&inserted, &merged}) {
    const std::vector<int> cuts = map->split_keys(3);
    ASSERT_EQ(cuts.size(), 7u);
    ASSERT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
    std::vector<size_t> sizes(cuts.size() + 1, 0);
    map->for_each([&](int k, int) { ++sizes[std::upper_bound(cuts.begin(), cuts.end(), k) - cuts.begin()]; });
    for (size_t r = 0; r < sizes.size(); ++r) EXPECT_TRUE(sizes[r] > 400 && sizes[r] < 2500) << r << ": " << sizes[r];
  }
  using IntMap = PersistentMap<int, int>;
  EXPECT_TRUE(IntMap().split_keys(3).empty());
}

TEST(PersistentMapTest, MergeSortedIsInsertingOneByOneAndLeavesCopiesAlone) {
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    PersistentMap<int, int> map;
    std::map<int, int> oracle;
    const int existing = static_cast<int>(random() % 300);
    for (int i = 0; i < existing; ++i) {
      int key = static_cast<int>(random() % 500);
      map.insert(key, i);
      oracle[key] = i;
    }
    const PersistentMap<int, int> before = map;
    const std::map<int, int> before_oracle = oracle;
    std::map<int, int> batch;
    const int fresh = static_cast<int>(random() % 300);
    for (int i = 0; i < fresh; ++i) batch[static_cast<int>(random() % 500)] = 1000 + i;
    auto next = batch.begin();
    map.merge_sorted(batch.size(), [&](int& key, int& value) {
      key = next->first;
      value = next->second;
      ++next;
    });
    for (const auto& [key, value] : batch) oracle[key] = value;
    using Pair = std::pair<const PersistentMap<int, int>*, const std::map<int, int>*>;
    for (const auto& [m, o] : {Pair{&map, &oracle}, Pair{&before, &before_oracle}}) {
      ASSERT_EQ(m->size(), o->size()) << round;
      auto want = o->begin();
      for (auto it = m->begin(); it.valid(); it.next(), ++want) {
        ASSERT_EQ(std::pair(it.key(), it.value()), std::pair(want->first, want->second)) << round;
      }
      for (const auto& [key, value] : *o) ASSERT_EQ(*m->find(key), value);
    }
    map.insert(-1, -1);  // still a working tree
    EXPECT_EQ(map.size(), oracle.size() + 1);
  }
}

// merge_entries against inserting one by one, over maps whose nodes are
// all the map's own, all shared with an older copy, or some of each (a copy
// taken, then inserts that copied their paths). Every older copy keeps what
// it had.
TEST(PersistentMapTest, MergeEntriesIsInsertingOneByOneAndLeavesOlderCopiesAlone) {
  enum class Sharing { kNone, kAll, kSome };
  std::mt19937 random(17);
  for (Sharing sharing : {Sharing::kNone, Sharing::kAll, Sharing::kSome}) {
    for (int round = 0; round < 30; ++round) {
      PersistentMap<int, int> map;
      std::map<int, int> oracle;
      const int existing = static_cast<int>(random() % 400);
      for (int i = 0; i < existing; ++i) {
        int key = static_cast<int>(random() % 600);
        map.insert(key, i);
        oracle[key] = i;
      }
      std::optional<PersistentMap<int, int>> older;
      std::map<int, int> older_oracle = oracle;
      if (sharing != Sharing::kNone) older = map;
      if (sharing == Sharing::kSome) {
        for (int i = 0; i < 20; ++i) {
          int key = static_cast<int>(random() % 600);
          map.insert(key, -i);
          oracle[key] = -i;
        }
      }
      std::map<int, int> batch;
      const int fresh = static_cast<int>(random() % 400);
      for (int i = 0; i < fresh; ++i) batch[static_cast<int>(random() % 600)] = 1000 + i;
      auto next = batch.begin();
      size_t pulls = 0;
      map.merge_entries(batch.size() / 2, [&](int& key, int& value) {
        ++pulls;
        if (next == batch.end()) return false;
        key = next->first;
        value = next->second;
        ++next;
        return true;
      });
      EXPECT_EQ(pulls, batch.size() + 1) << "each entry pulled once, then the end";
      for (const auto& [key, value] : batch) oracle[key] = value;
      auto same = [&](const PersistentMap<int, int>& m, const std::map<int, int>& o) {
        ASSERT_EQ(m.size(), o.size()) << round;
        auto want = o.begin();
        for (auto it = m.begin(); it.valid(); it.next(), ++want) {
          ASSERT_EQ(std::pair(it.key(), it.value()), std::pair(want->first, want->second)) << round;
        }
        for (const auto& [key, value] : o) ASSERT_EQ(*m.find(key), value);
      };
      same(map, oracle);
      if (older) same(*older, older_oracle);
      map.insert(-1, -1);  // still a working tree
      map.insert(10000, 1);
      oracle[-1] = -1;
      oracle[10000] = 1;
      same(map, oracle);
      if (older) same(*older, older_oracle);
    }
  }
}

TEST(PersistentMapTest, MergeEntriesOfNothingKeepsTheMap) {
  PersistentMap<int, int> map;
  for (int i = 0; i < 10; ++i) map.insert(i, i);
  map.merge_entries(0, [](int&, int&) { return false; });
  EXPECT_EQ(map.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*map.find(i), i);
  PersistentMap<int, int> empty;
  empty.merge_entries(0, [](int&, int&) { return false; });
  EXPECT_TRUE(empty.empty());
}

using TokenMap = PersistentMap<int, std::shared_ptr<int>>;

// A merge large enough to put its nodes in slabs, with the batch's length
// said exactly, over- and under-stated: the map reads as a std::map of the
// same entries through a copy taken, path-copying inserts, a second large
// merge over the same keys and a drain on threads of its own, and every
// value is released once the last map holding it is gone (a slab node's
// value as a heap node's).
TEST(PersistentMapTest, LargeMergesHoldTheirEntriesInSlabsAndFreeThemAll) {
  constexpr int kBatch = 3 * static_cast<int>(TokenMap::kSlabMinEntries);
  for (size_t expected : {size_t{kBatch}, size_t{4} * kBatch, TokenMap::kSlabMinEntries}) {
    SCOPED_TRACE("expected " + std::to_string(expected));
    auto token = std::make_shared<int>(0);
    auto live = [&] { return token.use_count() - 1; };
    std::map<int, int> model;
    TokenMap map;
    for (int i = 0; i < 1000; ++i) {
      map.insert(2 * i + 1, token);  // odd keys: the batch's fall between them
      model[2 * i + 1] = 1;
    }
    auto merge = [&](TokenMap& into, int stride) {
      int at = 0;
      into.merge_entries(expected, [&](int& key, std::shared_ptr<int>& value) {
        if (at == kBatch) return false;
        key = stride * at++;
        value = token;
        return true;
      });
      for (int i = 0; i < kBatch; ++i) model[stride * i] = 1;
    };
    auto same = [&](const TokenMap& m, const std::map<int, int>& o) {
      ASSERT_EQ(m.size(), o.size());
      auto want = o.begin();
      for (auto it = m.begin(); it.valid(); it.next(), ++want) ASSERT_EQ(it.key(), want->first);
      for (const auto& [key, value] : o) ASSERT_NE(m.find(key), nullptr) << key;
    };
    merge(map, 2);
    same(map, model);
    TokenMap copy = map;
    const std::map<int, int> copy_model = model;
    for (int i = 0; i < 500; ++i) {
      map.insert(-1 - i, token);
      model[-1 - i] = 1;
    }
    merge(map, 4);  // half the keys replace entries the copy shares, half are new
    same(map, model);
    same(copy, copy_model);
    std::vector<TokenMap::Part> parts = map.take_ordered_parts(4);
    std::vector<std::thread> drains;
    std::vector<std::vector<int>> read(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
      drains.emplace_back([&parts, &read, p] {
        parts[p].drain_each([&read, p](const int& key, const std::shared_ptr<int>&) { read[p].push_back(key); },
                            [](int&, std::shared_ptr<int>& value) { value.reset(); });
      });
    }
    for (std::thread& t : drains) t.join();
    std::vector<int> keys;
    for (const std::vector<int>& part : read) keys.insert(keys.end(), part.begin(), part.end());
    std::vector<int> model_keys;
    for (const auto& [key, value] : model) model_keys.push_back(key);
    EXPECT_EQ(keys, model_keys);
    same(copy, copy_model);
    parts.clear();
    copy = TokenMap();
    EXPECT_EQ(live(), 0);
  }
}

// A map of 1000 random keys below 5000, each holding `token`, its keys in
// `model`; with a copy kept, 50 more keys from 5000 on after the copy, so
// the map holds nodes of its own above shared ones.
TokenMap token_map(uint32_t seed, const std::shared_ptr<int>& token, std::map<int, int>& model,
                   std::optional<TokenMap>& copy, bool with_copy) {
  TokenMap map;
  std::mt19937 rng(seed);
  for (int i = 0; i < 1000; ++i) {
    const int key = static_cast<int>(rng() % 5000);
    map.insert(key, token);
    model[key] = 1;
  }
  if (with_copy) {
    copy = map;
    for (int i = 0; i < 50; ++i) map.insert(5000 + i, token);
  }
  return map;
}

// Taking a map apart frees every value it alone held once all parts are
// dropped (on threads of their own), and nothing a copy still reaches:
// the copy reads as a plain std::map of the same entries. A part dropped
// entry by entry hands over each entry it frees once, never one a copy
// reaches.
TEST(PersistentMapTest, TakePartsFreesOnlyWhatNoCopyReaches) {
  for (int depth : {0, 1, 3, 6}) {
    for (bool with_copy : {false, true}) {
      for (bool each : {false, true}) {
        SCOPED_TRACE("depth " + std::to_string(depth) + (with_copy ? ", copy kept" : "") + (each ? ", each" : ""));
        auto token = std::make_shared<int>(0);
        auto live = [&] { return token.use_count() - 1; };
        std::map<int, int> model;
        std::optional<TokenMap> copy;
        TokenMap map = token_map(static_cast<uint32_t>(depth), token, model, copy, with_copy);
        std::vector<TokenMap::Part> parts = map.take_parts(depth);
        EXPECT_TRUE(map.empty());
        EXPECT_LE(parts.size(), size_t{1} << depth);
        std::vector<std::thread> droppers;
        std::vector<std::vector<int>> handed(parts.size());
        for (size_t p = 0; p < parts.size(); ++p) {
          droppers.emplace_back([&parts, &handed, p, each] {
            if (!each) return parts[p].drop();
            parts[p].drop_each([&handed, p](int& key, std::shared_ptr<int>& value) {
              handed[p].push_back(key);
              value.reset();
            });
          });
        }
        for (std::thread& t : droppers) t.join();
        std::multiset<int> handed_keys;
        for (const std::vector<int>& keys : handed) handed_keys.insert(keys.begin(), keys.end());
        if (!with_copy) {
          EXPECT_EQ(live(), 0);
          if (each) EXPECT_EQ(std::set<int>(handed_keys.begin(), handed_keys.end()).size(), handed_keys.size());
          // All but the top levels' nodes, which take_parts freed itself.
        if (each) EXPECT_GE(handed_keys.size() + (size_t{1} << depth) - 1, model.size());
          continue;
        }
        EXPECT_EQ(live(), static_cast<long>(model.size()));
        if (each) {
          for (int i = 0; i < 50; ++i) EXPECT_EQ(handed_keys.count(5000 + i), 1u);
        }
        std::map<int, int> seen;
        copy->for_each([&](const int& key, const std::shared_ptr<int>& value) {
          seen[key] = 1;
          EXPECT_EQ(value, token);  // no handed-over entry is one the copy reads
        });
        EXPECT_EQ(seen, model);
        copy.reset();
        EXPECT_EQ(live(), 0);
      }
    }
  }
}

// Parts taken in order and drained on threads of their own read every
// entry once, in key order across the parts; each entry no copy reaches is
// released and freed, and a copy taken before reads as it did.
TEST(PersistentMapTest, OrderedPartsDrainEveryEntryOnceAndLeaveCopiesAlone) {
  for (int depth : {0, 1, 3, 6}) {
    for (bool with_copy : {false, true}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + (with_copy ? ", copy kept" : ""));
      auto token = std::make_shared<int>(0);
      auto live = [&] { return token.use_count() - 1; };
      std::map<int, int> model;
      std::optional<TokenMap> copy;
      TokenMap map = token_map(static_cast<uint32_t>(depth + 7), token, model, copy, with_copy);
      const size_t entries = map.size();
      std::vector<TokenMap::Part> parts = map.take_ordered_parts(depth);
      EXPECT_TRUE(map.empty());
      EXPECT_LE(parts.size(), (size_t{2} << depth) - 1);
      std::vector<std::vector<int>> read(parts.size());
      std::vector<size_t> released(parts.size());
      std::vector<std::thread> drainers;
      for (size_t p = 0; p < parts.size(); ++p) {
        drainers.emplace_back([&, p] {
          parts[p].drain_each([&](const int& key, const std::shared_ptr<int>&) { read[p].push_back(key); },
                              [&](int&, std::shared_ptr<int>& value) {
                                ++released[p];
                                value.reset();
                              });
        });
      }
      for (std::thread& t : drainers) t.join();
      std::vector<int> keys;
      for (const std::vector<int>& part : read) keys.insert(keys.end(), part.begin(), part.end());
      EXPECT_EQ(keys.size(), entries);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      EXPECT_EQ(std::set<int>(keys.begin(), keys.end()).size(), keys.size());
      size_t released_count = 0;
      for (size_t n : released) released_count += n;
      if (!with_copy) {
        EXPECT_EQ(released_count, entries);
        EXPECT_EQ(live(), 0);
        continue;
      }
      EXPECT_GE(released_count, size_t{50});
      EXPECT_EQ(live(), static_cast<long>(model.size()));
      std::map<int, int> seen;
      copy->for_each([&](const int& key, const std::shared_ptr<int>& value) {
        seen[key] = 1;
        EXPECT_EQ(value, token);
      });
      EXPECT_EQ(seen, model);
      copy.reset();
      EXPECT_EQ(live(), 0);
    }
  }
}

// Keys of one EdgeTypeName share its text; the memtable keeps them in
// order with keys whose names were made apart.
TEST(MemtableTest, KeysSharingOneTypeNameOrderAndFindAsText) {
  Memtable memtable;
  const EdgeTypeName knows("KNOWS");
  for (uint8_t i = 0; i < 50; ++i) (void)memtable.insert(MemKey::edge(knows, id_of(i), id_of(50 - i)), i, put("{}"));
  (void)memtable.insert(MemKey::edge("KNOWS", id_of(7), id_of(43)), 99, put("{\"x\":1}"));  // a name of its own
  (void)memtable.insert(MemKey::edge("A", id_of(200), id_of(0)), 100, put("{}"));
  EXPECT_EQ(memtable.size(), 51u);
  EXPECT_EQ(memtable.find(MemKey::edge(std::string("KNOWS"), id_of(7), id_of(43)))->lsn, 99u);
  std::vector<MemKey> keys = keys_in_order(memtable);
  EXPECT_EQ(keys.front().edge_type, "A");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(keys[1].edge_type.shares_text_with(knows));
}

}  // namespace
}  // namespace velkor::storage
