// File: storage/session/faulty_store_test_support.h
//
// FaultyStore (tests only): an ObjectStore that forwards every call to a
// real store and fails the calls a test chooses, to exercise the write
// path's failure handling against real store behaviour.
//
//   auto store = FaultyStore::wrap(InMemoryStore::create());
//   store->fail_when([](const FaultyStore::Call& c) { return c.is_put && c.path_has("/wal/"); });
//   store->crash_after_writes(2);   // every write after the second fails
//
// A conditional multipart upload (put_multipart_opts) counts as writes too:
// its start, each part and its completion; a rule sees the part number of
// a part (1 for the first) and `completing` for the completion.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "storage/store/object_store.h"

namespace velkor::storage {

class FaultyStore final : public ObjectStore {
 public:
  struct Call {
    bool is_put = false;
    bool is_list = false;
    bool is_get = false;
    std::string path;
    int part = 0;  // an upload's part, from 1; 0 for every other call
    bool completing = false;
    bool path_has(std::string_view part) const { return path.find(part) != std::string::npos; }
  };

  static std::shared_ptr<FaultyStore> wrap(std::shared_ptr<ObjectStore> inner) {
    return std::shared_ptr<FaultyStore>(new FaultyStore(std::move(inner)));
  }

  // Calls for which `rule` answers true fail with a generic error.
  void fail_when(std::function<bool(const Call&)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // Every put after the first `n` fails, as if the process had died.
  void crash_after_writes(int n) {
    std::lock_guard lock(mutex_);
    writes_left_ = n;
  }
  void heal() {
    std::lock_guard lock(mutex_);
    rule_ = nullptr;
    writes_left_ = -1;
  }
  int puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  const std::shared_ptr<ObjectStore>& inner() const { return inner_; }

  std::string describe() const override { return "Faulty(" + inner_->describe() + ")"; }
  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data, const PutOptions& options) override {
    if (should_fail(Call{true, false, false, path.text()}, true)) return injected();
    return inner_->put(path, data, options);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override {
    if (should_fail(Call{true, false, false, path.text()}, true)) return injected();
    return inner_->put_multipart(path);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override {
    if (should_fail(Call{true, false, false, path.text()}, true)) return injected();
    VELKOR_ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> inner, inner_->put_multipart_opts(path, options));
    return std::unique_ptr<MultipartUpload>(new FaultyUpload(*this, std::move(inner), path.text()));
  }
  bool streams_conditional_uploads() const override { return inner_->streams_conditional_uploads(); }
  // Off unless asked for: a store that says its reads are cheap takes
  // other read paths (and lets a bulk load send its WAL segment early).
  void pass_on_cheap_reads() { cheap_reads_ = true; }
  bool small_reads_are_cheap() const override { return cheap_reads_ && inner_->small_reads_are_cheap(); }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override {
    if (should_fail(Call{false, false, true, path.text()}, false)) return injected();
    return inner_->get(path, options);
  }
  StoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override {
    if (should_fail(Call{false, true, false, prefix ? prefix->text() : ""}, false)) return injected();
    return inner_->list(prefix);
  }
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override {
    if (should_fail(Call{false, true, false, prefix ? prefix->text() : ""}, false)) return injected();
    return inner_->list_with_delimiter(prefix);
  }
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override { return inner_->copy(from, to); }
  using ObjectStore::get;
  using ObjectStore::put;

 private:
  explicit FaultyStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // An upload whose parts and completion fail as the store's rules say; a
  // failed part or completion writes nothing of its own.
  class FaultyUpload final : public MultipartUpload {
   public:
    FaultyUpload(FaultyStore& store, std::unique_ptr<MultipartUpload> inner, std::string path)
        : store_(store), inner_(std::move(inner)), path_(std::move(path)) {}
    StoreResult<void> put_part(std::string_view data) override {
      Call call{true, false, false, path_};
      call.part = ++parts_;
      if (store_.should_fail(call, true)) return injected();
      return inner_->put_part(data);
    }
    StoreResult<PutResult> complete() override {
      Call call{true, false, false, path_};
      call.completing = true;
      if (store_.should_fail(call, true)) return injected();
      return inner_->complete();
    }
    StoreResult<void> abort() override { return inner_->abort(); }
    bool rewrites_head() const override { return inner_->rewrites_head(); }
    StoreResult<void> rewrite_head(std::string_view head) override { return inner_->rewrite_head(head); }

   private:
    FaultyStore& store_;  // outlives the upload
    std::unique_ptr<MultipartUpload> inner_;
    std::string path_;
    int parts_ = 0;
  };

  bool should_fail(const Call& call, bool is_write) {
    std::lock_guard lock(mutex_);
    if (is_write) {
      ++puts_;
      if (writes_left_ == 0) return true;
      if (writes_left_ > 0) --writes_left_;
    }
    return rule_ && rule_(call);
  }
  static core::Err<StoreError> injected() { return core::Err(StoreError::generic("Faulty", "injected failure")); }

  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mutex_;
  std::function<bool(const Call&)> rule_;  // guarded by mutex_
  int writes_left_ = -1;                   // guarded by mutex_; -1: no crash
  int puts_ = 0;                           // guarded by mutex_
  bool cheap_reads_ = false;
};

}  // namespace velkor::storage
