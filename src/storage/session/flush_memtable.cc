// WriterSession::flush_memtable (declared in writer_session.h).
#include "storage/flush/level0_flush.h"
#include "storage/session/writer_session.h"

namespace velkor::storage {

StorageResult<LoadedManifest> WriterSession::flush_memtable(core::Schema schema) {
  VELKOR_TRY(commit_batch());
  // The flush works from an immutable version of the memtable; the session
  // empties its memtable only once the tables are published, so a failed
  // flush leaves every entry readable and flushable by a later one.
  MemtableView flushed = memtable_.view();
  VELKOR_ASSIGN_OR_RETURN(LoadedManifest published,
                          write_l0_ssts(ns_, pool_.get(), schema, identity_, *manifest_, *flushed));
  install_manifest(published);
  memtable_ = Memtable();
  publish_memtable_view();
  return published;
}

}  // namespace velkor::storage
