#include "markdown/vault_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stack_room.h"
#include "core/utf8.h"

namespace velkor::markdown {
namespace {

// The platform's text for an errno, in the form the rest of the system
// prints I/O failures.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  ~DirHandle() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_note_name(std::string_view name) {
  size_t dot = name.rfind('.');
  // No extension: no dot, a leading dot only (".md"), or "..".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  return extension == "md" || extension == "markdown";
}

bool is_skipped_directory(std::string_view name) {
  return !name.empty() && (name.front() == '.' || name == "_templates");
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

enum class ReadOutcome { kRead, kNotRegular };

// Reads the file whole. It is opened without blocking and checked to be a
// regular file on the open descriptor, so a FIFO put in place after the
// listing still cannot make the walk wait.
VaultResult<ReadOutcome> read_regular_file(const std::string& path, std::string& out) {
  FileHandle file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return core::Err{VaultError::file_system(os_error_text(errno))};
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return core::Err{VaultError::file_system(os_error_text(errno))};
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegular;
  out.clear();
  if (info.st_size > 0) out.reserve(static_cast<size_t>(info.st_size));
  // On the heap: the walk may run on a thread with a small stack.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Err{VaultError::file_system(os_error_text(errno))};
    }
    if (got == 0) break;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  if (!core::is_valid_utf8(out)) return core::Err{VaultError::file_system("stream did not contain valid UTF-8")};
  return ReadOutcome::kRead;
}

// The path with every link resolved, or none when it does not resolve (a
// broken link, a missing component).
std::optional<std::string> resolved_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

bool is_within(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

class VaultWalker {
 public:
  // `real_root` is the root with its links resolved; empty when it does not
  // resolve, and then the root's own listing fails.
  VaultWalker(std::vector<NoteFile>& out, std::string real_root) : out_(out), real_root_(std::move(real_root)) {}

  uint64_t outside_links_skipped() const { return outside_links_skipped_; }

  // Lists `dir` (whose path relative to the root is `relative`, empty for
  // the root), appends its notes and descends into its subdirectories.
  VaultResult<void> walk(const std::string& dir, const std::string& relative) {
    // One level of recursion per directory level: a tree nested deeper
    // than the running thread's stack holds is refused, not walked.
    if (core::stack_room_below(kWalkStackReserve)) {
      return core::Err{VaultError::file_system("directories nested deeper than this thread's stack holds (the "
                                               "thread's stack size is the limit)")};
    }
    VELKOR_ASSIGN_OR_RETURN(auto names, list_once(dir));
    for (const auto& name : names) {
      VELKOR_TRY(visit(join(dir, name), relative.empty() ? name : relative + "/" + name, name));
    }
    return {};
  }

 private:
  // The entry names of `dir` in byte order, or none when the directory was
  // entered before (reached again through a link). Names are visited in
  // that order so that a directory reached by two paths is walked under
  // the same one whatever the platform's listing order. The listing is
  // closed before the walk descends, so deep trees hold no descriptors.
  VaultResult<std::vector<std::string>> list_once(const std::string& dir) {
    DirHandle listing(opendir(dir.c_str()));
    if (listing.get() == nullptr) return core::Err{VaultError::file_system(os_error_text(errno))};
    std::vector<std::string> names;
    struct stat self {};
    if (fstat(dirfd(listing.get()), &self) == 0 && !entered_.insert({self.st_dev, self.st_ino}).second) {
      return names;
    }
    for (;;) {
      errno = 0;
      dirent* entry = readdir(listing.get());
      if (entry == nullptr) {
        if (errno != 0) return core::Err{VaultError::file_system(os_error_text(errno))};
        break;
      }
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  VaultResult<void> visit(const std::string& full, const std::string& relative, std::string_view name) {
    // A link is read through its resolved target, and only when that lies
    // inside the root; a broken link goes on to fail as a note that cannot
    // be read.
    std::string read_from = full;
    struct stat entry {};
    if (lstat(full.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
      if (auto target = resolved_path(full)) {
        if (!is_within(real_root_, *target)) {
          ++outside_links_skipped_;
          return {};
        }
        read_from = *target;
      }
    }
    struct stat info {};
    // A failed query (broken link, no permission) counts as a non-directory.
    bool is_dir = stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (is_dir) {
      if (is_skipped_directory(name)) return {};
      return walk(full, relative);
    }
    if (!is_note_name(name)) return {};
    NoteFile note;
    auto read = read_regular_file(read_from, note.text);
    if (!read.ok()) return core::Err{VaultError::read_note(full, std::move(read).error())};
    if (read.value() == ReadOutcome::kNotRegular) return {};
    note.path = core::utf8_lossy(relative);
    out_.push_back(std::move(note));
    return {};
  }

  static constexpr size_t kWalkStackReserve = 64 * 1024;

  std::vector<NoteFile>& out_;
  const std::string real_root_;
  uint64_t outside_links_skipped_ = 0;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace

VaultResult<VaultFiles> read_vault(const std::string& root) {
  VaultFiles files;
  VaultWalker walker(files.notes, resolved_path(root).value_or(""));
  if (auto walked = walker.walk(root, ""); !walked.ok()) {
    return core::Err{VaultError::walk(root, std::move(walked).error())};
  }
  files.outside_links_skipped = walker.outside_links_skipped();
  // std::string compares as unsigned bytes, so a path sorts before every
  // path it is a prefix of.
  std::stable_sort(files.notes.begin(), files.notes.end(),
                   [](const NoteFile& a, const NoteFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace velkor::markdown
