// The manifest protocol's writer claim and epoch fencing on every cloud
// back end, against the emulators: what keeps two clients of one namespace
// in a bucket apart is only the stores' conditional writes.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "storage/manifest/manifest_commit.h"
#include "storage/manifest/manifest_loader.h"
#include "storage/store/cloud_test_stores.h"

namespace velkor::storage {
namespace {

using testing::Emulator;

class CloudManifest : public ::testing::TestWithParam<Emulator> {
 protected:
  void SetUp() override {
    auto store = testing::open_emulator_store(GetParam());
    ASSERT_TRUE(store) << "cannot open the cloud store";
    std::random_device rd;
    ns_ = NamespaceStore{store, NamespaceLocation{"tenants-" + std::to_string(rd()), "acme"}};
  }
  NamespaceStore ns_;
};

TEST_P(CloudManifest, LaterClaimFencesTheEarlierWriter) {
  ASSERT_TRUE(bootstrap_namespace(ns_, core::NodeId::new_v7()).ok());
  auto first = claim_writer(ns_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = claim_writer(ns_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->identity.epoch, 1u);
  EXPECT_EQ(second->identity.epoch, 2u);

  // The first writer's next commit meets the second one's epoch.
  auto stale = commit_manifest(ns_, first->identity, first->manifest,
                               next_manifest(first->manifest.manifest, first->identity.writer_id));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), StorageError::Kind::kFenced) << stale.error().message();

  auto fresh = commit_manifest(ns_, second->identity, second->manifest,
                               next_manifest(second->manifest.manifest, second->identity.writer_id));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  auto loaded = load_manifest(ns_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->manifest.version, 3u);
  EXPECT_EQ(loaded->manifest.epoch, 2u);
}

TEST_P(CloudManifest, ConcurrentClaimsLeaveOneWriter) {
  ASSERT_TRUE(bootstrap_namespace(ns_, core::NodeId::new_v7()).ok());
  std::optional<StorageResult<ClaimedWriter>> results[2];
  std::thread a([&] { results[0].emplace(claim_writer(ns_)); });
  std::thread b([&] { results[1].emplace(claim_writer(ns_)); });
  a.join();
  b.join();
  // Either both claimed in turn (epochs 1 and 2) or the loser saw the
  // winner's epoch and was fenced; never two writers of one epoch.
  std::vector<uint64_t> epochs;
  for (auto& r : results) {
    if (r->ok()) {
      epochs.push_back((*r)->identity.epoch);
    } else {
      EXPECT_EQ(r->error().kind(), StorageError::Kind::kFenced) << r->error().message();
    }
  }
  ASSERT_FALSE(epochs.empty());
  std::sort(epochs.begin(), epochs.end());
  EXPECT_EQ(std::adjacent_find(epochs.begin(), epochs.end()), epochs.end());
  auto loaded = load_manifest(ns_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->manifest.epoch, epochs.back());
}

INSTANTIATE_TEST_SUITE_P(Clouds, CloudManifest,
                         ::testing::Values(Emulator::kS3, Emulator::kAzure, Emulator::kGcs),
                         [](const auto& info) { return testing::emulator_name(info.param); });

}  // namespace
}  // namespace velkor::storage
