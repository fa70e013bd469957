// File: storage/read/partner_scan_places.h
//
// partner_scan_places: where each partner of an adjacency block lies among
// the ascending ids of a label scan (ProjectedNodes::ids): entry e is the
// place of block->partners[e] there, kNotScanned where the scan holds no
// such node. An Expand over many sources then knows by a relationship's
// position whether its target is held, and where, with no id looked up per
// relationship, whatever the view merges (several node tables, memtable
// nodes, deletions); the row-aligned steps (row_aligned_degrees.h) do the
// same only where one node table holds every node.
//
//   auto places = partner_scan_places(snapshot, block, scan.ids, "Person", number);
//   // (*places)[e]: the place of block->partners[e] in scan.ids
//
// Made once from the block's partner numbering (its distinct partners
// merged with the scan's ids, then one read per relationship) and kept in
// the adjacency cache as a derived value under the block, the scan's
// name, the manifest's tables and the committed memtable map
// (memory_view_name.h), so later statements over the same commit take it
// as it is (event "storage::partner_scan_places.kept"; a build is timed
// by "storage::partner_scan_places.build"). A kept value is used only for
// the very block it was made from (held by a weak reference) and for ids
// of the same number and fingerprint. Where the snapshot has no adjacency
// cache or reads staged writes, the places are made for the one call.
//
// Null when switch VELKOR_SCAN_PLACES=0 is set: callers then look each
// target up by id.
//
// Thread safety: as the snapshot's reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/row_aligned_degrees.h"
#include "storage/read/scan_id_index.h"

namespace velkor::storage {

class Snapshot;

inline constexpr uint32_t kNotScanned = UINT32_MAX;

// `scan_name` names what the ids are (a label, or none for every node):
// two scans under one name over the same view hold the same ids. `shared`,
// where the ids are a kept scan's, works their fingerprint out once.
// REQUIRES: `ids` ascending; `shared`, if given, the one of these ids.
std::shared_ptr<const std::vector<uint32_t>> partner_scan_places(const Snapshot& snapshot, const SharedCsr& block,
                                                                 std::span<const core::NodeId> ids,
                                                                 std::string_view scan_name,
                                                                 const BlockNumbering& number,
                                                                 const ScanIdIndex* shared = nullptr);

// The places of `ranks`' partners among `ids` (both ascending), one per
// relationship: what partner_scan_places keeps.
std::vector<uint32_t> places_of_ranks(const CsrPartnerRanks& ranks, std::span<const core::NodeId> ids);

}  // namespace velkor::storage
