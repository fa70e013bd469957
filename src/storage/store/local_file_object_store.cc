/*
 * Adds durability and cross-process compare-and-swap to a wrapped file store. A write first notes
 * the deepest directory that already exists, lets the wrapped store do the work, then syncs each
 * directory from the file's parent up to the noted one. A version-matched update makes its check
 * and its write inside one hold of a file lock. A multipart upload syncs on completion, through
 * the same routine as put. Listings are filtered on the way back, and successful reads add to two
 * counters.
 */
#include "storage/store/local_file_object_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/debug_quote.h"
#include "storage/store/regular_file.h"
#include "storage/store/store_support.h"

namespace velkor::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoreName = "LocalFileObjectStore";
constexpr std::string_view kPrivateDir = ".velkor";

StoreError generic(std::string cause) { return StoreError::generic(std::string(kStoreName), std::move(cause)); }

bool is_private(const ObjectPath& path) { return path.text().compare(0, kPrivateDir.size(), kPrivateDir) == 0; }

// The exclusive lock on the lock file; released by closing the handle.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so its destructor closes nothing. Without that, returning the lock
  // by move would close the descriptor and release the lock at once.
  HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  HeldLock& operator=(HeldLock&&) = delete;

 private:
  int fd_;
};

// Opens the file anew on each call. A flock lock belongs to the open file description, not to the
// process, so two threads of one process exclude each other just as two processes do. O_CREAT
// makes the file but not its directory, which must already exist.
StoreResult<HeldLock> take_lock(const fs::path& lock_file) {
  // O_NONBLOCK and the mode check: whatever sits at the lock file's name
  // (a FIFO, say) must not hold the open for ever.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return core::Err(generic("Unable to open lock file " + lock_file.string() + ": " + os_error_text(errno)));
  // From here on the handle owns the descriptor, so each error return below closes it.
  HeldLock held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return core::Err(generic("Unable to stat lock file " + lock_file.string() + ": " + os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Err(generic("Unable to use lock file " + lock_file.string() + ": it " + non_regular_reason(st.st_mode)));
  }
  // A signal can interrupt the wait; EINTR therefore tries again, while any other error is
  // reported.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return core::Err(generic("Unable to lock " + lock_file.string() + ": " + os_error_text(errno)));
    }
  }
  return held;
}

StoreResult<void> fsync_path(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return core::Err(generic("Unable to open " + path.string() + " for sync: " + os_error_text(errno)));
  int rc = ::fsync(fd);
  // close() may overwrite errno, so the value fsync left is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::Err(generic("Unable to sync " + path.string() + ": " + os_error_text(err)));
  return {};
}

// Forwards to the wrapped upload and adds the sync step to complete(). Parts and the rewritten
// head go straight through, so nothing is synced here before completion.
class FsyncMultipartUpload final : public MultipartUpload {
 public:
  FsyncMultipartUpload(LocalFileObjectStore& store, std::unique_ptr<MultipartUpload> inner, ObjectPath path,
                       fs::path fs_path, fs::path first_existing)
      : store_(store),
        inner_(std::move(inner)),
        path_(std::move(path)),
        fs_path_(std::move(fs_path)),
        first_existing_(std::move(first_existing)) {}

  StoreResult<void> put_part(std::string_view data) override { return inner_->put_part(data); }
  bool rewrites_head() const override { return inner_->rewrites_head(); }
  StoreResult<void> rewrite_head(std::string_view head) override { return inner_->rewrite_head(head); }
  StoreResult<PutResult> complete() override {
    VELKOR_ASSIGN_OR_RETURN(PutResult result, inner_->complete());
    // The wrapped upload has already completed at this point. A failed sync turns the result into
    // an error but does not undo the object.
    VELKOR_TRY(store_.sync_written(path_, first_existing_));
    return result;
  }
  StoreResult<void> abort() override { return inner_->abort(); }
  std::string debug() const override {
    return "FsyncMultipartUpload { inner: " + inner_->debug() + ", fs_path: " + core::debug_quote(fs_path_.string()) +
           " }";
  }

 private:
  LocalFileObjectStore& store_;  // outlives the upload (the caller holds the store)
  std::unique_ptr<MultipartUpload> inner_;
  ObjectPath path_;
  fs::path fs_path_;  // the file the finished upload lands in
  fs::path first_existing_;
};

}  // namespace

LocalFileObjectStore::LocalFileObjectStore(std::string root_as_given, std::shared_ptr<LocalFileSystemStore> inner,
                                           std::shared_ptr<IoPool> pool)
    : root_as_given_(std::move(root_as_given)), inner_(std::move(inner)), pool_(std::move(pool)) {}

std::string LocalFileObjectStore::debug() const {
  return "LocalFileObjectStore { root: " + core::debug_quote(root_as_given_) + " }";
}

// Derived from the canonical root, so processes that name the same directory differently still
// meet at one lock file.
fs::path LocalFileObjectStore::lock_path() const { return canonical_root() / kPrivateDir / "cas.lock"; }

// Must be called before the write, since afterwards every parent exists and the answer would be
// just the nearest one. For ns/a/b with only ns present, it climbs from root/ns/a to root/ns and
// returns that. The climb stops at the root without testing it.
fs::path LocalFileObjectStore::first_existing_dir(const ObjectPath& path) const {
  fs::path dir = inner_->file_of(path).parent_path();
  // With an error_code, is_directory returns false instead of throwing, so a directory that cannot
  // be examined is climbed past like an absent one.
  std::error_code ec;
  while (dir != canonical_root() && !fs::is_directory(dir, ec)) dir = dir.parent_path();
  return dir;
}

// For ns/a/b with first_existing root/ns, syncs root/ns/a and then root/ns. Each directory holds
// the entry of the one below it, so leaving one out could lose the whole branch in a crash. The
// first failure ends the climb and is returned.
StoreResult<void> LocalFileObjectStore::sync_written(const ObjectPath& path, const fs::path& first_existing) {
  fs::path file = inner_->file_of(path);
  return blocking([&]() -> StoreResult<void> {
    // A store that flushes its files before naming them has done this part.
    if (!inner_->syncs_files()) VELKOR_TRY(fsync_path(file, false));
    // The new directory entry (and any directory created for it) must reach
    // the disk too, or a crash could lose an object already reported.
    for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
      VELKOR_TRY(fsync_path(dir, true));
      // The test follows the sync because first_existing gained an entry too. The other two
      // conditions bound the climb at the store's root, or at the file system's root, whose parent
      // is itself.
      if (dir == first_existing || dir == canonical_root() || !dir.has_relative_path()) break;
    }
    return {};
  });
}

StoreResult<PutResult> LocalFileObjectStore::put(const ObjectPath& path, std::string_view data,
                                                 const PutOptions& options) {
  if (options.mode.kind == PutMode::Kind::kUpdate) return conditional_update(path, data, options);
  fs::path first_existing = first_existing_dir(path);
  VELKOR_ASSIGN_OR_RETURN(PutResult result, inner_->put(path, data, options));
  VELKOR_TRY(sync_written(path, first_existing));
  return result;
}

StoreResult<PutResult> LocalFileObjectStore::conditional_update(const ObjectPath& path, std::string_view data,
                                                                const PutOptions& options) {
  const fs::path lock_file = lock_path();
  // Taken before the lock is held. A directory that another writer creates in the meantime is
  // merely synced once more.
  fs::path first_existing = first_existing_dir(path);
  // The lambda's scope is the critical section: head, check and write all happen while the lock is
  // held, and each early return releases it.
  StoreResult<PutResult> written = [&]() -> StoreResult<PutResult> {
    VELKOR_ASSIGN_OR_RETURN(HeldLock lock, blocking([&] { return take_lock(lock_file); }));
    std::optional<std::string> e_tag, version;
    auto head = inner_->head(path);
    // A missing object leaves both values empty, so an update that expects neither creates it. Any
    // other head error ends the update before anything is written.
    if (head.ok()) {
      e_tag = head->e_tag;
      version = head->version;
    } else if (!head.error().is_not_found()) {
      return core::Err(std::move(head).error());
    }
    VELKOR_TRY(check_update_version(path, options.mode.expected, e_tag, version));
    // The version has just been checked under the lock, so the wrapped store is asked for a plain
    // overwrite. The other options are passed on as they came.
    PutOptions overwrite = options;
    overwrite.mode = PutMode::overwrite();
    return inner_->put(path, data, overwrite);
    // The lock is released here, before the sync.
  }();
  if (!written.ok()) return written;
  VELKOR_TRY(sync_written(path, first_existing));
  return written;
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(const ObjectPath& path) {
  return put_multipart_opts(path, PutOptions{});
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart_opts(const ObjectPath& path,
                                                                                       const PutOptions& options) {
  // A version match is checked under the lock file by put(), which the
  // default upload calls at completion.
  if (options.mode.kind == PutMode::Kind::kUpdate) return ObjectStore::put_multipart_opts(path, options);
  // Noted before the wrapped upload is opened, so that any directory made by opening it counts as
  // new and gets synced.
  fs::path first_existing = first_existing_dir(path);
  VELKOR_ASSIGN_OR_RETURN(std::unique_ptr<MultipartUpload> inner, inner_->put_multipart_opts(path, options));
  return std::unique_ptr<MultipartUpload>(
      new FsyncMultipartUpload(*this, std::move(inner), path, inner_->file_of(path), std::move(first_existing)));
}

StoreResult<GetResult> LocalFileObjectStore::get(const ObjectPath& path, const GetOptions& options) {
  StoreResult<GetResult> got = inner_->get(path, options);
  // Head requests and failed reads are left out of the tally.
  if (got.ok() && !options.head) count_read(got.value().bytes.size());
  return got;
}

// One call counts as one read however many ranges it has: three ranges of 10 bytes add 1 read and
// 30 bytes.
StoreResult<std::vector<std::string>> LocalFileObjectStore::get_ranges(const ObjectPath& path,
                                                                       const std::vector<ByteRange>& ranges) {
  StoreResult<std::vector<std::string>> got = inner_->get_ranges(path, ranges);
  if (got.ok()) {
    uint64_t bytes = 0;
    for (const std::string& piece : got.value()) bytes += piece.size();
    count_read(bytes);
  }
  return got;
}

void LocalFileObjectStore::count_read(uint64_t bytes) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  read_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

// The two counters are loaded separately, so a tally taken while reads are running may include a
// read whose bytes are not added yet.
ReadTally LocalFileObjectStore::read_tally() const {
  return ReadTally{reads_.load(std::memory_order_relaxed), read_bytes_.load(std::memory_order_relaxed)};
}

StoreResult<void> LocalFileObjectStore::delete_object(const ObjectPath& path) { return inner_->delete_object(path); }

StoreResult<std::vector<ObjectMeta>> LocalFileObjectStore::list(const std::optional<ObjectPath>& prefix) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> all, inner_->list(prefix));
  std::erase_if(all, [](const ObjectMeta& m) { return is_private(m.location); });
  return all;
}

StoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  VELKOR_ASSIGN_OR_RETURN(ListResult result, inner_->list_with_delimiter(prefix));
  std::erase_if(result.objects, [](const ObjectMeta& m) { return is_private(m.location); });
  // In a listing of the root, the private directory turns up as a common prefix rather than as an
  // object, so both lists need the filter.
  std::erase_if(result.common_prefixes, [](const ObjectPath& p) { return is_private(p); });
  return result;
}

StoreResult<void> LocalFileObjectStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return inner_->copy(from, to);
}

std::vector<StoreResult<void>> LocalFileObjectStore::delete_stream(const std::vector<ObjectPath>& paths) {
  return inner_->delete_stream(paths);
}

}  // namespace velkor::storage
