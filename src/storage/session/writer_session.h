// File: storage/session/writer_session.h
//
// WriterSession: the one writer of a namespace that a client holds. It owns
// the published manifest with the writer identity, the label dictionary,
// the memtable with the immutable view readers use, the pending batch and
// the LSN and WAL-segment counters.
//
//   auto session = WriterSession::open(ns, pool);     // recovery happens here
//   session->stage_node_upsert("Person", id, {props, 1});
//   session->commit_batch();                          // durable and visible
//   session->flush_memtable(schema);                  // into level-0 tables
//
// Opening is the only recovery: it loads the manifest (or bootstraps an
// empty namespace), claims the writer slot (a new manifest version with the
// epoch raised by one), restores the memtable from the snapshot file and
// the WAL segments the manifest lists, and chooses the next LSN and segment
// number.
//
// Staging gives a mutation the next LSN and keeps its record, encoded once,
// in the session's record arena; nothing is written or visible to plain
// reads until commit_batch. A commit writes one WAL segment (encoded
// straight from the staged mutations, a large batch in parts on the pool)
// and one manifest version, and sorts the batch by key while the segment is
// written; only when both are published does it apply the batch to the
// memtable (a large one merged in one pass that frees the batch's chunks as
// it goes) and publish a new view (the view shares structure with the
// memtable). Edge keys staged one after another with one type share its
// name (shared_edge_type).
//
// Errors are StorageError values; see each method. A commit whose retry
// after a segment conflict lost the namespace to another writer poisons
// the session: every later commit fails until the namespace is reopened.
//
// Ownership: the session owns its state; read views share immutable parts
// and may outlive the call that took them. The store and the I/O pool are
// shared with the client.
//
// Thread safety: none; the client serialises every call under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/name_interner.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "core/schema.h"
#include "storage/io_pool.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/manifest/manifest_commit.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/record_arena.h"
#include "storage/session/pending_batch.h"
#include "storage/session/read_view.h"
#include "storage/session/session_settings.h"
#include "storage/session/staged_value_index.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"
#include "storage/wal/early_wal_segment.h"

namespace velkor::storage {

struct CommitReceipt {
  uint64_t seq = 0;               // the WAL segment written
  uint64_t last_lsn = 0;          // LSN of the batch's last entry
  uint64_t entry_count = 0;
  uint64_t manifest_version = 0;  // the version published
  friend bool operator==(const CommitReceipt&, const CommitReceipt&) = default;
};

// The caller's part of a node or edge write record; the session sets the
// node's labels.
struct WriteInput {
  core::PropertyMap properties;
  uint64_t schema_version = 0;
};

class WriterSession {
 public:
  // Opens (and recovers) the writer of `ns`. `pool` runs the concurrent
  // writes of a commit and the uploads of a flush; without one they run one
  // after another. Errors: those of manifest loading, bootstrap and claim,
  // of the snapshot file and the WAL segments (a missing listed segment is
  // the store's not-found error), and Corrupted when a segment's records
  // disagree with the manifest or with their framing. `loaded`, when given,
  // is shown the manifest first loaded (before the claim and recovery), so
  // that a caller can start reading ahead while they run.
  static StorageResult<std::unique_ptr<WriterSession>> open(
      NamespaceStore ns, std::shared_ptr<IoPool> pool = nullptr,
      const std::function<void(const LoadedManifest&)>& loaded = nullptr);

  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;

  const NamespaceStore& ns() const { return ns_; }
  const LoadedManifest& manifest() const { return *manifest_; }
  const WriterIdentity& identity() const { return identity_; }
  const core::NameInterner& label_dict() const { return label_dict_; }
  const Memtable& memtable() const { return memtable_; }
  const MemtableView& memtable_view() const { return memtable_view_; }
  const PendingBatch& pending() const { return batch_; }
  uint64_t next_lsn() const { return lsn_.next(); }
  uint64_t next_wal_seq() const { return next_wal_seq_; }
  bool poisoned() const { return poisoned_; }
  const SessionSettings& settings() const { return settings_; }
  // The pool the session's large steps spread their work over (may be null).
  IoPool* pool() const { return pool_.get(); }
  uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }

  // ---- Staging (the batch changes only on success; an LSN once taken is
  // never handed out again, so committed LSNs may have gaps).

  // Invariant when the LSN space is exhausted.
  StorageResult<uint64_t> take_lsn() { return lsn_.take(); }
  // The label's id, interned into the session's dictionary when new (it
  // reaches the manifest with the next commit).
  StorageResult<uint32_t> intern_label(std::string_view label);
  // Appends one mutation whose LSN the caller took.
  StorageResult<void> stage_wal_entry(MemKey key, MemValue value, uint64_t lsn);
  // A Put of a copy of `record`, a write record this process's encoder
  // wrote, kept in the session's record arena (no allocation per record).
  MemValue keep_record(std::string_view record) { return arena_.put(record, /*canonical=*/true); }
  // A node write record with labels [label] (or none); the input's
  // properties and schema version.
  StorageResult<uint64_t> stage_node_upsert(std::optional<std::string_view> label, const core::NodeId& id,
                                            WriteInput input);
  // A node write record whose labels are the ids of `labels`, ascending and
  // without repeats.
  StorageResult<uint64_t> stage_node_upsert(const std::vector<std::string>& labels, const core::NodeId& id,
                                            WriteInput input);
  StorageResult<uint64_t> stage_node_tombstone(const core::NodeId& id);
  StorageResult<uint64_t> stage_edge_upsert(std::string_view edge_type, const core::NodeId& src,
                                            const core::NodeId& dst, WriteInput input);
  StorageResult<uint64_t> stage_edge_tombstone(std::string_view edge_type, const core::NodeId& src,
                                               const core::NodeId& dst);
  // Edge writes first check the edge type against the object naming rule
  // (core/object_name_rule.h): a Core InvalidId error, nothing staged.
  // The name of `edge_type` that the keys staged with it share: the one of
  // the last edge staged when the type is the same.
  const EdgeTypeName& shared_edge_type(std::string_view edge_type);

  // The pending batch's length, and the undo of everything staged since:
  //   size_t mark = session.pending_length();
  //   if (!run_statement(session).ok()) session.rollback_to(mark);
  // rollback_to drops every entry staged after the first `length` (none
  // when `length` >= pending_length()), so a failed statement or bulk load
  // discards only its own entries. A commit empties the batch and so
  // invalidates every mark: a caller that commits takes a fresh mark (0)
  // after it. Labels interned meanwhile stay in the dictionary, unused.
  size_t pending_length() const { return batch_.size(); }
  void rollback_to(size_t length);
  void discard_pending();

  // ---- Early WAL segment (storage/wal/early_wal_segment.h). A bulk load
  // that knows the batch will hold `expected_count` mutations when it is
  // committed starts the batch's segment now: when the store keeps its
  // objects locally and the segment spans more than one window, its
  // records are framed and uploaded on the pool as advance_early_wal() is
  // called while the rest is staged, and the commit only sends the last of
  // them. A batch that ends up otherwise (another length, a rollback) is
  // committed the usual way. A second announcement while a segment goes
  // out (a further load into the same batch) extends that segment where
  // the store allows, else starts one anew. Never fails: an early segment
  // that cannot be started is not.
  void start_early_wal(size_t expected_count);
  void advance_early_wal();

  // ---- Commit. Nothing when the batch is empty. Errors:
  //   Precondition "writer session poisoned by a prior terminal commit
  //     failure; drop and reopen" when poisoned;
  //   Fenced / ManifestCommitCas when another writer took the namespace;
  //   ObjectStore and the others of the manifest protocol.
  // On any error the batch stays pending and nothing became visible.
  StorageResult<std::optional<CommitReceipt>> commit_batch();

  // ---- Flush (see storage/flush/level0_flush.h for what it writes): commits
  // the pending batch first, then publishes the tables. Returns the
  // session's manifest afterwards. On failure every entry stays in the
  // memtable, readable and flushable.
  // A memtable of at least settings().flush_drain_entries entries is given
  // up to the flush, which frees it as the tables' rows are made; on
  // failure it is read back from the WAL segments (and snapshot file) the
  // manifest lists, as an open would. When that read fails too, the
  // session is poisoned and the flush's error returned.
  // The schema is taken by value: the commit that starts the flush replaces
  // the manifest a caller may have taken it from.
  StorageResult<LoadedManifest> flush_memtable(core::Schema schema);

  // ---- Schema. Publishes a manifest version whose schema is `schema`
  // (everything else as now); on success the session holds it and
  // republishes its memtable view; like every commit and flush, the new
  // version retires the property indexes built from older ones. The
  // pending batch is not touched.
  // Errors: Fenced when a newer epoch holds the namespace, and those of the
  // manifest protocol; on failure the session keeps its manifest.
  StorageResult<void> commit_schema(core::Schema schema);

  // ---- Read views.
  void publish_memtable_view() { memtable_view_ = memtable_.view(); }
  // Committed state only.
  ReadView take_snapshot() const;
  // Committed state plus the pending batch as an overlay. The overlay is
  // kept up to date as a structurally shared map: a view costs O(1) plus
  // O(log n) for each entry staged since the last view, whatever the batch
  // holds; a rollback below the entries it holds rebuilds it on the next
  // view.
  ReadView snapshot_with_staged() const;
  // The index of the staged node puts by property value, up to date with
  // the batch (see staged_value_index.h); errors are those of decoding a
  // staged record.
  StorageResult<const StagedValueIndex*> staged_values();
  // Whether staged_values() also lists the node puts of every batch
  // committed since a manifest version, and which: then a value index of
  // the committed nodes built at that version or later, with it, still
  // names every committed node that may hold a value, and need not be
  // built again after each commit. follow_committed_puts starts that at
  // the current version (nothing when it already runs). It stops, and
  // committed_puts_from() is nothing, after a batch too large to index at
  // commit, once the list grows past a bound, at a flush, or when the
  // batch is discarded.
  std::optional<uint64_t> committed_puts_from() const { return committed_puts_from_; }
  void follow_committed_puts() {
    if (!committed_puts_from_) committed_puts_from_ = manifest_->manifest.version;
  }

 private:
  friend class WriterSessionTestPeer;

  WriterSession(NamespaceStore ns, std::shared_ptr<IoPool> pool, LoadedManifest manifest, WriterIdentity identity);

  void install_manifest(LoadedManifest manifest);
  Manifest manifest_for_commit(uint64_t seq, uint64_t last_lsn) const;
  // Writes the batch as WAL segment `seq`: streamed when it is large and
  // the store completes conditional uploads itself, else with one put.
  StorageResult<ObjectPath> write_wal_segment(uint64_t seq);
  StorageResult<LoadedManifest> first_commit_attempt(uint64_t seq, uint64_t last_lsn, bool& segment_taken);
  StorageResult<LoadedManifest> retry_commit(uint64_t last_lsn, uint64_t& seq);
  void apply_committed_batch(LoadedManifest manifest, uint64_t seq, uint64_t last_lsn);
  void maybe_write_snapshot(uint64_t last_lsn);
  // Drops the views' caches of the batch (after a commit empties it).
  void forget_staged();
  // flush_memtable for a memtable the flush frees as it goes.
  StorageResult<LoadedManifest> flush_draining(core::Schema schema);
  // Indexes the batch about to be committed into staged_values_ when the
  // committed puts are followed and it is small enough; false when they
  // are not followed (any more).
  bool keep_committed_puts();
  // Sorts a large batch for the memtable while its commit is in flight.
  // The staged value index knows entries by position, so it first indexes
  // every put not yet indexed (or stops following committed puts).
  void sort_batch_for_apply();

  NamespaceStore ns_;
  std::shared_ptr<IoPool> pool_;  // may be null
  std::shared_ptr<const LoadedManifest> manifest_;
  std::shared_ptr<const core::NameInterner> committed_labels_;  // the manifest's dictionary
  WriterIdentity identity_;
  core::NameInterner label_dict_;
  Memtable memtable_;
  MemtableView memtable_view_;
  PendingBatch batch_;
  // The batch's segment being sent while it is staged (or null). Declared
  // after the batch: it is dropped first, waiting for the pool's reads of
  // the batch's entries.
  std::unique_ptr<EarlyWalSegment> early_wal_;
  // Caches of the batch for staged views: the overlay of its first
  // `overlaid_` entries, the dictionary copy they name labels by, and the
  // value index. Kept as views are taken, hence mutable.
  mutable MemMap staged_overlay_;
  mutable MemMap staged_in_edges_;  // ReadView::staged_in_edges
  mutable size_t overlaid_ = 0;
  mutable std::shared_ptr<const core::NameInterner> staged_labels_;
  StagedValueIndex staged_values_;
  std::optional<uint64_t> committed_puts_from_;  // see committed_puts_from
  RecordArena arena_;
  EdgeTypeName recent_edge_type_;  // see shared_edge_type
  LsnCounter lsn_;
  uint64_t next_wal_seq_ = 1;
  SessionSettings settings_;
  uint64_t commits_since_snapshot_ = 0;
  bool poisoned_ = false;
};

}  // namespace velkor::storage
