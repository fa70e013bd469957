// File: storage/read/fenced_edge_graph_test_support.h  (tests only)
//
// An edge type whose tables are large enough for a fence index (read by
// ranges once a snapshot's ranged-read threshold is lowered), and versions
// elsewhere that meet its edges below, inside and above its LSN range:
// what the LSN-free edge read must answer exactly as the whole-table read.
#pragma once

#include <vector>

#include "storage/read/read_test_support.h"

namespace velkor::storage::testing {

// Source keys of the fenced tables: key 2k has partners 2(k+1+j)+1 for
// j <= k % 3, written at LSN 1000 + k (the range [1000, 70999]).
inline constexpr uint64_t kFencedKeys = 70000;

// With `properties`, every fifth key's edges carry the declared "since"
// (= k) and the undeclared "note"; "since" is declared either way.
inline void add_fenced_graph(ReadFixture& fx, bool properties) {
  fx.schema().edge_types["KNOWS"] =
      core::EdgeTypeDef{"KNOWS", "", "", {{"since", core::DataType::of(core::DataType::Kind::kInt64), true}}};
  std::vector<EdgeVersion> edges;
  for (uint64_t k = 0; k < kFencedKeys; ++k) {
    core::PropertyMap map;
    if (properties && k % 5 == 0) map = props({{"since", int64_t(k)}, {"note", "n" + std::to_string(k)}});
    for (uint64_t j = 0; j <= k % 3; ++j) edges.push_back({nid(2 * k), nid(2 * (k + 1 + j) + 1), 1000 + k, map});
  }
  fx.add_edge_tables("KNOWS", edges);
}

// A second (small) table pair and memtable versions over the edges of keys
// 100..110 (LSNs 1100..1110), a staged tombstone, and new edges.
inline void add_mixed_versions(ReadFixture& fx) {
  auto w = [](int64_t v) { return std::optional(props({{"w", v}})); };
  fx.add_edge_tables("KNOWS", {
                                  {nid(206), nid(209), 80000, std::nullopt},  // deleted, re-added below
                                  {nid(216), nid(219), 1050, std::nullopt},   // older than the edge
                                  {nid(218), nid(7, 0xee), 80000, w(1)},
                              });
  fx.put_edge("KNOWS", {nid(200), nid(203), 90000, std::nullopt});  // deleted
  fx.put_edge("KNOWS", {nid(202), nid(205), 1300, std::nullopt});   // newer, inside the range
  fx.put_edge("KNOWS", {nid(204), nid(207), 10, std::nullopt});     // below the range
  fx.put_edge("KNOWS", {nid(206), nid(209), 90002, w(5)});          // re-added
  fx.put_edge("KNOWS", {nid(208), nid(211), 500, w(2)});            // older than the table's edge
  fx.put_edge("KNOWS", {nid(210), nid(213), 95000, w(3)});          // newer than the table's edge
  fx.put_edge("KNOWS", {nid(210), nid(215), 95001, props({})});     // newer, no properties
  fx.put_edge("KNOWS", {nid(212), nid(999, 0xee), 96000, w(6)});
  fx.put_edge("KNOWS", {nid(2 * kFencedKeys + 4), nid(3), 96001, w(7)});
  fx.put_edge("KNOWS", {nid(214), nid(214), 97000, w(4)});  // a self-loop
  fx.stage_edge("KNOWS", {nid(220), nid(223), 98000, std::nullopt});
}

// Nodes around the mixed versions (both ends), beyond the tables, and absent.
inline std::vector<core::NodeId> fenced_graph_probes() {
  std::vector<core::NodeId> out;
  for (uint64_t n = 196; n < 232; ++n) out.push_back(nid(n));
  for (core::NodeId id : {nid(0), nid(1), nid(2 * 4000), nid(2 * 4001 + 1), nid(2 * (kFencedKeys - 1)),
                          nid(2 * kFencedKeys + 4), nid(3), nid(999, 0xee), nid(7, 0xee), nid(5, 0xff)}) {
    out.push_back(id);
  }
  return out;
}

}  // namespace velkor::storage::testing
