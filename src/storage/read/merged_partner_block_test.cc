// merge_partner_versions against a plain model of the merged view: per
// (key, partner) the newest version (memory's on an equal LSN), the live
// ones listed per key ascending, keys without a live partner left out.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "storage/read/merged_partner_block.h"
#include "storage/read/read_test_support.h"

namespace velkor::storage {
namespace {

using testing::nid;

// Plain numbers stand in for ids so that the model can sort and compare them; nid turns them into
// node ids. listed can map back only numbers below 64, so cases must stay under that.
struct Version {
  uint64_t key;
  uint64_t partner;
  uint64_t lsn;
  bool live;
};

// Lays out sorted versions as a block, tombstones included. Keys 2, 2, 5, 9 give vertices 2, 5, 9
// and offsets 0, 2, 3, 4. Without versions there are no vertices and the single offset 0. The
// input must hold one version per pair, since duplicates would become two partners.
CsrAdjacency block_of(std::vector<Version> versions) {
  std::sort(versions.begin(), versions.end(),
            [](const Version& a, const Version& b) { return std::pair(a.key, a.partner) < std::pair(b.key, b.partner); });
  CsrAdjacency block;
  block.offsets.push_back(0);
  for (const Version& v : versions) {
    if (block.vertices.empty() || !(block.vertices.back() == nid(v.key))) {
      // A new key closes the range of the one before it; the last key has no successor and is
      // closed after the loop.
      if (!block.vertices.empty()) block.offsets.push_back(static_cast<uint32_t>(block.partners.size()));
      block.vertices.push_back(nid(v.key));
    }
    block.partners.push_back(nid(v.partner));
    block.lsns.push_back(v.lsn);
    block.tombstones.push_back(v.live ? 0 : 1);
  }
  if (!block.vertices.empty()) block.offsets.push_back(static_cast<uint32_t>(block.partners.size()));
  return block;
}

// Works out the answer by map lookups instead of a parallel walk, so it shares no ordering logic
// with the code under test.
std::map<uint64_t, std::vector<uint64_t>> model(const std::vector<Version>& tables, const std::vector<Version>& memory) {
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, bool>> newest;
  for (const Version& v : tables) newest[{v.key, v.partner}] = {v.lsn, v.live};
  for (const Version& v : memory) {
    // try_emplace leaves a table version in place when the pair has one. The comparison with >=
    // then lets memory replace it at an equal or higher LSN.
    auto [it, fresh] = newest.try_emplace({v.key, v.partner}, v.lsn, v.live);
    if (!fresh && v.lsn >= it->second.first) it->second = {v.lsn, v.live};
  }
  std::map<uint64_t, std::vector<uint64_t>> out;
  for (const auto& [pair, version] : newest) {
    // A key enters the result only with its first live partner, so fully deleted keys are missing
    // here as they must be in the merged block. Pairs come in ascending order, which makes each
    // partner list ascending too.
    if (version.second) out[pair.first].push_back(pair.second);
  }
  return out;
}

// Reads a block back into the model's shape and checks its form on the way: one more offset than
// keys, no empty key, no tombstone. Partners are appended in block order, so a wrong order shows
// as a difference from the model.
std::map<uint64_t, std::vector<uint64_t>> listed(const CsrAdjacency& block) {
  std::map<uint64_t, std::vector<uint64_t>> out;
  EXPECT_EQ(block.offsets.size(), block.vertices.size() + 1);
  for (size_t v = 0; v < block.vertices.size(); ++v) {
    EXPECT_LT(block.offsets[v], block.offsets[v + 1]) << "a key without a partner";
    for (uint32_t e = block.offsets[v]; e < block.offsets[v + 1]; ++e) {
      EXPECT_EQ(block.tombstones[e], 0);
      // Ids are turned back into numbers by trying each candidate.
      for (uint64_t n = 0; n < 64; ++n) {
        if (block.partners[e] == nid(n)) {
          for (uint64_t k = 0; k < 64; ++k) {
            if (block.vertices[v] == nid(k)) out[k].push_back(n);
          }
        }
      }
    }
  }
  return out;
}

TEST(MergePartnerVersions, EachPairKeepsItsNewestLiveVersion) {
  struct Case {
    const char* what;
    std::vector<Version> tables;
    std::vector<Version> memory;
  };
  // All versions sit at LSN 5, so a case's memory LSN reads directly as older (4), equal (5) or
  // newer (9). Key 2 has two partners and keys 5 and 9 one each: deleting 2 to 7 leaves key 2 in
  // place, while deleting 5 to 1 removes key 5.
  const std::vector<Version> base{{2, 3, 5, true}, {2, 7, 5, true}, {5, 1, 5, true}, {9, 9, 5, true}};
  const std::vector<Case> cases{
      {"tables alone", base, {}},
      {"a table tombstone", {{2, 3, 5, true}, {2, 7, 6, false}, {5, 1, 5, true}}, {}},
      {"every partner of a key deleted in a table", {{2, 3, 5, false}, {5, 1, 5, true}}, {}},
      {"memory only", {}, {{1, 2, 9, true}, {1, 4, 9, false}, {3, 3, 9, true}}},
      {"new keys before, between and after", base, {{1, 2, 9, true}, {4, 4, 9, true}, {12, 1, 9, true}}},
      {"new partners among a key's", base, {{2, 1, 9, true}, {2, 5, 9, true}, {2, 9, 9, true}}},
      {"memory deletes a table pair", base, {{2, 7, 9, false}}},
      {"memory deletes every pair of a key", base, {{5, 1, 9, false}}},
      {"a table pair newer than memory's", base, {{2, 3, 4, false}, {9, 9, 1, true}}},
      {"an equal LSN: memory wins", base, {{2, 3, 5, false}, {9, 9, 5, true}}},
      {"memory revives a table tombstone", {{2, 3, 5, false}}, {{2, 3, 6, true}}},
      {"memory deletes a missing pair", base, {{6, 6, 9, false}}},
      {"a self-loop", base, {{5, 5, 9, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MemoryPartner> memory;
    // The merge needs memory ascending by key and partner. The model takes the case's own order,
    // as its map sorts anyway.
    std::vector<Version> sorted = c.memory;
    std::sort(sorted.begin(), sorted.end(),
              [](const Version& a, const Version& b) { return std::pair(a.key, a.partner) < std::pair(b.key, b.partner); });
    for (const Version& v : sorted) memory.push_back(MemoryPartner{nid(v.key), nid(v.partner), v.lsn, v.live});
    const CsrAdjacency merged = merge_partner_versions(block_of(c.tables), memory);
    EXPECT_EQ(listed(merged), model(c.tables, c.memory));
    EXPECT_EQ(merged.lsns.size(), merged.partners.size());
  }
}

// Many pairs, tables and memory over the same keys: the model again.
TEST(MergePartnerVersions, ManyOverlappingVersions) {
  std::vector<Version> tables, memory;
  std::map<std::pair<uint64_t, uint64_t>, bool> in_memory;
  for (uint64_t i = 0; i < 600; ++i) {
    // The pair repeats every 200 steps, and 200 is not a multiple of 3, so each of the 200 pairs
    // comes up once for memory and twice for the tables. Pair (7, 13) comes from i = 1 (table, LSN
    // 9), 201 (memory, LSN 11) and 401 (table, LSN 13).
    const uint64_t key = i * 7 % 40, partner = i * 13 % 50;
    if (i % 3 == 0) {
      if (in_memory.emplace(std::pair(key, partner), true).second) memory.push_back({key, partner, 10 + i % 5, i % 4 != 0});
    } else {
      tables.push_back({key, partner, 8 + i % 6, i % 5 != 0});
    }
  }
  // One version per pair in the tables' block.
  std::map<std::pair<uint64_t, uint64_t>, Version> one;
  // The later version replaces the earlier whatever their LSNs, as a block holds one per pair. For
  // (7, 13) LSN 13 stays and then beats memory's 11.
  for (const Version& v : tables) one[{v.key, v.partner}] = v;
  tables.clear();
  for (const auto& [pair, v] : one) tables.push_back(v);
  std::sort(memory.begin(), memory.end(),
            [](const Version& a, const Version& b) { return std::pair(a.key, a.partner) < std::pair(b.key, b.partner); });
  std::vector<MemoryPartner> partners;
  for (const Version& v : memory) partners.push_back(MemoryPartner{nid(v.key), nid(v.partner), v.lsn, v.live});
  EXPECT_EQ(listed(merge_partner_versions(block_of(tables), partners)), model(tables, memory));
}

}  // namespace
}  // namespace velkor::storage
