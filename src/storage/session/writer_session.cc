#include "storage/session/writer_session.h"

#include <algorithm>
#include <limits>

#include "storage/manifest/manifest_loader.h"
#include "storage/session/recovery.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {
namespace {

uint64_t saturating_increment(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

std::shared_ptr<const core::NameInterner> dictionary_of(const Manifest& manifest) {
  return std::make_shared<const core::NameInterner>(manifest.label_dict);
}

// Loads the manifest and claims the writer slot, or bootstraps an empty
// namespace (version 0, epoch 0) without a claim.
StorageResult<ClaimedWriter> acquire_manifest(const NamespaceStore& ns,
                                              const std::function<void(const LoadedManifest&)>& on_loaded) {
  auto loaded = load_manifest(ns);
  if (loaded.ok()) {
    if (on_loaded) on_loaded(*loaded);
    return claim_writer(ns);
  }
  if (!loaded.error().is_store(StoreError::Kind::kNotFound)) return core::Err(std::move(loaded).error());
  VELKOR_ASSIGN_OR_RETURN(LoadedManifest manifest, bootstrap_namespace(ns, core::NodeId::new_v7()));
  // The session publishes under an id of its own, not the one written
  // into version 0.
  uint64_t epoch = manifest.manifest.epoch;
  return ClaimedWriter{std::move(manifest), WriterIdentity{core::NodeId::new_v7(), epoch}};
}

}  // namespace

WriterSession::WriterSession(NamespaceStore ns, std::shared_ptr<IoPool> pool, LoadedManifest manifest,
                             WriterIdentity identity)
    : ns_(std::move(ns)), pool_(std::move(pool)), identity_(identity) {
  install_manifest(std::move(manifest));
  label_dict_ = *committed_labels_;
}

void WriterSession::install_manifest(LoadedManifest manifest) {
  manifest_ = std::make_shared<const LoadedManifest>(std::move(manifest));
  committed_labels_ = dictionary_of(manifest_->manifest);
}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(
    NamespaceStore ns, std::shared_ptr<IoPool> pool, const std::function<void(const LoadedManifest&)>& loaded) {
  VELKOR_ASSIGN_OR_RETURN(ClaimedWriter claimed, acquire_manifest(ns, loaded));
  VELKOR_ASSIGN_OR_RETURN(RecoveredMemtable recovered, recover_memtable(ns, claimed.manifest.manifest, pool.get()));

  uint64_t highest = recovered.highest_lsn;
  for (const SstDescriptor& sst : claimed.manifest.manifest.ssts) highest = std::max(highest, sst.max_lsn);

  VELKOR_ASSIGN_OR_RETURN(std::vector<ListedWalSegment> segments, list_wal_segments(ns));
  uint64_t next_seq = segments.empty() ? 1 : saturating_increment(segments.back().seq);

  std::unique_ptr<WriterSession> session(
      new WriterSession(std::move(ns), std::move(pool), std::move(claimed.manifest), claimed.identity));
  session->memtable_ = std::move(recovered.memtable);
  session->publish_memtable_view();
  session->lsn_ = LsnCounter(saturating_increment(highest));
  session->next_wal_seq_ = next_seq;
  session->settings_ = read_session_settings();
  return session;
}

StorageResult<uint32_t> WriterSession::intern_label(std::string_view label) {
  VELKOR_ASSIGN_OR_RETURN(uint32_t id, label_dict_.intern(label));
  return id;
}

ReadView WriterSession::take_snapshot() const {
  return ReadView{manifest_, committed_labels_, ns_, memtable_view_, nullptr, false};
}

ReadView WriterSession::snapshot_with_staged() const {
  if (batch_.empty()) return take_snapshot();
  const StagedList& staged = batch_.staged();
  // Entries go in in staging order, so a key keeps the mutation staged last.
  for (; overlaid_ < staged.size(); ++overlaid_) {
    const StagedMutation& m = staged[overlaid_];
    (void)staged_overlay_.insert(m.key, MemEntry{m.value, m.lsn});
    if (m.key.is_edge()) {
      (void)staged_in_edges_.insert(MemKey::edge(m.key.edge_type, m.key.dst, m.key.src()), MemEntry{m.value, m.lsn});
    }
  }
  // The dictionary only grows, so its size tells whether the copy is current.
  if (staged_labels_ == nullptr || staged_labels_->size() != label_dict_.size()) {
    staged_labels_ = std::make_shared<const core::NameInterner>(label_dict_);
  }
  return ReadView{manifest_,
                  staged_labels_,
                  ns_,
                  memtable_view_,
                  std::make_shared<const MemMap>(staged_overlay_),
                  true,
                  std::make_shared<const MemMap>(staged_in_edges_)};
}

StorageResult<const StagedValueIndex*> WriterSession::staged_values() {
  VELKOR_TRY(staged_values_.catch_up(batch_.staged()));
  return &staged_values_;
}

void WriterSession::rollback_to(size_t length) {
  if (length < batch_.size()) early_wal_.reset();
  batch_.truncate(length);
  if (length < overlaid_) {
    staged_overlay_.clear();
    staged_in_edges_.clear();
    overlaid_ = 0;
  }
  staged_values_.truncate(length);
}

void WriterSession::discard_pending() {
  early_wal_.reset();
  batch_.clear();
  forget_staged();
}

void WriterSession::start_early_wal(size_t expected_count) {
  // A load that goes on with a batch whose segment is already going out
  // (nodes, then their edges) extends it: what was sent is not sent again.
  if (early_wal_ && !poisoned_ && early_wal_->extend(batch_.staged(), next_wal_seq_, expected_count)) return;
  early_wal_.reset();
  const size_t window = static_cast<size_t>(settings_.wal_stream_window_bytes);
  // Stores of remote objects are left out: their parts have sizes of their
  // own to keep, and the commit's stream already overlaps the network.
  if (!pool_ || pool_->on_pool_thread() || poisoned_ || !ns_.store->small_reads_are_cheap() ||
      !ns_.store->streams_conditional_uploads()) {
    return;
  }
  // A record is at least its framing and a node tombstone's 40 bytes long:
  // the segment surely spans more than one window.
  constexpr size_t kSmallestRecord = kWalRecordHeaderSize + 40;
  if (expected_count <= batch_.size() || expected_count <= window / kSmallestRecord) return;
  auto started = EarlyWalSegment::start(ns_, next_wal_seq_, expected_count, pool_.get(),
                                        std::min(window, kEarlyWalPieceBytes));
  if (started.ok()) early_wal_ = std::move(started).value();
}

void WriterSession::advance_early_wal() {
  if (early_wal_) early_wal_->advance(batch_.staged());
}

void WriterSession::forget_staged() {
  staged_overlay_.clear();
  staged_in_edges_.clear();
  overlaid_ = 0;
  staged_values_.clear();
  committed_puts_from_.reset();
}

bool WriterSession::keep_committed_puts() {
  // Beyond these the committed index is built again instead: indexing a
  // bulk load at its commit would slow the commit, and a list of every put
  // of a long session would outgrow the index it completes.
  constexpr size_t kLargestBatch = size_t{1} << 16;
  constexpr size_t kMostListed = size_t{1} << 20;
  if (!committed_puts_from_) return false;
  if (batch_.size() - std::min(batch_.size(), staged_values_.indexed()) > kLargestBatch) return false;
  if (!staged_values_.catch_up(batch_.staged()).ok()) return false;
  return staged_values_.listed() <= kMostListed;
}

}  // namespace velkor::storage
