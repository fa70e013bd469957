#include "storage/store/local_fs_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>
#include <chrono>

#include "core/debug_quote.h"
#include "storage/store/regular_file.h"
#include "storage/store/store_support.h"

namespace velkor::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoreName = "LocalFileSystem";
constexpr char kTempMarker = '#';

StoreError generic(std::string cause) { return StoreError::generic(std::string(kStoreName), std::move(cause)); }

StoreError io_failure(std::string_view what, const fs::path& file, int err) {
  return generic(std::string(what) + " " + file.string() + ": " + os_error_text(err));
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Fresh random bits on every call: a generator state kept in memory would
// be copied by fork() and repeat the parent's names in the child.
std::string random_suffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<uint64_t> counter{0};
    v = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i, v >>= 4) out.push_back(kHex[v & 0xF]);
  return out;
}

// In the target's directory (a rename or link within one directory), but
// not named after the target: a target whose name takes the whole 255 bytes
// a file name may have must still get a temporary file.
fs::path temp_beside(const fs::path& target) {
  return target.parent_path() / (std::string(1, kTempMarker) + random_suffix());
}

std::string e_tag_of(const struct stat& st) {
  char buf[80];
  uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec);
  std::snprintf(buf, sizeof buf, "%llx-%llx-%llx", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(mtime_ns), static_cast<unsigned long long>(st.st_size));
  return buf;
}

ObjectMeta meta_of(const ObjectPath& path, const struct stat& st) {
  ObjectMeta meta;
  meta.location = path;
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  meta.e_tag = e_tag_of(st);
  return meta;
}

StoreResult<void> check_object_name(const ObjectPath& path) {
  if (path.empty()) return core::Err(generic("the empty path names no object"));
  if (path.text().find(kTempMarker) != std::string::npos) {
    return core::Err(generic("object name " + path.text() + " holds the reserved character '#'"));
  }
  return {};
}

StoreResult<void> make_parent_dirs(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return core::Err(generic("Unable to create directory " + file.parent_path().string() + ": " + ec.message()));
  return {};
}

StoreResult<void> write_all(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Err(io_failure("Unable to write", file, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

StoreResult<void> write_all_at(int fd, std::string_view data, uint64_t offset, const fs::path& file) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Err(io_failure("Unable to write", file, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Objects of at least this many bytes are written by several threads, each
// its own stretch of the file: filling the page cache is bound by one
// core's page allocation, and four threads wrote a 140 MB object about
// three times as fast as one.
constexpr size_t kSpreadWriteBytes = size_t{16} << 20;
constexpr size_t kSpreadWriteThreads = 4;
constexpr size_t kSpreadWriteAlign = 1 << 16;
// A buffered write() holds the file's inode lock for its whole length, so
// on some file systems (ext4) threads writing stretches of one file take
// turns: a 158 MB edge table's four writes ended 0.1 s apart each. Stores
// into a shared mapping of the file take no such lock. The mapping covers
// a window of the file at a time, so an object's pages never all count in
// the process's resident set at once.
constexpr size_t kMappedWriteWindow = size_t{16} << 20;

// The length of each of the few stretches `size` bytes are spread over.
size_t spread_stretch(size_t size) {
  return (size / kSpreadWriteThreads + kSpreadWriteAlign - 1) / kSpreadWriteAlign * kSpreadWriteAlign;
}

// Runs work(0 .. parts - 1), one part on this thread and the others on
// threads started for the call (this thread takes those none could start).
template <class Work>
void run_spread(size_t parts, const Work& work) {
  std::vector<std::thread> started;
  size_t k = 1;
  for (; k < parts; ++k) {
    try {
      started.emplace_back(work, k);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (; k < parts; ++k) work(k);
  for (std::thread& t : started) t.join();
}

// Writes `data` into a fresh file through shared mappings of it, window by
// window, each window's stretches copied on several threads. The file's
// blocks are reserved first (fallocate, which also sets its size), so no
// store into the mapping can meet a full disk. Returns how many leading
// bytes were written: all of them, or fewer where the blocks could not be
// reserved or a window not mapped (the caller writes the rest).
size_t write_mapped(int fd, std::string_view data) {
  if (::fallocate(fd, 0, 0, static_cast<off_t>(data.size())) != 0) return 0;
  size_t done = 0;
  while (done < data.size()) {
    const size_t length = std::min(kMappedWriteWindow, data.size() - done);
    void* mapped = ::mmap(nullptr, length, PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(done));
    if (mapped == MAP_FAILED) break;
    char* window = static_cast<char*>(mapped);
    const size_t stretch = spread_stretch(length);
    const size_t parts = (length + stretch - 1) / stretch;
    run_spread(parts, [&](size_t k) {
      const size_t begin = k * stretch;
      std::memcpy(window + begin, data.data() + done + begin, std::min(stretch, length - begin));
    });
    ::munmap(mapped, length);
    done += length;
  }
  return done;
}

// write_all of a fresh file, a large one spread over threads (fewer when
// none can be started); the first failing stretch's error.
StoreResult<void> write_whole(int fd, std::string_view data, const fs::path& file) {
  if (data.size() < kSpreadWriteBytes) return write_all(fd, data, file);
  if (const size_t mapped = write_mapped(fd, data); mapped > 0) {
    return write_all_at(fd, data.substr(mapped), mapped, file);
  }
  const size_t stretch = spread_stretch(data.size());
  const size_t stretches = (data.size() + stretch - 1) / stretch;
  std::vector<StoreResult<void>> results(stretches);
  run_spread(stretches, [&](size_t k) {
    const size_t begin = k * stretch;
    results[k] = write_all_at(fd, data.substr(begin, std::min(stretch, data.size() - begin)), begin, file);
  });
  for (StoreResult<void>& result : results) VELKOR_TRY(result);
  return {};
}

// Writes `data` to a fresh temporary file beside `target` (synced when the
// store syncs files); returns its entity tag (taken before close, so it is
// the tag of these very bytes).
StoreResult<std::string> write_temp(const LocalFileSystemStore& store, const fs::path& temp, std::string_view data) {
  // Read and write: a shared mapping of the file (write_mapped) needs both.
  Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return core::Err(io_failure("Unable to create file", temp, errno));
  auto written = write_whole(fd.get(), data, temp);
  if (written.ok()) written = store.sync_fd(fd.get(), temp);
  struct stat st{};
  if (written.ok() && ::fstat(fd.get(), &st) != 0) written = core::Err(io_failure("Unable to stat", temp, errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return core::Err(std::move(written).error());
  }
  return e_tag_of(st);
}

// Links `temp` to `target` without replacing an existing target; kEEXIST
// comes back as already-exists. Falls back to renameat2(RENAME_NOREPLACE)
// on file systems without hard links.
StoreResult<void> link_no_replace(const fs::path& temp, const fs::path& target, const ObjectPath& path) {
  int rc = ::link(temp.c_str(), target.c_str());
  if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV)) {
#ifdef SYS_renameat2
    constexpr unsigned kRenameNoReplace = 1;
    rc = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(),
                                    kRenameNoReplace));
#endif
  }
  if (rc == 0) return {};
  if (errno == EEXIST) return core::Err(StoreError::already_exists(path.text(), "Object already exists"));
  return core::Err(io_failure("Unable to link", target, errno));
}

// Block size and staging buffer of writes past the page cache (O_DIRECT
// wants aligned memory, lengths and offsets).
constexpr size_t kDirectAlign = 4096;
constexpr size_t kDirectStaging = size_t{8} << 20;

struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};

// Writes the parts to a temporary file beside the target and names it at
// completion: by a rename (overwrite), or by a link that never replaces
// an existing object (create-if-absent), so no reader ever sees a part.
// A file opened with O_DIRECT (a synced, seldom-read object) is written in
// aligned blocks from a staging buffer, and its unaligned tail through the
// page cache at completion.
class LocalUpload final : public MultipartUpload {
 public:
  LocalUpload(std::shared_ptr<const LocalFileSystemStore> store, ObjectPath path, fs::path target, fs::path temp,
              int fd, bool create, bool direct)
      : store_(std::move(store)),
        path_(std::move(path)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        fd_(fd),
        create_(create) {
    if (direct) staging_.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, kDirectStaging)));
  }
  ~LocalUpload() override {
    if (!finished_) {
      fd_.reset();
      ::unlink(temp_.c_str());
    }
  }

  StoreResult<void> put_part(std::string_view data) override {
    if (finished_) return core::Err(generic("upload already finished"));
    if (staging_) {
      while (!data.empty()) {
        const size_t take = std::min(data.size(), kDirectStaging - staged_);
        std::memcpy(staging_.get() + staged_, data.data(), take);
        staged_ += take;
        data.remove_prefix(take);
        if (staged_ == kDirectStaging) VELKOR_TRY(write_staged(kDirectStaging));
      }
      return {};
    }
    VELKOR_TRY(write_all(fd_.get(), data, temp_));
    // A synced upload starts each part's writeback now, so completion
    // waits for little more than the last part.
    if (store_->syncs_files() && !data.empty()) {
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_), static_cast<off_t>(data.size()),
                              SYNC_FILE_RANGE_WRITE);
    }
    written_ += data.size();
    return {};
  }

  bool rewrites_head() const override { return true; }
  StoreResult<void> rewrite_head(std::string_view head) override {
    head_.assign(head);
    return {};
  }

  StoreResult<PutResult> complete() override {
    if (finished_) return core::Err(generic("upload already finished"));
    finished_ = true;
    auto fail = [&](StoreError error) -> StoreResult<PutResult> {
      fd_.reset();
      ::unlink(temp_.c_str());
      return core::Err(std::move(error));
    };
    if (staging_) {
      // Whole blocks past the cache, then the tail through it.
      auto tail = write_staged(staged_ / kDirectAlign * kDirectAlign);
      if (tail.ok()) tail = leave_direct_io();
      if (tail.ok()) tail = write_all(fd_.get(), std::string_view(staging_.get(), staged_), temp_);
      if (!tail.ok()) return fail(std::move(tail).error());
    }
    if (!head_.empty()) {
      // Through the page cache (the file has left direct writes by now),
      // before the sync below.
      struct stat sent{};
      if (::fstat(fd_.get(), &sent) != 0) return fail(io_failure("Unable to stat", temp_, errno));
      if (static_cast<uint64_t>(sent.st_size) < head_.size()) return fail(generic("head rewritten past the bytes sent"));
      if (auto head = write_all_at(fd_.get(), head_, 0, temp_); !head.ok()) return fail(std::move(head).error());
    }
    if (auto synced = store_->sync_fd(fd_.get(), temp_); !synced.ok()) {
      fd_.reset();
      ::unlink(temp_.c_str());
      return core::Err(std::move(synced).error());
    }
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) {
      int err = errno;
      fd_.reset();
      ::unlink(temp_.c_str());
      return core::Err(io_failure("Unable to stat", temp_, err));
    }
    fd_.reset();
    if (create_) {
      auto linked = link_no_replace(temp_, target_, path_);
      ::unlink(temp_.c_str());
      VELKOR_TRY(linked);
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      int err = errno;
      ::unlink(temp_.c_str());
      return core::Err(io_failure("Unable to rename to", target_, err));
    }
    store_->forget_kept(path_);
    return PutResult{e_tag_of(st), std::nullopt};
  }

  StoreResult<void> abort() override {
    if (finished_) return {};
    finished_ = true;
    fd_.reset();
    ::unlink(temp_.c_str());
    return {};
  }

  std::string debug() const override {
    return "LocalUpload { target: " + core::debug_quote(target_.string()) +
           ", temp: " + core::debug_quote(temp_.string()) + ", finished: " + (finished_ ? "true" : "false") + " }";
  }

 private:
  // Writes the first `length` staged bytes (a multiple of the block size)
  // and keeps the rest at the buffer's start. A file system that refuses
  // the direct write gets it through the page cache.
  StoreResult<void> write_staged(size_t length) {
    if (length == 0) return {};
    std::string_view bytes(staging_.get(), length);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        VELKOR_TRY(leave_direct_io());
        VELKOR_TRY(write_all(fd_.get(), bytes, temp_));
        break;
      }
      if (n < 0) return core::Err(io_failure("Unable to write", temp_, errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    std::memmove(staging_.get(), staging_.get() + length, staged_ - length);
    staged_ -= length;
    return {};
  }
  StoreResult<void> leave_direct_io() {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT) != 0) {
      return core::Err(io_failure("Unable to change the write mode of", temp_, errno));
    }
    return {};
  }

  std::shared_ptr<const LocalFileSystemStore> store_;
  ObjectPath path_;
  fs::path target_;
  fs::path temp_;
  Fd fd_;
  bool create_;  // complete() never replaces an existing object
  uint64_t written_ = 0;
  std::unique_ptr<char, AlignedFree> staging_;  // set when the file was opened with O_DIRECT
  size_t staged_ = 0;
  std::string head_;  // written over the file's start at completion
  bool finished_ = false;
};

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

StoreResult<std::shared_ptr<LocalFileSystemStore>> LocalFileSystemStore::open(const fs::path& root, bool sync_files,
                                                                               std::shared_ptr<IoPool> pool) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::Err(generic("Unable to canonicalize " + root.string() + ": " + ec.message()));
  if (!fs::is_directory(canonical, ec)) {
    return core::Err(generic("Root " + canonical.string() + " is not a directory"));
  }
  return std::shared_ptr<LocalFileSystemStore>(
      new LocalFileSystemStore(std::move(canonical), sync_files, std::move(pool)));
}

StoreResult<void> LocalFileSystemStore::sync_fd(int fd, const fs::path& file) const {
  if (!sync_files_) return {};
  auto sync = [&]() -> StoreResult<void> {
    if (::fsync(fd) != 0) return core::Err(io_failure("Unable to sync", file, errno));
    return {};
  };
  return pool_ ? pool_->run(sync) : sync();
}

std::string LocalFileSystemStore::describe() const { return "LocalFileSystem(file://" + root_.string() + ")"; }

fs::path LocalFileSystemStore::file_of(const ObjectPath& path) const { return root_ / path.text(); }

StoreResult<PutResult> LocalFileSystemStore::put(const ObjectPath& path, std::string_view data,
                                                 const PutOptions& options) {
  VELKOR_TRY(check_object_name(path));
  const fs::path target = file_of(path);
  if (options.mode.kind == PutMode::Kind::kUpdate) {
    std::optional<std::string> current;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
      current = e_tag_of(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return core::Err(io_failure("Unable to stat", target, errno));
    }
    VELKOR_TRY(check_update_version(path, options.mode.expected, current, std::nullopt));
  }
  VELKOR_TRY(make_parent_dirs(target));
  const fs::path temp = temp_beside(target);
  VELKOR_ASSIGN_OR_RETURN(std::string e_tag, write_temp(*this, temp, data));
  if (options.mode.kind == PutMode::Kind::kCreate) {
    auto linked = link_no_replace(temp, target, path);
    ::unlink(temp.c_str());
    VELKOR_TRY(linked);
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return core::Err(io_failure("Unable to rename to", target, err));
  }
  forget_kept(path);
  return PutResult{std::move(e_tag), std::nullopt};
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileSystemStore::put_multipart(const ObjectPath& path) {
  return put_multipart_opts(path, PutOptions{});
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileSystemStore::put_multipart_opts(const ObjectPath& path,
                                                                                       const PutOptions& options) {
  // A version match is checked and written at once by put(), which the
  // default upload calls at completion.
  if (options.mode.kind == PutMode::Kind::kUpdate) return ObjectStore::put_multipart_opts(path, options);
  VELKOR_TRY(check_object_name(path));
  fs::path target = file_of(path);
  VELKOR_TRY(make_parent_dirs(target));
  fs::path temp = temp_beside(target);
  // A synced object that is seldom read skips the page cache when the file
  // system allows it.
  bool direct = sync_files_ && options.seldom_read;
  int fd = direct ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DIRECT, 0644) : -1;
  if (fd < 0 && direct) {
    if (errno != EINVAL) return core::Err(io_failure("Unable to create file", temp, errno));
    ::unlink(temp.c_str());  // a file system may create the file before refusing the mode
    direct = false;
  }
  if (!direct) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return core::Err(io_failure("Unable to create file", temp, errno));
  return std::unique_ptr<MultipartUpload>(
      new LocalUpload(std::static_pointer_cast<const LocalFileSystemStore>(shared_from_this()), path, std::move(target),
                      std::move(temp), fd, options.mode.kind == PutMode::Kind::kCreate, direct));
}

std::string LocalFileSystemStore::file_name_of(const ObjectPath& path) const {
  // root_ / path as text: the root is canonical and object names are
  // relative, so it is a concatenation; a path object (which splits its
  // text into parts) is made only for an error.
  std::string name = root_.native();
  if (name.empty() || name.back() != '/') name += '/';
  name += path.text();
  return name;
}

namespace {

// Opens the regular file `name` that holds `path` for reading and stats it;
// anything else there (a directory, nothing) is not-found, a FIFO or device
// an error.
StoreResult<void> open_object(const ObjectPath& path, const std::string& name, Fd& fd, struct stat& st) {
  // O_NONBLOCK: a FIFO placed where an object should be must not hold the
  // open (and the client's lock) for ever; reads of regular files ignore it.
  fd.reset(path.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  int err = path.empty() ? ENOENT : errno;
  if (fd.get() >= 0) {
    if (::fstat(fd.get(), &st) != 0) return core::Err(io_failure("Unable to stat", fs::path(name), errno));
    if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) return core::Err(generic("Unable to read " + name + ": it " +
                                                            non_regular_reason(st.st_mode)));
  }
  if (fd.get() < 0 || S_ISDIR(st.st_mode)) {
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
      return core::Err(StoreError::not_found(path.text(), os_error_text(err == EISDIR ? ENOENT : err)));
    }
    return core::Err(io_failure("Unable to open file", fs::path(name), err));
  }
  return {};
}

// Reads bytes [start, start + size) of the open file `fd` into `out` (its
// memory reused when it has any). A file that ends early is an error: the
// object was replaced or cut while read.
StoreResult<void> read_span(int fd, const std::string& name, uint64_t start, size_t size, std::string& out) {
  int read_error = 0;
  bool short_file = false;
  // Fills all `size` bytes at `data` unless the read fails or the file ends.
  auto fill = [&](char* data, size_t want) -> size_t {
    size_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(fd, data + done, want - done, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = errno;
        break;
      }
      if (n == 0) {
        short_file = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  };
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The read fills the buffer: zeroing it first would write every byte twice
  // (a Bloom side-car is megabytes). The capacity is made first: GCC 12's
  // resize_and_overwrite, when it grows the string itself, hands the
  // operation the grown capacity instead of the size asked for.
  out.reserve(size);
  out.resize_and_overwrite(size, fill);
#else
  out.resize(size);
  fill(out.data(), size);
#endif
  if (read_error != 0) return core::Err(io_failure("Unable to read", fs::path(name), read_error));
  if (short_file) return core::Err(generic("Out of range: " + name + " is shorter than its size"));
  return {};
}

}  // namespace

StoreResult<GetResult> LocalFileSystemStore::get(const ObjectPath& path, const GetOptions& options) {
  const std::string name = file_name_of(path);
  const bool keep = options.immutable && !options.head;
  std::shared_ptr<const OpenReadFile> kept = keep ? kept_files_.find(name) : nullptr;
  Fd fd;
  struct stat st{};
  if (!kept) {
    VELKOR_TRY(open_object(path, name, fd, st));
    if (keep) {
      kept = std::make_shared<const OpenReadFile>(fd.release(), st);
      kept_files_.keep(name, kept);
    }
  }
  const int read_fd = kept ? kept->fd() : fd.get();
  GetResult result;
  result.meta = meta_of(path, kept ? kept->stat() : st);
  VELKOR_TRY(check_get_conditions(options, result.meta));
  if (options.head) return result;
  std::pair<uint64_t, uint64_t> span{0, result.meta.size};
  if (options.range) {
    VELKOR_ASSIGN_OR_RETURN(span, resolve_range(*options.range, result.meta.size, kStoreName));
  }
  result.range_start = span.first;
  if (options.buffer != nullptr) result.bytes = std::move(*options.buffer);
  VELKOR_TRY(read_span(read_fd, name, span.first, span.second - span.first, result.bytes));
  return result;
}

StoreResult<std::vector<std::string>> LocalFileSystemStore::get_ranges(const ObjectPath& path,
                                                                       const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    if (r.end < r.start) {
      return core::Err(generic("Range started at " + std::to_string(r.start) + " and ended at " +
                               std::to_string(r.end)));
    }
  }
  std::vector<std::string> out(ranges.size());
  if (ranges.empty()) return out;
  // One descriptor for every range: one open and stat instead of one per
  // range, and all ranges come from the same file even if the name is
  // replaced meanwhile.
  const std::string name = file_name_of(path);
  Fd fd;
  struct stat st{};
  VELKOR_TRY(open_object(path, name, fd, st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<size_t> order(ranges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::string joined;
  for (size_t first = 0; first < order.size();) {
    const uint64_t start = ranges[order[first]].start;
    uint64_t end = ranges[order[first]].end;
    size_t last = first + 1;
    while (last < order.size() && ranges[order[last]].start <= end + kLocalRangeCoalesceGap) {
      end = std::max(end, ranges[order[last]].end);
      ++last;
    }
    VELKOR_ASSIGN_OR_RETURN(auto span, resolve_range(GetRange::bounded(start, end), size, kStoreName));
    if (last == first + 1) {
      // A range alone is read straight into its answer.
      VELKOR_TRY(read_span(fd.get(), name, span.first, span.second - span.first, out[order[first]]));
    } else {
      VELKOR_TRY(read_span(fd.get(), name, span.first, span.second - span.first, joined));
      for (size_t i = first; i < last; ++i) {
        const ByteRange& r = ranges[order[i]];
        if (r.start > size) {
          return core::Err(generic("Wanted range starting at " + std::to_string(r.start) +
                                   ", but object was only " + std::to_string(size) + " bytes long"));
        }
        out[order[i]] = joined.substr(r.start - span.first, std::min(r.end, size) - r.start);
      }
    }
    first = last;
  }
  return out;
}

StoreResult<void> LocalFileSystemStore::delete_object(const ObjectPath& path) {
  if (path.empty()) return {};
  forget_kept(path);
  const fs::path file = file_of(path);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && errno != EISDIR) {
    return core::Err(io_failure("Unable to delete", file, errno));
  }
  return {};
}

StoreResult<std::vector<ObjectMeta>> LocalFileSystemStore::list(const std::optional<ObjectPath>& prefix) {
  std::vector<ObjectMeta> out;
  const fs::path start = prefix && !prefix->empty() ? file_of(*prefix) : root_;
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return out;
  fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec);
  if (ec) return core::Err(generic("Unable to walk " + start.string() + ": " + ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return core::Err(generic("Unable to walk " + start.string() + ": " + ec.message()));
    const fs::path& file = it->path();
    if (file.filename().string().find(kTempMarker) != std::string::npos) continue;
    struct stat st{};
    // An entry removed while we walk is simply not listed.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto parsed = ObjectPath::parse(file.lexically_relative(root_).generic_string());
    if (!parsed.ok()) continue;
    out.push_back(meta_of(parsed.value(), st));
  }
  std::sort(out.begin(), out.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

StoreResult<ListResult> LocalFileSystemStore::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  VELKOR_ASSIGN_OR_RETURN(std::vector<ObjectMeta> all, list(prefix));
  return split_listing(prefix, std::move(all));
}

StoreResult<void> LocalFileSystemStore::copy(const ObjectPath& from, const ObjectPath& to) {
  VELKOR_TRY(check_object_name(to));
  const fs::path source = file_of(from);
  const fs::path target = file_of(to);
  struct stat st{};
  if (from.empty() || ::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return core::Err(StoreError::not_found(from.text(), os_error_text(ENOENT)));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Err(generic("Unable to copy " + source.string() + ": it " + non_regular_reason(st.st_mode)));
  }
  VELKOR_TRY(make_parent_dirs(target));
  const fs::path temp = temp_beside(target);
  std::error_code ec;
  fs::copy_file(source, temp, ec);
  if (!ec && sync_files_) {
    Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    auto synced = fd.get() < 0 ? StoreResult<void>(core::Err(io_failure("Unable to open", temp, errno)))
                               : sync_fd(fd.get(), temp);
    if (!synced.ok()) {
      ::unlink(temp.c_str());
      return core::Err(std::move(synced).error());
    }
  }
  if (ec) {
    ::unlink(temp.c_str());
    if (ec == std::errc::no_such_file_or_directory) return core::Err(StoreError::not_found(from.text(), ec.message()));
    return core::Err(generic("Unable to copy " + source.string() + ": " + ec.message()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return core::Err(io_failure("Unable to rename to", target, err));
  }
  forget_kept(to);
  return {};
}

}  // namespace velkor::storage
