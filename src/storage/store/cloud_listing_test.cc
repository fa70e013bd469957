// Listings that span many pages on every cloud back end: a page size of
// three forces the continuation tokens, markers and page tokens through
// every path (prefix, offset, delimiter).
#include <gtest/gtest.h>

#include <random>

#include "storage/store/cloud_test_stores.h"

namespace velkor::storage {
namespace {

using testing::Emulator;

// Keeps the order of the listing, so the comparisons below check the order as well as the
// contents.
std::vector<std::string> texts(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> out;
  for (const ObjectMeta& m : metas) out.push_back(m.location.text());
  return out;
}

class CloudListing : public ::testing::TestWithParam<Emulator> {};

TEST_P(CloudListing, GathersEveryPage) {
  // The test stores 7 direct and 14 nested objects, 21 in all, so a full listing needs at least 7
  // pages of 3.
  auto store = testing::open_emulator_store(GetParam(), /*list_page_size=*/3);
  ASSERT_TRUE(store);
  std::random_device rd;
  // A random root keeps runs apart when they share an emulator that is already running.
  ObjectPath root = ObjectPath::from_segments({"paging-" + std::to_string(rd())});
  std::vector<std::string> direct, deep, prefixes;
  for (int i = 0; i < 7; ++i) {
    direct.push_back("f" + std::to_string(i));
    prefixes.push_back("d" + std::to_string(i));
    for (int j = 0; j < 2; ++j) deep.push_back("d" + std::to_string(i) + "/" + std::to_string(j));
  }
  std::vector<std::string> expected_all;
  for (const auto* group : {&direct, &deep}) {
    for (const std::string& rel : *group) {
      ObjectPath p = root;
      // Adds the path one segment at a time. For "d0/1" the slash is at 2, giving "d0"; the next
      // search finds none and stops at the length 4, giving "1"; start is then 5 and the loop
      // ends.
      for (size_t start = 0; start <= rel.size();) {
        size_t slash = std::min(rel.find('/', start), rel.size());
        p = p.child(rel.substr(start, slash - start));
        start = slash + 1;
      }
      ASSERT_TRUE(store->put(p, "v").ok());
      expected_all.push_back(p.text());
    }
  }
  // The direct files were stored first, but the listing is expected in byte order, where "d0/0"
  // comes before "f0".
  std::sort(expected_all.begin(), expected_all.end());

  auto all = store->list(root);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(texts(*all), expected_all);

  // The offset is exclusive: "d3/0" itself must be missing, which leaves "d3/1", the six objects
  // under d4 to d6 and the seven direct files, 14 in all.
  auto after = store->list_with_offset(root, root.child("d3").child("0"));
  ASSERT_TRUE(after.ok());
  std::vector<std::string> expected_after;
  for (const std::string& t : expected_all) {
    if (t > root.child("d3").child("0").text()) expected_after.push_back(t);
  }
  EXPECT_EQ(texts(*after), expected_after);

  // One level down there are 7 objects and 7 common prefixes. The nested objects may appear only
  // through their prefix, and a prefix that spans two pages must be reported once.
  auto level = store->list_with_delimiter(root);
  ASSERT_TRUE(level.ok()) << level.error().message();
  std::vector<std::string> objects, common;
  for (const std::string& d : direct) objects.push_back(root.child(d).text());
  for (const std::string& d : prefixes) common.push_back(root.child(d).text());
  EXPECT_EQ(texts(level->objects), objects);
  std::vector<std::string> got_common;
  for (const ObjectPath& p : level->common_prefixes) got_common.push_back(p.text());
  EXPECT_EQ(got_common, common);
}

INSTANTIATE_TEST_SUITE_P(Clouds, CloudListing, ::testing::Values(Emulator::kS3, Emulator::kAzure, Emulator::kGcs),
                         [](const auto& info) { return testing::emulator_name(info.param); });

}  // namespace
}  // namespace velkor::storage
