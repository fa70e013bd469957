// File: storage/store/local_file_object_store.h
//
// LocalFileObjectStore: the store a file:// URI opens. It wraps a
// LocalFileSystemStore and adds durability and cross-process conditional
// updates:
//   - every put, create-if-absent and completed multipart upload (which
//     may be create-if-absent too) syncs the
//     object's file and then its directory (and any directory the write
//     created) to stable storage before it reports success, so a crash can
//     neither leave a half-written object under its final name nor lose a
//     created one (give it an inner store opened with sync_files, which
//     flushes the bytes before the name appears; otherwise the file is
//     synced after it is named);
//   - a version-matched update (PutMode::update) is checked and written under
//     an exclusive lock on <root>/.velkor/cas.lock, which serialises such
//     updates across threads and processes;
//   - listings never show the store's own ".velkor" entries.
// Gets, deletes and copies are forwarded unchanged and take no lock; gets
// are counted (read_tally). Its
// multipart upload's debug form is
// FsyncMultipartUpload { inner: <the wrapped upload>, fs_path: "<file>" }.
//
// Every path it touches (lock file, synced files) is built from the
// canonical root, so a later change of the working directory moves nothing;
// the root as the URI gave it is kept only for describe():
// "LocalFileObjectStore(<root as given>)".
//
// Blocking file work (opening and locking the lock file, every fsync) runs on
// the client's IoPool; the calls stay synchronous and wait for it. A null
// pool runs that work on the calling thread.
//
// Thread safety: safe from many threads and processes at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/io_pool.h"
#include "storage/store/local_fs_store.h"

namespace velkor::storage {

class LocalFileObjectStore final : public ObjectStore {
 public:
  // `root_as_given` is shown by describe(); `inner` is rooted at its
  // canonical form, which holds the ".velkor" directory.
  LocalFileObjectStore(std::string root_as_given, std::shared_ptr<LocalFileSystemStore> inner,
                       std::shared_ptr<IoPool> pool);

  std::string describe() const override { return "LocalFileObjectStore(" + root_as_given_ + ")"; }
  bool small_reads_are_cheap() const override { return true; }
  bool whole_puts_are_cheap() const override { return true; }
  ReadTally read_tally() const override;
  // Debug form: LocalFileObjectStore { root: "<root as given>" }.
  std::string debug() const;
  const std::filesystem::path& canonical_root() const { return inner_->root(); }
  std::filesystem::path lock_path() const;

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // Create-if-absent completes by a link that never replaces an object
  // (no lock needed); a version match buffers and goes through put().
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override;
  bool streams_conditional_uploads() const override { return inner_->streams_conditional_uploads(); }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  StoreResult<void> delete_object(const ObjectPath& path) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  // Forwarded to the wrapped store; rename keeps the default (built on
  // copy and delete above).
  std::vector<StoreResult<void>> delete_stream(const std::vector<ObjectPath>& paths) override;
  StoreResult<std::vector<std::string>> get_ranges(const ObjectPath& path,
                                                   const std::vector<ByteRange>& ranges) override;
  uint64_t range_coalesce_gap() const override { return inner_->range_coalesce_gap(); }

  using ObjectStore::get;
  using ObjectStore::put;

  // Syncs the file of `path` and the directories from its parent up to the
  // first one that existed before the write (`first_existing`), on the pool.
  StoreResult<void> sync_written(const ObjectPath& path, const std::filesystem::path& first_existing);
  // The deepest existing directory on the way to the file of `path`.
  std::filesystem::path first_existing_dir(const ObjectPath& path) const;

 private:
  StoreResult<PutResult> conditional_update(const ObjectPath& path, std::string_view data,
                                            const PutOptions& options);
  void count_read(uint64_t bytes);
  template <class F>
  auto blocking(F&& work) {
    return pool_ ? pool_->run(std::forward<F>(work)) : work();
  }

  std::string root_as_given_;                   // constant after construction
  std::shared_ptr<LocalFileSystemStore> inner_; // constant after construction
  std::shared_ptr<IoPool> pool_;                // constant after construction
  std::atomic<uint64_t> reads_{0};              // what get and get_ranges fetched
  std::atomic<uint64_t> read_bytes_{0};
};

}  // namespace velkor::storage
