#include "storage/store/memory_store.h"

#include <gtest/gtest.h>

#include "storage/store/store_conformance.h"

namespace velkor::storage {
namespace {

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

}  // namespace
}  // namespace velkor::storage
