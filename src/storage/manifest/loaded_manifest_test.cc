/*
 * Checks how the (kind, scope) index orders, filters and shares table positions. Small tables with
 * one-byte bounds are wrapped in a manifest and indexed through build_loaded_manifest, then
 * queried by scope or by key. The numbers in the expected vectors are places in the list handed to
 * loaded(), so reordering that list changes the expected results.
 */
#include "storage/manifest/loaded_manifest.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

// v fills the first byte and the rest stay zero, so k(0x40) equals a max_key built from 0x40
// exactly.
SstKey k(uint8_t v) {
  SstKey key{};
  key[0] = v;
  return key;
}

SstDescriptor table(SstKind kind, std::string scope, uint8_t min, uint8_t max) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.min_key = k(min);
  d.max_key = k(max);
  return d;
}

LoadedManifest loaded(std::vector<SstDescriptor> ssts) {
  Manifest m;
  m.ssts = std::move(ssts);
  return build_loaded_manifest(ManifestPointer{}, std::nullopt, std::nullopt, std::move(m));
}

// Copies the view so that it compares with a vector; the span itself points into the index held by
// l.
std::vector<size_t> lookup(const LoadedManifest& l, SstKind kind, std::string_view scope) {
  auto view = manifest_sst_index_lookup(*l.sst_index, kind, scope);
  return {view.begin(), view.end()};
}

TEST(LoadedManifest, OrdersByMinKeyAndFindsCandidates) {
  // Positions 0, 1, 2 with min keys B, A, B, all holding the key 0x30.
  LoadedManifest l = loaded({table(SstKind::kNodes, "", 0x20, 0x40), table(SstKind::kNodes, "", 0x10, 0x40),
                             table(SstKind::kNodes, "", 0x20, 0x40)});
  // Min keys 0x20, 0x10, 0x20 put position 1 first; the tie between 0 and 2 keeps position order.
  EXPECT_EQ(lookup(l, SstKind::kNodes, ""), (std::vector<size_t>{1, 0, 2}));
  EXPECT_EQ(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kNodes, "", k(0x30)),
            (std::vector<size_t>{2, 0, 1}));
  // Bounds are inclusive; one past max_key is out; below every min_key is empty.
  EXPECT_EQ(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kNodes, "", k(0x10)),
            (std::vector<size_t>{1}));
  EXPECT_EQ(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kNodes, "", k(0x40)).size(), 3u);
  EXPECT_TRUE(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kNodes, "", k(0x41)).empty());
  EXPECT_TRUE(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kNodes, "", k(0x0f)).empty());
}

TEST(LoadedManifest, SkipsTablesEndingBeforeTheKeyAndSeparatesKindsAndScopes) {
  LoadedManifest l = loaded({table(SstKind::kEdgesFwd, "KNOWS", 0x10, 0x80), table(SstKind::kEdgesFwd, "KNOWS", 0x20, 0x25),
                             table(SstKind::kEdgesInv, "KNOWS", 0x00, 0xff), table(SstKind::kEdgesFwd, "knows", 0x00, 0xff),
                             table(SstKind::kNodes, "a", 0x00, 0xff), table(SstKind::kNodes, "b", 0x00, 0xff)});
  // Table 1 starts at 0x20, below the key, but ends at 0x25, so a cut on min_key alone would keep
  // it.
  EXPECT_EQ(sst_candidates_for_key(*l.sst_index, l.manifest.ssts, SstKind::kEdgesFwd, "KNOWS", k(0x30)),
            (std::vector<size_t>{0}));
  EXPECT_EQ(lookup(l, SstKind::kEdgesInv, "KNOWS"), (std::vector<size_t>{2}));
  EXPECT_EQ(lookup(l, SstKind::kEdgesFwd, "knows"), (std::vector<size_t>{3}));
  EXPECT_TRUE(lookup(l, SstKind::kEdgesInv, "missing").empty());
  std::vector<size_t> nodes = node_sst_candidates(*l.sst_index, l.manifest.ssts, k(0x30));
  // Scope groups come in unspecified order, so the result is sorted before comparing.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<size_t>{4, 5}));
  EXPECT_TRUE(loaded({}).sst_index->empty());
}

TEST(LoadedManifest, CopiesShareTheIndex) {
  LoadedManifest a = loaded({table(SstKind::kNodes, "", 0, 1)});
  LoadedManifest b = a;
  // Compares the shared pointers, not the contents: an equal but rebuilt index would fail.
  EXPECT_EQ(a.sst_index, b.sst_index);
}

}  // namespace
}  // namespace velkor::storage
