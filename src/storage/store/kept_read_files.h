// File: storage/store/kept_read_files.h
//
// KeptReadFiles: open read-only descriptors of a local store's files, kept by
// file name for later ranged reads of objects their readers declared
// immutable (GetOptions::immutable), so that a read of a few kilobytes of a
// table or side-car is one pread instead of an open, a stat, the pread and a
// close. At most `limit` are kept; the least recently used is closed first.
// A descriptor still in use when it is dropped is closed by its last user.
// Everything is closed when the owner (the store) is destroyed, so a closed
// client leaves no file of its namespace open.
//
// A kept descriptor reads the file it opened: a name replaced by another
// file keeps being read as it was until it is forgotten. The store forgets a
// name whenever it writes, copies over or deletes the object itself.
//
// Thread safety: every method may be called from any thread (one mutex, a
// leaf lock; nothing is opened or closed while it is held).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velkor::storage {

// An open descriptor and what fstat said of it when it was opened.
class OpenReadFile {
 public:
  OpenReadFile(int fd, const struct stat& st) : fd_(fd), stat_(st) {}
  ~OpenReadFile();
  OpenReadFile(const OpenReadFile&) = delete;
  OpenReadFile& operator=(const OpenReadFile&) = delete;
  int fd() const { return fd_; }
  const struct stat& stat() const { return stat_; }

 private:
  int fd_;
  struct stat stat_;
};

class KeptReadFiles {
 public:
  // A seek reads a few side-cars and the table of each node table; a
  // process may hold many clients, each with its store, under one limit of
  // open files.
  static constexpr size_t kDefaultLimit = 16;
  explicit KeptReadFiles(size_t limit = kDefaultLimit) : limit_(limit) {}
  KeptReadFiles(const KeptReadFiles&) = delete;
  KeptReadFiles& operator=(const KeptReadFiles&) = delete;

  // The kept descriptor of `name`, marked most recently used; null when none.
  std::shared_ptr<const OpenReadFile> find(const std::string& name);
  // Keeps `file` under `name` (replacing a former one), then drops the least
  // recently used beyond the limit.
  void keep(const std::string& name, std::shared_ptr<const OpenReadFile> file);
  // Drops the descriptor of `name`, if one is kept.
  void forget(const std::string& name);
  size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const OpenReadFile>>;
  size_t limit_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // front = most recent; guarded by mutex_
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view lru_; guarded by mutex_
};

}  // namespace velkor::storage
