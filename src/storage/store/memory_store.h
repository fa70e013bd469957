// File: storage/store/memory_store.h
//
// InMemoryStore: an ObjectStore that keeps every object in process memory.
// It is what a memory:// URI opens (each open gets a fresh, empty store) and
// the reference back end of the conformance suite.
//
// Every successful write gives the object a new entity tag and a new
// version (both the decimal text of a per-store counter), so conditional
// updates and gets behave like a cloud store's. Objects are kept in path
// order, which makes listings naturally sorted.
//
// Thread safety: all operations are safe from many threads; each one runs
// under one store-wide mutex and is atomic with respect to the others
// (a create-if-absent put is decided and applied in one step).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/store/object_store.h"

namespace velkor::storage {

class InMemoryStore final : public ObjectStore,
                            public std::enable_shared_from_this<InMemoryStore> {
 public:
  static std::shared_ptr<InMemoryStore> create();

  std::string describe() const override { return "InMemory"; }
  bool small_reads_are_cheap() const override { return true; }
  bool whole_puts_are_cheap() const override { return true; }
  // Each range is copied from memory on its own: a joined read would copy
  // the gaps too.
  uint64_t range_coalesce_gap() const override { return 0; }

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // The upload gathers its parts and completes as one put in its mode.
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override;
  bool streams_conditional_uploads() const override { return true; }
  // put() of bytes the store may keep as they are.
  StoreResult<PutResult> put_moved(const ObjectPath& path, std::string data, const PutOptions& options);
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  StoreResult<void> delete_object(const ObjectPath& path) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;

  using ObjectStore::get;
  using ObjectStore::put;

 private:
  struct Entry {
    std::string data;
    std::chrono::system_clock::time_point last_modified;
    uint64_t generation = 0;
  };

  InMemoryStore() = default;
  ObjectMeta meta_of(const ObjectPath& path, const Entry& entry) const;
  PutResult store_locked(const ObjectPath& path, std::string data);  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::map<ObjectPath, Entry> objects_;  // guarded by mutex_
  uint64_t next_generation_ = 1;         // guarded by mutex_
};

}  // namespace velkor::storage
