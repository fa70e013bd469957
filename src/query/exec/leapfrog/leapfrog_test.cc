// The sorted-list machinery of the multiway join: seeks, intersections and
// unions on small id lists, where an id written n has last byte n.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

#include "query/exec/leapfrog/leapfrog_iter.h"
#include "query/exec/leapfrog/leapfrog_join.h"
#include "query/exec/leapfrog/union_sorted_ids.h"

namespace velkor::query::leapfrog {
namespace {

using core::NodeId;

// The other 15 bytes are zero, so ids made here sort as their numbers do.
NodeId id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return NodeId(bytes);
}

// The numbers are kept as given; lists meant for a cursor must be written in ascending order
// without repeats.
std::vector<NodeId> ids(std::initializer_list<int> ns) {
  std::vector<NodeId> out;
  for (int n : ns) out.push_back(id(static_cast<uint8_t>(n)));
  return out;
}

// Collects what the join yields. The cursors only view the lists, which therefore have to outlive
// the join, as the caller's argument does here.
std::vector<NodeId> drain(const std::vector<std::vector<NodeId>>& lists) {
  std::vector<LeapfrogIter> iters;
  for (const auto& list : lists) iters.emplace_back(list);
  LeapfrogJoin join(std::move(iters));
  std::vector<NodeId> out;
  while (auto next = join.next()) out.push_back(*next);
  // An exhausted join must go on returning nothing when asked again.
  EXPECT_FALSE(join.next().has_value());
  return out;
}

// Each case walks a fresh cursor to `from` with next() and then seeks. The list has nine ids, so
// an expected position of 9 is the end.
TEST(LeapfrogSeek, LandsOnFirstIdNotLessThanKey) {
  const std::vector<NodeId> list = ids({1, 3, 5, 7, 9, 11, 13, 15, 17});
  struct Case {
    size_t from;
    int key;
    size_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},   // key below the current id: no move
      {2, 5, 2},   // key equal to the current id: no move
      {0, 7, 3},   // equal to an id further on
      {0, 8, 4},   // between two ids: the larger
      {0, 3, 1},   // answer at pos + 1
      {1, 13, 6},  // answer at pos + 5: gallops past pos + 4
      {0, 17, 8},  // the last element
      {0, 18, 9},  // past every id: the end
      {4, 200, 9},
  };
  for (const Case& c : cases) {
    LeapfrogIter it(list);
    while (it.pos() < c.from) it.next();
    leapfrog_seek(it, id(static_cast<uint8_t>(c.key)));
    EXPECT_EQ(it.pos(), c.expected) << "from " << c.from << " to " << c.key;
  }
}

// A cursor at its end must not move, neither by next() nor by a seek.
TEST(LeapfrogSeek, AtEndOrEmptyStaysPut) {
  const std::vector<NodeId> empty;
  LeapfrogIter none(empty);
  leapfrog_seek(none, id(4));
  EXPECT_TRUE(none.at_end());
  EXPECT_FALSE(none.key().has_value());
  none.next();
  EXPECT_EQ(none.pos(), 0u);

  const std::vector<NodeId> one = ids({2});
  LeapfrogIter it(one);
  leapfrog_seek(it, id(3));
  EXPECT_TRUE(it.at_end());
  // Key 1 is smaller than the only id, yet the cursor stays at 1: a seek does not go backwards.
  leapfrog_seek(it, id(1));
  EXPECT_EQ(it.pos(), 1u);
}

// The list ascends only if the earlier bytes weigh more. `big` has a lone 1 in byte 7 and zeros
// after it, while `small` has 0xff in bytes 8 to 15; comparing the later eight bytes first would
// put `big` at the front.
TEST(LeapfrogSeek, HighHalfDecidesBeforeLowHalf) {
  std::array<uint8_t, 16> small{};
  for (size_t i = 8; i < 16; ++i) small[i] = 0xff;
  std::array<uint8_t, 16> big{};
  big[7] = 1;
  std::array<uint8_t, 16> mid{};
  mid[14] = 1;
  const std::vector<NodeId> list = {id(0xff), NodeId(mid), NodeId(small), NodeId(big)};
  LeapfrogIter it(list);
  leapfrog_seek(it, NodeId(mid));
  EXPECT_EQ(it.pos(), 1u);
  leapfrog_seek(it, NodeId(big));
  EXPECT_EQ(it.pos(), 3u);
}

// In the three-list case the cursors start at 0, 1 and 3. The first two seek to 3, which all then
// share; later the round reaches 7, and the next seek, for 9, runs off the list ending in 7.
TEST(LeapfrogJoinTest, Intersections) {
  struct Case {
    std::vector<std::vector<NodeId>> lists;
    std::vector<NodeId> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{ids({1, 2, 3})}, ids({1, 2, 3})},
      {{ids({}), ids({1, 2})}, {}},
      {{ids({1, 2}), ids({})}, {}},
      {{ids({1, 3, 5, 7}), ids({3, 4, 7}), ids({0, 3, 7, 9})}, ids({3, 7})},
      {{ids({2, 4}), ids({1, 3, 5})}, {}},
      {{ids({1, 2, 3}), ids({1, 2, 3}), ids({1, 2, 3})}, ids({1, 2, 3})},
      {{ids({9}), ids({1, 2, 3, 4, 5, 6, 7, 8, 9})}, ids({9})},
      // The same list twice (a relation repeated in a pattern).
      {{ids({4, 6}), ids({4, 6})}, ids({4, 6})},
  };
  for (const Case& c : cases) EXPECT_EQ(drain(c.lists), c.expected);
}

// Compares the join with a plain set intersection. The fixed seed repeats the same lists on each
// run with the same generator, and drawing up to 39 ids from only 64 values makes shared ids
// common. Empty lists and single-list joins occur as well.
TEST(LeapfrogJoinTest, MatchesSetIntersectionOnRandomLists) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t k = 1 + rng() % 4;
    std::vector<std::vector<NodeId>> lists(k);
    std::set<NodeId> common;
    for (size_t i = 0; i < k; ++i) {
      // The set sorts the draws and drops repeats, as a cursor's list requires.
      std::set<NodeId> members;
      const size_t size = rng() % 40;
      for (size_t j = 0; j < size; ++j) members.insert(id(static_cast<uint8_t>(rng() % 64)));
      lists[i].assign(members.begin(), members.end());
      if (i == 0) {
        common = members;
      } else {
        std::set<NodeId> kept;
        for (const NodeId& n : common) {
          if (members.count(n) != 0) kept.insert(n);
        }
        common = kept;
      }
    }
    EXPECT_EQ(drain(lists), std::vector<NodeId>(common.begin(), common.end())) << "round " << round;
  }
}

// Repeats must go both across lists, as with 3 in the first two, and within one list, as with 1,
// 1, 2. Empty lists add nothing, and no lists at all give an empty union.
TEST(UnionSortedIds, MergesAndDropsRepeats) {
  struct Case {
    std::vector<std::vector<NodeId>> lists;
    std::vector<NodeId> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{ids({1, 3}), ids({2, 3}), ids({})}, ids({1, 2, 3})},
      {{ids({1, 1, 2})}, ids({1, 2})},
      {{ids({5}), ids({4}), ids({3})}, ids({3, 4, 5})},
  };
  for (const Case& c : cases) {
    // The spans view the lists of the case, which live until the loop is done.
    std::vector<std::span<const NodeId>> spans(c.lists.begin(), c.lists.end());
    EXPECT_EQ(union_sorted_ids(spans), c.expected);
  }
}

}  // namespace
}  // namespace velkor::query::leapfrog
