// The manifest's per-label counts answer a count only when they are exact:
// every case that might not be gives nothing.
#include "storage/read/label_count_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace velkor::storage {
namespace {

// Only the first byte differs between keys, so their order follows that number.
SstKey key(uint8_t first) {
  SstKey k{};
  k[0] = first;
  return k;
}

// A node table over ids [min, max] with live rows by label id.
SstDescriptor table(uint8_t min, uint8_t max, uint64_t rows, uint64_t tombstones,
                    std::vector<std::pair<uint32_t, uint64_t>> counts) {
  SstDescriptor d;
  d.kind = SstKind::kNodes;
  d.min_key = key(min);
  d.max_key = key(max);
  d.row_count = rows;
  d.kind_specific = NodesStats{tombstones};
  // Empty `counts` leave the table with no label index at all, which is not the same as an index
  // that lists no labels.
  if (!counts.empty()) {
    LabelIndexDescriptor index{"idx", 1, counts.size(), 0, counts};
    // The posting total starts at 0 and grows to the sum of the counts, so a table is consistent
    // until a case breaks it.
    for (const auto& [label, count] : counts) index.posting_count += count;
    d.label_index = index;
  }
  return d;
}

TEST(LabelCountStatsTest, ExactOnlyWhenNothingCanDiffer) {
  core::NameInterner dictionary = core::NameInterner::name_positions({"Person", "Robot"});
  struct Case {
    const char* what;
    std::function<void(std::vector<SstDescriptor>&)> change;
    std::optional<uint64_t> want;
  };
  // Unchanged, the first table gives Person 4 live rows and the second 3, hence 7. With all 5 rows
  // of the first table made tombstones, it is skipped without needing an index and 3 remain. The
  // added empty table's key 3 lies inside the first range, but having no rows it does not count as
  // an overlap.
  const std::vector<Case> cases{
      {"disjoint tables", [](auto&) {}, 7},
      {"overlapping key ranges", [](auto& t) { t[1].min_key = key(5); }, std::nullopt},
      {"a table of its own scope", [](auto& t) { t[0].scope = "Person"; }, std::nullopt},
      {"live rows without an index", [](auto& t) { t[0].label_index.reset(); }, std::nullopt},
      {"only tombstones, no index", [](auto& t) { t[0].label_index.reset(); t[0].kind_specific = NodesStats{5}; }, 3},
      {"posting total disagrees", [](auto& t) { t[1].label_index->posting_count += 1; }, std::nullopt},
      {"a count above the live rows", [](auto& t) { t[0].label_index->per_label_counts[0].second = 6; }, std::nullopt},
      {"counts missing", [](auto& t) { t[0].label_index->per_label_counts.clear(); }, std::nullopt},
      {"an empty table anywhere", [](auto& t) { t.push_back(table(3, 3, 0, 0, {})); }, 7},
      {"edge statistics", [](auto& t) { t[0].kind_specific = EdgesStats{}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for every case, so one case's change cannot leak into the next.
    std::vector<SstDescriptor> tables{table(1, 9, 5, 1, {{0, 4}, {1, 2}}), table(10, 20, 3, 0, {{0, 3}})};
    c.change(tables);
    std::vector<size_t> positions(tables.size());
    std::iota(positions.begin(), positions.end(), 0);
    EXPECT_EQ(label_count_from_stats(tables, positions, dictionary, "Person"), c.want) << c.what;
  }
  std::vector<SstDescriptor> tables{table(1, 9, 5, 1, {{0, 4}, {1, 2}})};
  const std::vector<size_t> one{0};
  EXPECT_EQ(label_count_from_stats(tables, one, dictionary, "Robot"), 2u);
  // A name the dictionary lacks is a certain 0, not an undecided answer.
  EXPECT_EQ(label_count_from_stats(tables, one, dictionary, "Nobody"), 0u);
  // Two ids share one name here, so neither can be picked and the count is refused even with a
  // single table.
  core::NameInterner twice = core::NameInterner::name_positions({"Person", "Person"});
  EXPECT_EQ(label_count_from_stats(tables, one, twice, "Person"), std::nullopt);
}

// Only a table whose every row is live and carries exactly one label, as
// its own counts say, has a sole label.
TEST(LabelCountStatsTest, SoleLabelOnlyWhenEveryRowIsLiveWithThatOneLabel) {
  struct Case {
    const char* what;
    std::function<void(SstDescriptor&)> change;
    std::optional<uint32_t> want;
  };
  // The unchanged table has 5 rows, all counted under label 1. Each change breaks one of the
  // conditions: with two labels the counts are 5 and 5, making 10 postings for 5 rows, and with a
  // count of 4 one row is left without the label. The tombstone case leaves the counts at 5 of 5,
  // so only the tombstone count can rule it out.
  const std::vector<Case> cases{
      {"every row a Robot", [](auto&) {}, 1},
      {"a tombstone", [](auto& t) { t.kind_specific = NodesStats{1}; }, std::nullopt},
      {"two labels", [](auto& t) { t = table(1, 9, 5, 0, {{0, 5}, {1, 5}}); }, std::nullopt},
      {"a row without the label", [](auto& t) { t = table(1, 9, 5, 0, {{1, 4}}); }, std::nullopt},
      {"posting total disagrees", [](auto& t) { t.label_index->posting_count += 1; }, std::nullopt},
      {"label total disagrees", [](auto& t) { t.label_index->label_count = 2; }, std::nullopt},
      {"no index", [](auto& t) { t.label_index.reset(); }, std::nullopt},
      {"no rows", [](auto& t) { t = table(1, 9, 0, 0, {}); }, std::nullopt},
      {"edge statistics", [](auto& t) { t.kind_specific = EdgesStats{}; }, std::nullopt},
      {"an edge table", [](auto& t) { t.kind = SstKind::kEdgesFwd; }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Label 1 rather than 0, so that a default-valued id could not pass for the right answer.
    SstDescriptor t = table(1, 9, 5, 0, {{1, 5}});
    c.change(t);
    EXPECT_EQ(sole_label_of_every_row(t), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velkor::storage
