/*
 * Turns the partner ids of one expansion level into a table of answers that can be looked up by
 * id. A fetch sorts the ids and drops repeats, fills the node list in that order by a labelled
 * batch or by label-free lookups, then indexes each id's place in the list. Lookups go through
 * that index, so they find nothing until a fetch has succeeded.
 */
#include "storage/read/partner_fetch.h"

#include <algorithm>
#include <optional>

#include "core/profile.h"
#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"

namespace velkor::storage {

std::vector<core::NodeId> sorted_unique_ids(std::span<const core::NodeId> ids) {
  std::vector<core::NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  // Drops adjacent repeats only, hence the sort first: 9, 4, 9 becomes 4, 9, 9 and then 4, 9.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const std::optional<NodeRecord>* PartnerNodes::find(const core::NodeId& id) const {
  std::optional<size_t> found = position(id);
  // Points into the node list, so the next fetch into the same object invalidates it.
  return found ? &nodes_[*found].second : nullptr;
}

std::optional<size_t> PartnerNodes::position(const core::NodeId& id) const {
  const uint32_t found = positions_.find(id);
  if (found == core::IdIndex::kMissing) return std::nullopt;
  return found;
}

namespace {

// The label-free lookups of `ids` (ascending, distinct). Answers already in
// memory are taken as they are; the others read storage, spread over the
// client's kept scan threads (spread_reads). Errors: the first failing
// id's, in id order, as reading them one after the other would give.
StorageResult<void> lookup_any_label(const Snapshot& snap, std::span<const core::NodeId> ids, NodeLsn lsn,
                                     std::vector<std::pair<core::NodeId, std::optional<NodeRecord>>>& out) {
  std::vector<size_t> unread;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<CachedNode> held = snap.cached_node_any_label(ids[i], lsn);
    out.emplace_back(ids[i], held ? std::move(*held) : std::nullopt);
    // A cached "no such node" also counts as held and is not read again; moving the value out
    // above leaves `held` engaged.
    if (!held) unread.push_back(i);
  }
  if (unread.empty()) return {};
  std::vector<std::optional<StorageResult<std::optional<NodeRecord>>>> read(unread.size());
  // Each task writes only its own preallocated slot, so the results need no lock.
  spread_reads(snap, unread.size(),
               [&](size_t task) { read[task] = snap.lookup_node_any_label(ids[unread[task]], lsn); });
  for (size_t task = 0; task < unread.size(); ++task) {
    if (!read[task]) return core::Err(StorageError::invariant("partner lookup did not run"));
    VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> found, std::move(*read[task]));
    out[unread[task]].second = std::move(found);
  }
  return {};
}

}  // namespace

StorageResult<void> fetch_partner_nodes(const Snapshot& snap, std::optional<std::string_view> label,
                                        std::span<const core::NodeId> ids, PartnerNodes& out, NodeLsn lsn) {
  core::profile::ProfileSpan span("fetch_partner_nodes");
  std::vector<core::NodeId> sorted = sorted_unique_ids(ids);
  out.nodes_.clear();
  // Both members are reset before the empty-input return, so no earlier answers survive.
  out.positions_ = core::IdIndex();
  out.nodes_.reserve(sorted.size());
  if (sorted.empty()) return {};
  if (label) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> found, snap.batch_lookup_nodes(*label, sorted));
    for (size_t i = 0; i < sorted.size(); ++i) out.nodes_.emplace_back(sorted[i], std::move(found[i]));
  } else {
    VELKOR_TRY(lookup_any_label(snap, sorted, lsn, out.nodes_));
  }
  out.positions_.reserve(out.nodes_.size());
  // The index within the ascending list is the position callers see.
  for (size_t p = 0; p < out.nodes_.size(); ++p) out.positions_.insert(out.nodes_[p].first, static_cast<uint32_t>(p));
  return {};
}

}  // namespace velkor::storage
