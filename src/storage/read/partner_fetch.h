// File: storage/read/partner_fetch.h
//
// The partner nodes of one level of an expansion, read together: the ids
// are de-duplicated and read in ascending id order, in one batch lookup
// under a label, so the reads walk the node tables once in key order
// rather than hopping back and forth; or one lookup per id under any
// label, those not answered from memory spread over the client's kept
// scan threads (each lookup mostly waits on its own pages).
//
//   PartnerNodes nodes;
//   VELKOR_TRY(fetch_partner_nodes(snap, "Person", level_ids, nodes));
//   const std::optional<NodeRecord>* node = nodes.find(id);
//
// Answers are exactly those of Snapshot::batch_lookup_nodes (with a label)
// and Snapshot::lookup_node_any_label (without, asked for `lsn`). Errors:
// those reads'; of several failing ids, the smallest one's.
//
// Thread safety: as the snapshot's reads; the caller's statement deadlines
// go with the lookups to the threads that run them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/id_index.h"
#include "core/node_id.h"
#include "storage/read/node_lsn.h"
#include "storage/read/node_record.h"
#include "storage/storage_error.h"

namespace velkor::storage {

class Snapshot;

class PartnerNodes {
 public:
  // The answer for `id`: the node, or nothing when storage does not hold it
  // (under the label). Null when `id` was not fetched.
  const std::optional<NodeRecord>* find(const core::NodeId& id) const;
  // The same answer by its position among the fetched ids (< size()), for
  // callers that keep something per partner.
  std::optional<size_t> position(const core::NodeId& id) const;
  const std::optional<NodeRecord>& at(size_t position) const { return nodes_[position].second; }
  size_t size() const { return nodes_.size(); }

 private:
  friend StorageResult<void> fetch_partner_nodes(const Snapshot&, std::optional<std::string_view>,
                                                 std::span<const core::NodeId>, PartnerNodes&, NodeLsn);
  std::vector<std::pair<core::NodeId, std::optional<NodeRecord>>> nodes_;  // ascending ids
  // A level asks for each partner once per relationship, millions of times
  // in random order on a whole-graph expansion: positions by a hash of the
  // ids, not a search of the sorted ids.
  core::IdIndex positions_;
};

// Fetches the nodes of `ids` (any order, repeats allowed) into `out`,
// replacing what it held.
StorageResult<void> fetch_partner_nodes(const Snapshot& snap, std::optional<std::string_view> label,
                                        std::span<const core::NodeId> ids, PartnerNodes& out,
                                        NodeLsn lsn = NodeLsn::kExact);

// The distinct ids of `ids`, ascending.
std::vector<core::NodeId> sorted_unique_ids(std::span<const core::NodeId> ids);

}  // namespace velkor::storage
