#include "storage/database/database.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "core/profile.h"
#include "storage/read/table_read_ahead.h"

namespace velkor::storage {

DatabaseOpenError DatabaseOpenError::runtime(std::string message) {
  DatabaseOpenError error;
  error.kind_ = Kind::kRuntime;
  error.runtime_message_ = "failed to build the client runtime: " + message;
  return error;
}

DatabaseOpenError DatabaseOpenError::store_uri(StoreUriError uri_error) {
  DatabaseOpenError error;
  error.kind_ = Kind::kStoreUri;
  error.store_uri_error_ = std::move(uri_error);
  return error;
}

DatabaseOpenError DatabaseOpenError::storage(StorageError storage_error) {
  DatabaseOpenError error;
  error.kind_ = Kind::kStorage;
  error.storage_error_ = std::move(storage_error);
  return error;
}

core::Result<std::shared_ptr<Database>, DatabaseOpenError> Database::open(const std::string& uri,
                                                                          uint64_t cache_bytes) {
  core::profile::ProfileSpan whole("Database::open");
  std::shared_ptr<Database> db(new Database());
  try {
    db->pool_ = IoPool::create(std::max(2u, std::thread::hardware_concurrency()));
  } catch (const std::system_error& e) {
    return core::Err(DatabaseOpenError::runtime(e.what()));
  }
  auto store = open_store_uri(uri, db->pool_);
  if (!store.ok()) return core::Err(DatabaseOpenError::store_uri(store.error()));
  db->store_ = std::move(store).value();
  db->cache_ = build_byte_cache(cache_bytes);
  std::future<void> read_ahead;
  // The tables the first lookups read by ranges: those the read-ahead serves.
  const uint64_t ranged_bytes =
      ranged_read_threshold_for(*db->store_.store, read_session_settings().small_ranged_reads);
  std::optional<core::profile::ProfileSpan> session_span(std::in_place, "Database::open.session");
  auto session = WriterSession::open(db->store_, db->pool_, [&](const LoadedManifest& manifest) {
    read_ahead = read_ahead_tables(manifest, db->store_, db->cache_, *db->pool_, ranged_bytes);
  });
  session_span.reset();
  core::profile::ProfileSpan ahead_span("Database::open.read_ahead_wait");
  // The read-ahead overlaps the claim and recovery; it ends here, so that a
  // client opened and dropped at once, or a process that exits right after
  // its first statement, leaves no table read running behind it.
  if (read_ahead.valid()) read_ahead.wait();
  if (!session.ok()) return core::Err(DatabaseOpenError::storage(session.error()));
  db->session_ = std::move(session).value();
  db->session_caches_ = SessionCaches::from_settings(db->session_->settings());
  return db;
}

// The session goes first (and with the last reference, the pool), before
// the store handle, as the pool's threads may still hold store calls.
Database::~Database() { session_.reset(); }

}  // namespace velkor::storage
