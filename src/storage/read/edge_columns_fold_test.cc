// fold_memory_edges against a plain merge: random tables' merges (ends and
// columns of ints, floats, mixed values or none) and memtable versions
// (new pairs, replaced pairs, tombstones, several versions of a pair, new
// keys before, between and after the tables' keys), the result compared
// with a map of pairs built version by version.
#include "storage/read/edge_columns_fold.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;
using Pair = std::pair<core::NodeId, core::NodeId>;

// Builds the column a scan would hand over for these values, one slot per edge in the same order,
// so that slot e belongs to partners[e]. The kinds match value_of: 0 none, 1 ints, 2 floats, 3
// mixed.
EdgeColumn column_of(const std::vector<core::PropertyValue>& values, int kind) {
  EdgeColumn column;
  column.name = "w";
  bool any = false;
  for (const core::PropertyValue& v : values) any = any || !v.is_null();
  // Values that all came out null give an absent column for any kind, not a typed array without a
  // present slot.
  if (kind == 0 || !any) return column;  // absent, as a scan gives a column without values
  if (kind == 3) {
    column.kind = EdgeColumnKind::kValues;
    column.values = values;
    return column;
  }
  auto array = std::make_shared<TypedScanArray>();
  array->floats = kind == 2;
  for (const core::PropertyValue& v : values) {
    array->present.push_back(v.is_null() ? 0 : 1);
    // A null keeps its slot with word 0 and present 0; skipping it would shift the values of every
    // later edge.
    uint64_t word = 0;
    if (const auto* n = v.get_if<int64_t>()) word = static_cast<uint64_t>(*n);
    // The double's bits are copied, not its value converted: a cast would turn 2.25 into 2.
    if (const auto* d = v.get_if<double>()) std::memcpy(&word, d, sizeof(double));
    array->words.push_back(word);
  }
  column.kind = kind == 2 ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
  column.typed = std::move(array);
  return column;
}

// One draw in five is null whatever the kind, so typed columns get gaps. Floats are quarters such
// as 7 / 4 = 1.75, which a double holds exactly, so comparing with equality is sound.
core::PropertyValue value_of(std::mt19937& rng, int kind) {
  if (rng() % 5 == 0) return core::PropertyValue();
  switch (kind) {
    case 1: return core::PropertyValue(static_cast<int64_t>(rng() % 100));
    case 2: return core::PropertyValue(static_cast<double>(rng() % 100) / 4);
    case 3: return rng() % 2 ? core::PropertyValue(std::string("t") + std::to_string(rng() % 9))
                             : core::PropertyValue(static_cast<int64_t>(rng() % 100));
    default: return core::PropertyValue();
  }
}

TEST(FoldMemoryEdges, MatchesAPlainMergeOfPairs) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    // The two kinds are drawn apart, so an int column may meet float or text versions and have to
    // change its kind in the fold.
    const int base_kind = static_cast<int>(rng() % 4);
    const int memory_kind = static_cast<int>(rng() % 4);
    std::map<Pair, core::PropertyValue> expected;
    for (int e = 0, n = static_cast<int>(rng() % 60); e < n; ++e) {
      expected[{nid(10 + rng() % 20), nid(rng() % 40)}] = value_of(rng, base_kind);
    }
    std::vector<core::NodeId> keys, partners;
    std::vector<uint64_t> offsets;
    std::vector<core::PropertyValue> base_values;
    for (const auto& [pair, value] : expected) {
      if (keys.empty() || keys.back() != pair.first) {
        keys.push_back(pair.first);
        offsets.push_back(partners.size());
      }
      partners.push_back(pair.second);
      base_values.push_back(value);
    }
    // Closes the last key's range. Without edges this leaves offsets as {0}, which still is
    // keys.size() + 1 long.
    offsets.push_back(partners.size());
    const EdgeColumn base_column = column_of(base_values, base_kind);
    // The base only views these vectors and the column, so they must stay alive and unchanged
    // until the fold returns.
    EdgeColumnsBase base{keys, offsets, partners, {&base_column}};

    // Memtable versions: per pair the greatest LSN wins, the lower row on ties.
    std::vector<MemoryEdgeVersion> memory;
    std::vector<std::vector<core::PropertyValue>> values;
    std::map<Pair, std::pair<uint64_t, uint32_t>> winner;
    std::map<Pair, std::optional<core::PropertyValue>> newest;
    for (int v = 0, n = static_cast<int>(rng() % 25); v < n; ++v) {
      Pair pair{nid(rng() % 40), nid(rng() % 40)};
      if (!partners.empty() && rng() % 2 == 0) {
        // Picks a pair the tables hold, to be replaced or deleted. The walk finds the key whose
        // range covers edge e: with offsets {0, 2, 5} and e = 3, offsets[1] = 2 is passed and k
        // stops at 1.
        const size_t e = rng() % partners.size();
        size_t k = 0;
        while (offsets[k + 1] <= e) ++k;
        pair = {keys[k], partners[e]};
      }
      // Just four LSNs, so that versions of one pair often tie.
      const uint64_t lsn = 1000 + rng() % 4;
      const bool live = rng() % 4 != 0;
      const auto row = static_cast<uint32_t>(values.size());
      memory.push_back(MemoryEdgeVersion{pair.first, pair.second, lsn, row, live});
      values.push_back({live ? value_of(rng, memory_kind) : core::PropertyValue()});
      auto held = winner.find(pair);
      // Rows grow with v, so the strict comparison leaves a tie with the lower row: rows 2 and 5
      // both at 1001 keep row 2.
      if (held == winner.end() || lsn > held->second.first) {
        winner[pair] = {lsn, row};
        // An empty optional is a tombstone; an optional holding a null value is a live edge
        // without the property. The two must not be merged into one case.
        newest[pair] = live ? std::optional<core::PropertyValue>(values.back()[0]) : std::nullopt;
      }
    }
    for (const auto& [pair, value] : newest) {
      if (value) {
        expected[pair] = *value;
      } else {
        expected.erase(pair);
      }
    }
    std::vector<std::string> properties{"w"};
    // The fold moves from `values`, so `expected` must hold its own copies by now.
    EdgeTypeColumns out = fold_memory_edges(base, memory, values, properties, EdgeDirection::kOut);

    ASSERT_EQ(out.edge_count, expected.size()) << seed;
    ASSERT_EQ(out.offsets.size(), out.keys.size() + 1) << seed;
    // e is not reset per key: the ranges must follow one another without a gap or overlap.
    size_t e = 0;
    bool any_value = false;
    for (size_t k = 0; k < out.keys.size(); ++k) {
      ASSERT_LT(out.offsets[k], out.offsets[k + 1]) << seed;  // no key without edges
      for (; e < out.offsets[k + 1]; ++e) {
        // The map orders pairs by key and then partner, so its e-th entry is the edge due at
        // position e.
        auto it = std::next(expected.begin(), static_cast<std::ptrdiff_t>(e));
        ASSERT_EQ(out.keys[k], it->first.first) << seed;
        ASSERT_EQ(out.partners[e], it->first.second) << seed;
        ASSERT_EQ(out.columns[0].value_at(e), it->second) << seed << " edge " << e;
        any_value = any_value || !it->second.is_null();
      }
    }
    // Typed as a full merge types it: absent without values, a typed array
    // when they are all one kind of number.
    bool ints = false, floats = false, others = false;
    for (const auto& [pair, value] : expected) {
      ints = ints || value.get_if<int64_t>() != nullptr;
      floats = floats || value.get_if<double>() != nullptr;
      others = others || (!value.is_null() && !value.get_if<int64_t>() && !value.get_if<double>());
    }
    // The kind follows from the edges that are left, not from the base: if every int edge is
    // deleted or replaced by a float, kFloats is due.
    const EdgeColumnKind kind = !any_value                    ? EdgeColumnKind::kAbsent
                                : others || (ints && floats) ? EdgeColumnKind::kValues
                                : ints                       ? EdgeColumnKind::kInts
                                                             : EdgeColumnKind::kFloats;
    EXPECT_EQ(out.columns[0].kind, kind) << seed;
  }
}

}  // namespace
}  // namespace velkor::storage
