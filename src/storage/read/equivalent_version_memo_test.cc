// EquivalentVersionMemo: which version a reader keeps what it derives
// under, across manifests that share the part or not, read in and out of
// order.
#include "storage/read/equivalent_version_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::storage {
namespace {

Manifest manifest_of(uint64_t version, std::vector<std::string> paths, std::string label = "") {
  Manifest m;
  m.version = version;
  for (std::string& path : paths) {
    SstDescriptor table;
    table.path = std::move(path);
    m.ssts.push_back(std::move(table));
  }
  if (!label.empty()) (void)m.label_dict.intern(label);
  return m;
}

TEST(EquivalentVersionMemo, TablesKeepTheOldestVersionReadingThem) {
  TablesVersionMemo memo;
  struct Step {
    uint64_t version;
    std::vector<std::string> paths;
    uint64_t expected;
  };
  const std::vector<Step> steps = {
      {3, {"a", "b"}, 3},
      {4, {"a", "b"}, 3},       // a commit: same tables
      {6, {"a", "b"}, 3},       // versions skipped by no reader
      {5, {"a", "b"}, 5},       // older than the newest confirmed: its own
      {2, {"a", "b"}, 2},
      {7, {"a", "b", "c"}, 7},  // a flush
      {8, {"a", "b", "c"}, 7},
      {6, {"a", "b"}, 6},       // an old snapshot of other tables: its own
      {9, {"a", "b", "c"}, 7},
      {10, {"c"}, 10},          // a compaction
      {10, {"c"}, 10},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(memo.version_for(manifest_of(step.version, step.paths)), step.expected) << step.version;
  }
}

TEST(EquivalentVersionMemo, PlanningSeesTheLabelDictionaryAndSchema) {
  PlanningVersionMemo memo;
  EXPECT_EQ(memo.version_for(manifest_of(1, {"a"})), 1u);
  EXPECT_EQ(memo.version_for(manifest_of(2, {"a"})), 1u);
  EXPECT_EQ(memo.version_for(manifest_of(3, {"a"}, "Person")), 3u);  // a new label
  EXPECT_EQ(memo.version_for(manifest_of(4, {"a"}, "Person")), 3u);
  Manifest declared = manifest_of(5, {"a"}, "Person");
  declared.schema.labels["Person"] = core::LabelDef{"Person", {}};
  EXPECT_EQ(memo.version_for(declared), 5u);
  declared.version = 6;
  EXPECT_EQ(memo.version_for(declared), 5u);
}

}  // namespace
}  // namespace velkor::storage
