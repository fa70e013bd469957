// File: storage/manifest/test_store.h  (tests only)
//
// TestStore: an ObjectStore wrapper for protocol tests. It records the paths
// of every put and get, can fail a put before or after writing it, and can
// hide objects from listings (a listing that lags behind writes).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "storage/store/object_store.h"

namespace velkor::storage::testing {

class TestStore final : public ObjectStore {
 public:
  using PathTest = std::function<bool(const ObjectPath&)>;

  explicit TestStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Each test, when set, is consulted for every put / listed object.
  PathTest fail_put_before;  // the put fails and writes nothing
  PathTest fail_put_after;   // the put writes, then reports failure
  PathTest hide_from_list;

  std::vector<std::string> puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  std::vector<std::string> gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    puts_.clear();
    gets_.clear();
  }

  std::string describe() const override { return "TestStore"; }

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data, const PutOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      puts_.push_back(path.text());
    }
    if (fail_put_before && fail_put_before(path)) return core::Err(StoreError::generic("TestStore", "injected failure"));
    auto result = inner_->put(path, data, options);
    if (result.ok() && fail_put_after && fail_put_after(path)) {
      return core::Err(StoreError::generic("TestStore", "injected failure after write"));
    }
    return result;
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    return inner_->put_multipart(path);
  }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override {
    if (!options.head) {
      std::lock_guard lock(mutex_);
      gets_.push_back(path.text());
    }
    return inner_->get(path, options);
  }
  StoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override {
    auto all = inner_->list(prefix);
    if (all.ok() && hide_from_list) std::erase_if(*all, [&](const ObjectMeta& m) { return hide_from_list(m.location); });
    return all;
  }
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override { return inner_->copy(from, to); }

  using ObjectStore::get;
  using ObjectStore::put;

 private:
  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> puts_;  // guarded by mutex_
  std::vector<std::string> gets_;  // guarded by mutex_
};

}  // namespace velkor::storage::testing
