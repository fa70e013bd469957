// File: storage/database/database.h
//
// Database: one opened graph, as everything above storage uses it: the I/O
// pool the database owns, the opened namespace store, the writer session
// behind the session lock, the session's read caches (node cache, adjacency
// cache, property indexes, as the environment asked for them at open) and
// the database's own byte cache of table objects, sized at open.
//
//   auto db = Database::open("file:///tmp/g?ns=main", 64 << 20);
//   db.value()->with_session([](WriterSession& s) { return s.commit_batch(); });
//   db.value()->with_snapshot(session, [](const Snapshot& snap) { ... });
//
// Every operation on the session runs inside with_session(), which holds the
// session lock for the body's whole run; statements, write methods and
// reads of one database therefore never overlap. Callers that also hold a
// lock of their own (the Python binding's interpreter lock) must give it up
// before they call with_session() and must not wait for it inside a body:
// no thread ever holds the session lock while it waits for another lock.
//
// Reads of the committed state take a Snapshot that fetches table objects
// through the database's byte cache (cache(), reported by cache stats) and
// the session's other caches; with_committed_snapshot() holds the session
// lock only while it takes the view, so such reads run in parallel.
//
// Lifetime: callers share the database through a shared_ptr; one that runs
// a body on another thread keeps its own copy, so dropping the last outside
// reference while a body runs frees nothing the body uses. The last owner
// frees the session without any I/O (staged writes are lost, committed ones
// are in the WAL), then the pool, then the store.
//
// Thread safety: `session` is guarded by the session lock; everything else
// is constant after open (the caches lock internally).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"
#include "storage/io_pool.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/session/writer_session.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

// Why a database could not be opened.
class DatabaseOpenError {
 public:
  enum class Kind : unsigned char {
    kRuntime = 0,   // the I/O pool's threads could not be started
    kStoreUri = 1,  // the URI was refused or its store could not be opened
    kStorage = 2,   // the writer session failed to open or recover
  };

  static DatabaseOpenError runtime(std::string message);
  static DatabaseOpenError store_uri(StoreUriError error);
  static DatabaseOpenError storage(StorageError error);

  Kind kind() const { return kind_; }
  // kRuntime: "failed to build the client runtime: {}".
  const std::string& runtime_message() const { return runtime_message_; }
  // REQUIRES: kind() == kStoreUri.
  const StoreUriError& store_uri_error() const { return *store_uri_error_; }
  // REQUIRES: kind() == kStorage.
  const StorageError& storage_error() const { return *storage_error_; }

 private:
  Kind kind_ = Kind::kRuntime;
  std::string runtime_message_;
  std::optional<StoreUriError> store_uri_error_;
  std::optional<StorageError> storage_error_;
};

class Database {
 public:
  // Opens the store named by `uri` and the writer session on it (recovery
  // included) with an I/O pool of max(2, hardware threads) threads and a
  // byte cache of `cache_bytes` bytes.
  static core::Result<std::shared_ptr<Database>, DatabaseOpenError> open(const std::string& uri,
                                                                         uint64_t cache_bytes);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `body(WriterSession&)` under the session lock and returns what it
  // returns.
  template <class Body>
  auto with_session(Body&& body) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return body(*session_);
  }

  // Runs `read(const Snapshot&)` on a snapshot of the committed state of
  // `session`, read through the database's caches. REQUIRES: the caller
  // runs inside with_session() and `session` is its argument.
  template <class Read>
  auto with_snapshot(const WriterSession& session, Read&& read) const {
    Snapshot snapshot(session.take_snapshot(), session_caches_);
    snapshot.set_sst_cache(cache_);
    return read(static_cast<const Snapshot&>(snapshot));
  }

  // Runs `read(const Snapshot&)` on a snapshot of the committed state. Only
  // taking the view holds the session lock: the view is immutable and the
  // caches lock inside, so reads of one database run in parallel with each
  // other and with writers. The snapshot carries no property-index
  // registry: that registry is not keyed by version, and an index built
  // from this view could land after a commit had cleared it.
  template <class Read>
  auto with_committed_snapshot(Read&& read) {
    ReadView view = with_session([](WriterSession& session) { return session.take_snapshot(); });
    return read_committed_view(std::move(view), read);
  }

  // with_committed_snapshot() for a caller that holds a lock of its own
  // (the interpreter lock) and so must not wait for the session lock:
  // runs `read` only when the session lock is free at once; otherwise, or
  // when `read` gives nothing, returns nothing. `read` returns a
  // std::optional.
  template <class Read>
  auto try_committed_snapshot(Read&& read) -> std::invoke_result_t<Read, const Snapshot&> {
    std::unique_lock<std::mutex> lock(session_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    ReadView view = session_->take_snapshot();
    lock.unlock();
    return read_committed_view(std::move(view), read);
  }

  const std::shared_ptr<IoPool>& pool() const { return pool_; }
  const NamespaceStore& store() const { return store_; }
  const SessionCaches& session_caches() const { return session_caches_; }
  // The byte cache the reads of this database fetch table objects through.
  const std::shared_ptr<SstCache>& cache() const { return cache_; }

 private:
  Database() = default;

  template <class Read>
  auto read_committed_view(ReadView view, Read& read) const {
    SessionCaches caches = session_caches_;
    caches.property_indexes = nullptr;
    Snapshot snapshot(std::move(view), caches);
    snapshot.set_sst_cache(cache_);
    return read(static_cast<const Snapshot&>(snapshot));
  }

  std::shared_ptr<IoPool> pool_;
  NamespaceStore store_;
  std::mutex session_mutex_;
  std::unique_ptr<WriterSession> session_;  // guarded by session_mutex_
  SessionCaches session_caches_;
  std::shared_ptr<SstCache> cache_;
};

}  // namespace velkor::storage
