/*
 * Compares the text of built paths with literal names, so a change to the stored layout or to the
 * encoding of a segment shows up here.
 */
#include "storage/namespace_paths.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

TEST(NamespacePaths, BuildsTheLayout) {
  const NamespaceLocation tenants{"tenants", "acme"};
  const NamespaceLocation bare{"", "acme"};
  struct Case {
    ObjectPath path;
    std::string text;
  };
  // The rows take in both ends of the number range, a prefix with stray slashes, and parts that
  // need encoding: a blank stays as it is, "%" becomes %25, and "x/y" splits into two segments.
  const Case cases[] = {
      {wal_segment_path(tenants, 1), "tenants/acme/wal/0000000000000001.wal"},
      {wal_segment_path(bare, 1), "acme/wal/0000000000000001.wal"},
      {manifest_pointer_path(bare, UINT64_MAX), "acme/manifest/pointer/pffffffffffffffff.json"},
      {manifest_pointer_path(bare, 0), "acme/manifest/pointer/p0000000000000000.json"},
      {manifest_body_path(tenants, 42), "tenants/acme/manifest/v000000000000002a.json"},
      {manifest_pointer_prefix(bare), "acme/manifest/pointer"},
      {current_manifest_path(bare), "acme/manifest/current.json"},
      {namespace_root(tenants), "tenants/acme"},
      {namespace_root(NamespaceLocation{"/a//b/", "acme"}), "a/b/acme"},
      {object_path(bare, {"a b", "50%", "..", ".", "x/y"}), "acme/a b/50%25/%2E%2E/%2E/x/y"},
      {object_path(bare, {"sst", "level0", "u-nodes-.idx_é.bin"}), "acme/sst/level0/u-nodes-.idx_%C3%A9.bin"},
  };
  // EXPECT, not ASSERT, so one wrong row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.path.text(), c.text);
}

}  // namespace
}  // namespace velkor::storage
