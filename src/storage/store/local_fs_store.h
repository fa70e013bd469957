// File: storage/store/local_fs_store.h
//
// LocalFileSystemStore: an ObjectStore over one directory of the local file
// system. The object a/b/c is the file <root>/a/b/c (segments are kept
// percent-encoded, so they are safe file names). The root is canonical and
// fixed at construction: a later change of the working directory never moves
// the store.
//
// Writes never expose a half-written object under its final name: the bytes
// go to a temporary file "#<random>" in the target's directory (not named
// after the target, so a target name may take all 255 bytes), which then
// replaces the target by rename (overwrite) or is linked to it without
// replacing anything (create-if-absent: kAlreadyExists when the name is
// taken, decided atomically by the file system). Listings never show the
// temporary files, so a segment containing "#" is refused as an object name.
//
// Reads open only regular files: anything else at an object's name (a FIFO,
// a device) is an error, never waited on. A read of an object declared
// immutable (GetOptions::immutable) keeps its file open for the next
// (KeptReadFiles), until the store is destroyed or itself writes, copies
// over or deletes that object.
//
// Entity tags are "<inode>-<mtime ns>-<size>" in hexadecimal; no versions
// are reported. A conditional update (PutMode::update) is checked and applied
// without a cross-process lock here; LocalFileObjectStore serialises it.
//
// Durability: opened with `sync_files`, every temporary file is flushed to
// stable storage (on `pool`, when given) before it takes its final name, so
// a crash can never show a final name over bytes that were not on disk.
// Syncing the directories that hold the new names is the caller's part
// (LocalFileObjectStore). Without `sync_files` nothing is synced.
//
// Thread safety: all operations are safe from many threads and processes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "storage/io_pool.h"
#include "storage/store/kept_read_files.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

class LocalFileSystemStore final : public ObjectStore,
                                   public std::enable_shared_from_this<LocalFileSystemStore> {
 public:
  // Fails (generic "LocalFileSystem" error) unless `root` is an existing
  // directory; the store keeps its canonical absolute form.
  static StoreResult<std::shared_ptr<LocalFileSystemStore>> open(const std::filesystem::path& root,
                                                                 bool sync_files = false,
                                                                 std::shared_ptr<IoPool> pool = nullptr);

  std::string describe() const override;
  bool small_reads_are_cheap() const override { return true; }
  bool whole_puts_are_cheap() const override { return true; }
  const std::filesystem::path& root() const { return root_; }
  // The file that holds `path`.
  std::filesystem::path file_of(const ObjectPath& path) const;
  // The same file's name as text, made without a path object.
  std::string file_name_of(const ObjectPath& path) const;

  StoreResult<PutResult> put(const ObjectPath& path, std::string_view data,
                             const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart_opts(const ObjectPath& path,
                                                                   const PutOptions& options) override;
  bool streams_conditional_uploads() const override { return true; }
  StoreResult<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  // Reads every range through one open file, by pread; ranges at most
  // kLocalRangeCoalesceGap apart share one read.
  StoreResult<std::vector<std::string>> get_ranges(const ObjectPath& path,
                                                   const std::vector<ByteRange>& ranges) override;
  // A read past a gap of a page costs about what a second system call does;
  // a wider gap is bytes copied for nothing.
  static constexpr uint64_t kLocalRangeCoalesceGap = 4096;
  uint64_t range_coalesce_gap() const override { return kLocalRangeCoalesceGap; }
  StoreResult<void> delete_object(const ObjectPath& path) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::optional<ObjectPath>& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::optional<ObjectPath>& prefix) override;
  StoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;

  using ObjectStore::get;
  using ObjectStore::put;

  bool syncs_files() const { return sync_files_; }
  // Closes the kept descriptor of `path`'s file, if any: the store has just
  // written over it.
  void forget_kept(const ObjectPath& path) const { kept_files_.forget(file_name_of(path)); }
  // Flushes an open file to stable storage when this store syncs files
  // (on the pool when there is one); a no-op otherwise.
  StoreResult<void> sync_fd(int fd, const std::filesystem::path& file) const;

 private:
  LocalFileSystemStore(std::filesystem::path root, bool sync_files, std::shared_ptr<IoPool> pool)
      : root_(std::move(root)), sync_files_(sync_files), pool_(std::move(pool)) {}

  std::filesystem::path root_;     // constant after construction
  bool sync_files_;                // constant after construction
  std::shared_ptr<IoPool> pool_;   // constant after construction
  mutable KeptReadFiles kept_files_;  // thread-safe itself
};

// "<strerror> (os error <n>)", the cause text of file-system failures.
std::string os_error_text(int error_number);

}  // namespace velkor::storage
