// File: storage/read/edge_record.h
//
// EdgeRecord: one edge as every edge read returns it (type, endpoints, the
// LSN of the version read, properties). EdgeDirection: Out reads the
// forward tables (the node is the source), In the inverse tables (the node
// is the destination).
//
// PartnerMerge: the last-writer-wins map of one node's edges keyed by the
// partner id. A version replaces the stored one only with a strictly
// greater LSN, so on equal LSNs the version merged first stays; a
// tombstone (absent record) competes like any version and is dropped when
// the list is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

enum class EdgeDirection : uint8_t { kOut = 0, kIn = 1 };

// EdgesFwd for Out, EdgesInv for In.
inline SstKind edge_table_kind(EdgeDirection d) {
  return d == EdgeDirection::kOut ? SstKind::kEdgesFwd : SstKind::kEdgesInv;
}

struct EdgeRecord {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
  core::PropertyMap properties;

  const core::NodeId& partner(EdgeDirection d) const { return d == EdgeDirection::kOut ? dst : src; }
  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

using PartnerMerge = std::map<core::NodeId, std::pair<uint64_t, std::optional<EdgeRecord>>>;

void merge_partner_lww(PartnerMerge& map, const core::NodeId& partner, uint64_t lsn,
                       std::optional<EdgeRecord> version);

// The live records in ascending partner order.
std::vector<EdgeRecord> live_edges(PartnerMerge&& map);

// Stable sort by partner id (dst for Out, src for In), bytewise.
void sort_edges_by_partner(std::vector<EdgeRecord>& records, EdgeDirection d);

}  // namespace velkor::storage
