#include "storage/read/partner_fetch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

#include "core/profile.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/sst/scan_threads.h"
#include "storage/store/request_deadline.h"

namespace velkor::storage {

std::vector<core::NodeId> sorted_unique_ids(std::span<const core::NodeId> ids) {
  std::vector<core::NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const std::optional<NodeRecord>* PartnerNodes::find(const core::NodeId& id) const {
  auto it = std::lower_bound(nodes_.begin(), nodes_.end(), id,
                             [](const auto& entry, const core::NodeId& probe) { return entry.first < probe; });
  if (it == nodes_.end() || it->first != id) return nullptr;
  return &it->second;
}

namespace {

// The label-free lookups of `ids` (ascending, distinct). Answers already in
// memory are taken as they are; the others read storage, spread over the
// client's kept scan threads when more than one is left, since each read
// mostly waits on its own pages. Errors: the first failing id's, in id
// order, as reading them one after the other would give.
StorageResult<void> lookup_any_label(const Snapshot& snap, std::span<const core::NodeId> ids, NodeLsn lsn,
                                     std::vector<std::pair<core::NodeId, std::optional<NodeRecord>>>& out) {
  std::vector<size_t> unread;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<CachedNode> held = snap.cached_node_any_label(ids[i], lsn);
    out.emplace_back(ids[i], held ? std::move(*held) : std::nullopt);
    if (!held) unread.push_back(i);
  }
  if (unread.empty()) return {};
  std::vector<std::optional<StorageResult<std::optional<NodeRecord>>>> read(unread.size());
  std::atomic<size_t> next{0};
  // The statement's deadlines are the calling thread's; helpers carry them.
  const std::optional<ReadClock::time_point> read_deadline = current_read_deadline();
  const std::optional<RequestDeadline> request_deadline = current_request_deadline();
  std::function<void()> work = [&] {
    ReadDeadlineScope read_scope(read_deadline);
    std::optional<DeadlineScope> request_scope;
    if (request_deadline) request_scope.emplace(*request_deadline);
    for (size_t task = next++; task < unread.size(); task = next++) {
      read[task] = snap.lookup_node_any_label(ids[unread[task]], lsn);
    }
  };
  SstCache* cache = snap.sst_cache().get();
  size_t helpers = std::min(unread.size(), kScanThreads) - 1;
  if (helpers == 0 || cache == nullptr ||
      !cache->node_scans().threads().try_run(helpers, work)) {
    work();  // threads busy or none to be had: here, one after the other
  }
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
  out.nodes_.reserve(sorted.size());
  if (sorted.empty()) return {};
  if (label) {
    VELKOR_ASSIGN_OR_RETURN(std::vector<std::optional<NodeRecord>> found, snap.batch_lookup_nodes(*label, sorted));
    for (size_t i = 0; i < sorted.size(); ++i) out.nodes_.emplace_back(sorted[i], std::move(found[i]));
    return {};
  }
  return lookup_any_label(snap, sorted, lsn, out.nodes_);
}

}  // namespace velkor::storage
