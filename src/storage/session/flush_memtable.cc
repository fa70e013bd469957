// WriterSession::flush_memtable (declared in writer_session.h).
#include "core/object_name_rule.h"
#include "storage/flush/level0_flush.h"
#include "storage/heap_release.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {
namespace {

// Names are checked when staged, but a namespace may hold edges committed
// before that check: a name that cannot be part of an object name would
// make every flush fail at its upload. Say so plainly instead.
StorageResult<void> check_flushable_names(const MemMap& memtable, const core::Schema& schema) {
  const EdgeTypeName* last = nullptr;  // edge keys are sorted by type first
  for (auto it = memtable.begin(); it.valid(); it.next()) {
    const MemKey& key = it.key();
    if (!key.is_edge() || (last != nullptr && *last == key.edge_type)) continue;
    last = &key.edge_type;
    if (auto rule = core::check_edge_type_name(key.edge_type); !rule.ok()) {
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

}  // namespace

StorageResult<LoadedManifest> WriterSession::flush_memtable(core::Schema schema) {
  VELKOR_TRY(commit_batch());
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
  memtable_ = Memtable();
  publish_memtable_view();
  if (flushed_entries >= kHeapReleaseMutations) release_free_heap();  // the memtable and the tables' buffers
  return published;
}

}  // namespace velkor::storage
