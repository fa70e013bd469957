// WriterSession::flush_memtable (declared in writer_session.h).
#include <array>
#include <atomic>
#include <memory>
#include <future>
#include <vector>

#include "core/object_name_rule.h"
#include "core/profile.h"
#include "storage/flush/level0_flush.h"
#include "storage/heap_release.h"
#include "storage/session/recovery.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {
namespace {

// Names are checked when staged, but a namespace may hold edges committed
// before that check: a name that cannot be part of an object name would
// make every flush fail at its upload. Say so plainly instead.
//
// Edge keys follow every node key and are sorted by type first: each type
// is found by one seek past the last key the type before it could have, so
// the check costs a few seeks, not a walk over millions of entries.
StorageResult<void> check_flushable_names(const MemMap& memtable, const core::Schema& schema) {
  std::array<uint8_t, core::NodeId::kSize> ones;
  ones.fill(0xff);
  const core::NodeId last_id(ones);
  for (auto it = memtable.lower_bound(MemKey::edge(EdgeTypeName(), core::NodeId(), core::NodeId())); it.valid();) {
    const EdgeTypeName type = it.key().edge_type;
    it = memtable.lower_bound(MemKey::edge(type, last_id, last_id));
    if (it.valid() && it.key().edge_type == type) it.next();  // the type's last possible key
    if (auto rule = core::check_edge_type_name(type); !rule.ok()) {
      return core::Err(StorageError::precondition(
          "flush refused: committed edges use a name that cannot be flushed (" +
          core::core_error_message(rule.error()) +
          "); they stay in the WAL and the memtable, readable, but this namespace cannot be flushed while "
          "it holds them"));
    }
  }
  for (const core::PropertyDefRepr& def : indexed_property_list(schema)) {
    if (auto rule = core::check_indexed_property_name(def.name); !rule.ok()) {
      return core::Err(StorageError::precondition(
          "flush refused: the schema declares an index whose name cannot be flushed (" +
          core::core_error_message(rule.error()) + ")"));
    }
  }
  return {};
}

// Memtables of at least this many entries are freed on several threads.
constexpr size_t kSpreadFreeEntries = size_t{1} << 17;
// Eight parts: the tree's top three levels cut them.
constexpr int kFreeSplitDepth = 3;

// Frees the nodes of a flushed memtable, millions of small allocations, on
// the pool's threads after the flush has returned, rather than on its
// caller's time: the tables are published and the memtable emptied by then,
// so nothing waits for that memory but the next allocations, which the C
// library serves meanwhile. The C library frees a chunk another thread
// allocated without taking its heap's lock (small chunks go to lock-free
// lists), so the threads do not wait on one another. Nor do they on the one
// count that the edge keys of a type share: each thread gives its keys'
// shares back at once. The part freed last gives the free heap back to the
// system. Each task owns its part (the pool finishes its queued tasks before
// it goes). Returns false, having freed nothing, for a small memtable or
// where the pool cannot take the work (the caller's frame then frees it).
bool free_flushed_later(MemMap& spent, IoPool* pool) {
  if (pool == nullptr || pool->size() < 2 || pool->on_pool_thread() || spent.size() < kSpreadFreeEntries) return false;
  core::profile::record("flush_memtable.freed_later", 0);
  std::vector<MemMap::Part> parts = spent.take_parts(kFreeSplitDepth);
  auto left = std::make_shared<std::atomic<size_t>>(parts.size());
  for (MemMap::Part& part : parts) {
    (void)pool->submit([part = std::move(part), left]() mutable {
      {
        EdgeTypeName::Drops names;
        part.drop_each([&names](MemKey& key, MemEntry&) { names.drop(std::move(key.edge_type)); });
      }
      if (left->fetch_sub(1) == 1) release_free_heap();
    });
  }
  return true;
}

}  // namespace

StorageResult<LoadedManifest> WriterSession::flush_memtable(core::Schema schema) {
  VELKOR_TRY(commit_batch());
  if (settings_.flush_drain_entries && !memtable_.empty() && memtable_.size() >= *settings_.flush_drain_entries) {
    return flush_draining(std::move(schema));
  }
  // The flush works from an immutable version of the memtable; the session
  // empties its memtable only once the tables are published, so a failed
  // flush leaves every entry readable and flushable by a later one.
  MemtableView flushed = memtable_.view();
  VELKOR_TRY(check_flushable_names(*flushed, schema));
  VELKOR_ASSIGN_OR_RETURN(LoadedManifest published,
                          write_l0_ssts(ns_, pool_.get(), schema, identity_, *manifest_, *flushed));
  install_manifest(published);
  // The batch is empty; the committed puts kept for lookups end here, so
  // that the next lookup reads the tables the flush wrote.
  forget_staged();
  const size_t flushed_entries = flushed->size();
  flushed.reset();
  MemMap spent = memtable_.take_map();
  // The view the session published shares the nodes: dropped first, so
  // that `spent` is their last holder (a reader's view keeps its own).
  publish_memtable_view();
  if (!free_flushed_later(spent, pool_.get())) {
    spent = MemMap();
    if (flushed_entries >= kHeapReleaseMutations) release_free_heap();  // the memtable and the tables' buffers
  }
  return published;
}

StorageResult<LoadedManifest> WriterSession::flush_draining(core::Schema schema) {
  VELKOR_TRY(check_flushable_names(memtable_.map(), schema));
  core::profile::record("flush_memtable.drained", 0);
  // The session's published view shares the nodes: replaced first, so that
  // the flush holds the only reference and frees them as it goes (a
  // reader's view keeps its own).
  MemMap taken = memtable_.take_map();
  publish_memtable_view();
  auto published = write_l0_ssts_draining(ns_, pool_.get(), schema, identity_, *manifest_, std::move(taken));
  if (!published.ok()) {
    // The entries are still those of the WAL segments the manifest lists.
    auto recovered = recover_memtable(ns_, manifest_->manifest, pool_.get());
    if (!recovered.ok()) {
      poisoned_ = true;
      return core::Err(std::move(published).error());
    }
    memtable_ = std::move(recovered.value().memtable);
    publish_memtable_view();
    return core::Err(std::move(published).error());
  }
  install_manifest(published.value());
  // As in the flush that keeps its memtable: the committed puts kept for
  // lookups end here.
  forget_staged();
  release_free_heap();  // the rows' and record buffers' memory
  return published;
}

}  // namespace velkor::storage
