#include "storage/memtable/edge_type_name.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velkor::storage {
namespace {

// The name orders and compares as std::string does (bytes, unsigned), with
// itself and with every kind of text, shared buffer or not.
TEST(EdgeTypeNameTest, OrdersAndComparesAsItsText) {
  const std::vector<std::string> texts = {"", "A", "AB", "B", "a", "ab", "\x7f", "\xc3\xa9", "\xff"};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const EdgeTypeName a(x);
      const EdgeTypeName b(y);
      const auto want = x <=> y;
      EXPECT_EQ(a <=> b, want) << x << " " << y;
      EXPECT_EQ(a == b, x == y) << x << " " << y;
      EXPECT_EQ(a <=> y, want);
      EXPECT_EQ(a <=> std::string_view(y), want);
      EXPECT_EQ(a <=> y.c_str(), want);
      EXPECT_EQ(a == y, x == y);
      EXPECT_EQ(y == a, x == y);
      EXPECT_EQ(a != std::string_view(y), x != y);
      EXPECT_EQ(a < y, x < y);
      EXPECT_EQ(y < a, y < x);
    }
  }
}

TEST(EdgeTypeNameTest, CopiesShareTheTextAndReadAsStrings) {
  const EdgeTypeName knows(std::string("KNOWS"));
  EdgeTypeName copy = knows;
  EXPECT_TRUE(copy.shares_text_with(knows));
  EXPECT_FALSE(EdgeTypeName("KNOWS").shares_text_with(knows));
  EXPECT_EQ(EdgeTypeName("KNOWS"), knows);
  const std::string& text = knows;
  std::string_view view = knows;
  EXPECT_EQ(text, "KNOWS");
  EXPECT_EQ(view, "KNOWS");
  EXPECT_EQ(knows.size(), 5u);
  EXPECT_EQ("e:" + knows + ":", "e:KNOWS:");
  EXPECT_EQ(std::string("<") + knows, "<KNOWS");
  std::set<std::string> names;
  names.insert(knows);
  std::map<std::string, int> counts;
  ++counts[knows.str()];
  EXPECT_EQ(names.count("KNOWS"), 1u);

  EdgeTypeName moved = std::move(copy);
  EXPECT_TRUE(moved.shares_text_with(knows));
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from name is the empty one
  EXPECT_EQ(copy, "");

  const EdgeTypeName none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none, EdgeTypeName(""));
  EXPECT_LT(none, EdgeTypeName("A"));
}

// Copies made and dropped on many threads at once keep the count right
// (run under the sanitizers, a miscount shows as a leak or a use after free).
TEST(EdgeTypeNameTest, CopiesOnManyThreads) {
  const EdgeTypeName name("LINKS_TO");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&name] {
      for (int i = 0; i < 20000; ++i) {
        EdgeTypeName copy = name;
        EdgeTypeName other = copy;
        ASSERT_EQ(other, "LINKS_TO");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(name.str(), "LINKS_TO");
}

// Shares given back in runs, on many threads at once, interleaved with
// plain copies and empty names: the names live on until their last share
// goes, the last share of `gone` through a Drops (a miscount shows under
// the sanitizers as a leak or a use after free).
TEST(EdgeTypeNameTest, DropsGiveBackSharesInRuns) {
  const EdgeTypeName a("KNOWS");
  const EdgeTypeName b("LIKES");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&a, &b, t] {
      std::vector<EdgeTypeName> names;
      for (int i = 0; i < 20000; ++i) names.push_back((i / (t + 1)) % 3 == 0 ? b : i % 7 == 0 ? EdgeTypeName() : a);
      EdgeTypeName::Drops drops;
      for (EdgeTypeName& name : names) {
        drops.drop(std::move(name));
        ASSERT_TRUE(name.empty());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(a, "KNOWS");
  EXPECT_EQ(b, "LIKES");
  EdgeTypeName gone("GONE");
  EdgeTypeName copy = gone;
  {
    EdgeTypeName::Drops drops;
    drops.drop(std::move(gone));
    EXPECT_EQ(copy, "GONE");
    drops.drop(std::move(copy));
  }
  EXPECT_TRUE(copy.empty());
}

// Copies handed out a block of shares at a time: across several blocks,
// for the empty name too, every copy outlives both the name and the Copies
// that made it, and its last drop frees the text (a miscount shows under
// the sanitizers as a leak or a use after free).
TEST(EdgeTypeNameTest, CopiesTakeSharesInBlocks) {
  for (const char* text : {"KNOWS", ""}) {
    std::vector<EdgeTypeName> keys;
    {
      const EdgeTypeName name(text);
      EdgeTypeName::Copies copies(name);
      for (int i = 0; i < 10000; ++i) keys.push_back(copies.take());
      for (const EdgeTypeName& key : keys) ASSERT_TRUE(key.shares_text_with(name));
    }
    for (const EdgeTypeName& key : keys) ASSERT_EQ(key, text);
    EdgeTypeName::Drops drops;
    for (EdgeTypeName& key : keys) drops.drop(std::move(key));
  }
}

}  // namespace
}  // namespace velkor::storage
