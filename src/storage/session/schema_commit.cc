/*
 * Publishes a new schema through a manifest commit of its own, without staging any mutation.
 */
#include "storage/session/writer_session.h"

namespace velkor::storage {

StorageResult<void> WriterSession::commit_schema(core::Schema schema) {
  if (manifest_->manifest.epoch > identity_.epoch) {
    return core::Err(StorageError::fenced(identity_.epoch, manifest_->manifest.epoch));
  }
  Manifest next = next_manifest(manifest_->manifest, identity_.writer_id);
  next.schema = std::move(schema);
  VELKOR_ASSIGN_OR_RETURN(LoadedManifest committed, commit_manifest(ns_, identity_, *manifest_, std::move(next)));
  // Reached only once the commit has succeeded: an error returns above, before the session
  // installs anything.
  install_manifest(std::move(committed));
  publish_memtable_view();
  return {};
}

}  // namespace velkor::storage
