/*
 * Runs the shared conformance suite against the in-memory store, then checks two things directly:
 * that separate stores share no objects, and that a rewritten upload head is applied on
 * completion.
 */
#include "storage/store/memory_store.h"

#include <gtest/gtest.h>

#include "storage/store/store_conformance.h"

namespace velkor::storage {
namespace {

// The factory lambda builds a new store on each call, and its name becomes the suffix of the
// generated test names.
INSTANTIATE_TEST_SUITE_P(
    Memory, StoreConformance,
    ::testing::Values(StoreFactory{"InMemory", [] { return std::shared_ptr<ObjectStore>(InMemoryStore::create()); },
                                   /*reports_versions=*/true}),
    [](const auto& info) { return info.param.name; });

TEST(InMemoryStore, StoresAreIndependent) {
  auto a = InMemoryStore::create();
  auto b = InMemoryStore::create();
  ASSERT_TRUE(a->put(ObjectPath::from_segments({"x"}), "1").ok());
  EXPECT_FALSE(b->head(ObjectPath::from_segments({"x"})).ok());
  EXPECT_EQ(a->describe(), "InMemory");
}

TEST(InMemoryStore, AHeadRewrittenBeforeCompletionLandsOverTheFirstBytes) {
  auto store = InMemoryStore::create();
  const ObjectPath path = ObjectPath::from_segments({"segment"});
  auto upload = store->put_multipart_opts(path, PutOptions{PutMode::create(), /*seldom_read=*/true});
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->rewrites_head());
  ASSERT_TRUE((*upload)->put_part("abcdef").ok());
  // Sent between two parts to show that order does not matter: "XY" replaces "ab", and "ghi" still
  // lands at the end.
  ASSERT_TRUE((*upload)->rewrite_head("XY").ok());
  ASSERT_TRUE((*upload)->put_part("ghi").ok());
  ASSERT_TRUE((*upload)->complete().ok());
  EXPECT_EQ(store->get(path)->bytes, "XYcdefghi");
}

}  // namespace
}  // namespace velkor::storage
