// Both partner numberings of an edge type, made from the numbers the
// forward rows carry through their inversion, against a numbering made
// here from plain ordered sets of each table's partners.
#include "storage/flush/partner_ranks_sidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "storage/sst/edges/partner_ranks_file.h"

namespace velkor::storage {
namespace {

IdBytes id(uint64_t n) {
  IdBytes out{};
  // Vary the high bytes too, so the order is not that of the low word alone.
  out[0] = static_cast<uint8_t>(n * 37);
  for (int b = 0; b < 8; ++b) out[15 - b] = static_cast<uint8_t>(n >> (8 * b));
  return out;
}

// Distinct (key, partner) pairs as forward rows, sorted.
std::vector<EdgeSstRow> forward_rows(const std::set<std::pair<IdBytes, IdBytes>>& pairs) {
  std::vector<EdgeSstRow> rows;
  for (const auto& [key, partner] : pairs) {
    EdgeSstRow row;
    row.key = key;
    row.partner = partner;
    rows.push_back(row);
  }
  return rows;
}

std::vector<EdgeSstRow> turned_around(std::vector<EdgeSstRow> rows) {
  for (EdgeSstRow& r : rows) std::swap(r.key, r.partner);
  std::sort(rows.begin(), rows.end(), [](const EdgeSstRow& a, const EdgeSstRow& b) {
    return std::pair(a.key, a.partner) < std::pair(b.key, b.partner);
  });
  return rows;
}

// The ranks a side-car gives each of `rows`' partners, read back through
// the side-car's decoder; with the listed ids.
struct ReadBack {
  std::vector<IdBytes> distinct;
  std::vector<uint32_t> ranks;
};
ReadBack read_back(const std::string& bytes) {
  auto view = decode_partner_ranks(bytes);
  EXPECT_TRUE(view.has_value());
  ReadBack out;
  if (!view) return out;
  for (uint64_t i = 0; i < view->distinct_count; ++i) {
    IdBytes d;
    std::copy_n(view->distinct + 16 * i, 16, d.begin());
    out.distinct.push_back(d);
  }
  for (uint64_t e = 0; e < view->edge_count; ++e) out.ranks.push_back(view->rank(e));
  return out;
}

// The model: every partner of the rows once, ascending, and each row's
// partner's place among them.
ReadBack model(const std::vector<EdgeSstRow>& rows) {
  std::set<IdBytes> partners;
  for (const EdgeSstRow& r : rows) partners.insert(r.partner);
  ReadBack out{{partners.begin(), partners.end()}, {}};
  for (const EdgeSstRow& r : rows) {
    const auto at = std::lower_bound(out.distinct.begin(), out.distinct.end(), r.partner);
    out.ranks.push_back(static_cast<uint32_t>(at - out.distinct.begin()));
  }
  return out;
}

TEST(PartnerRanksSidecarTest, BothNumberingsEqualThoseOfThePartnerSets) {
  struct Case {
    size_t nodes;
    size_t edges;
  };
  // A single edge, a self-loop-rich small graph, a sparse one, a dense one
  // (hubs with many partners), and large ones whose forward numbering a
  // pool makes in parts (a key's rows spread over several parts).
  // Made on this thread alone, and with a pool (the two side-cars at once).
  std::shared_ptr<IoPool> pool = IoPool::create(3);
  for (IoPool* with : {static_cast<IoPool*>(nullptr), pool.get()}) {
    for (const Case c : {Case{1, 1}, Case{3, 7}, Case{5000, 3000}, Case{60, 3000}, Case{40000, 150000},
                         Case{500, 120000}}) {
      std::mt19937_64 rng(c.nodes * 131 + c.edges);
      std::set<std::pair<IdBytes, IdBytes>> pairs;
      while (pairs.size() < c.edges) pairs.emplace(id(rng() % c.nodes), id(rng() % c.nodes));
      std::vector<EdgeSstRow> forward = forward_rows(pairs);
      ForwardKeyNumbering numbering = number_forward_keys(forward);
      ASSERT_TRUE(numbering.usable);
      std::vector<EdgeSstRow> inverse = turned_around(forward);
      PartnerRanksSidecars sidecars = partner_ranks_sidecars(std::move(numbering), inverse, with);
      ASSERT_TRUE(sidecars.forward && sidecars.inverse) << c.nodes << " nodes, " << c.edges << " edges";
      for (const auto& [bytes, rows] : {std::pair(&*sidecars.forward, &forward), std::pair(&*sidecars.inverse, &inverse)}) {
        const ReadBack got = read_back(*bytes);
        const ReadBack want = model(*rows);
        EXPECT_EQ(got.distinct, want.distinct) << c.nodes << " nodes, " << c.edges << " edges";
        EXPECT_EQ(got.ranks, want.ranks) << c.nodes << " nodes, " << c.edges << " edges";
        // The bytes are those of the side-car's own encoder given the model.
        EXPECT_EQ(*bytes, encode_partner_ranks(want.distinct, want.ranks));
      }
    }
  }
}

TEST(PartnerRanksSidecarTest, NoSidecarsForNoRowsATombstoneOrRowsThatDoNotMatch) {
  std::vector<EdgeSstRow> none;
  EXPECT_FALSE(number_forward_keys(none).usable);
  EXPECT_FALSE(partner_ranks_sidecars(number_forward_keys(none), none).forward);

  std::vector<EdgeSstRow> rows = forward_rows({{id(1), id(2)}, {id(1), id(3)}, {id(2), id(1)}});
  rows[1].tombstone = true;
  ForwardKeyNumbering with_tombstone = number_forward_keys(rows);
  EXPECT_FALSE(with_tombstone.usable);
  PartnerRanksSidecars none_made = partner_ranks_sidecars(std::move(with_tombstone), turned_around(rows));
  EXPECT_FALSE(none_made.forward);
  EXPECT_FALSE(none_made.inverse);

  rows[1].tombstone = false;
  ForwardKeyNumbering numbering = number_forward_keys(rows);
  ASSERT_TRUE(numbering.usable);
  std::vector<EdgeSstRow> fewer = turned_around(rows);
  fewer.pop_back();
  EXPECT_FALSE(partner_ranks_sidecars(std::move(numbering), fewer).inverse);
}

}  // namespace
}  // namespace velkor::storage
