// File: storage/read/reader_memo.h
//
// ReaderMemo<T>: a map from object path text to a shared, immutable parsed
// form of that object (Parquet metadata, an opened edge table, decoded
// property streams). Table objects are immutable and their names unique, so
// an entry never goes stale; entries stay until the memo is dropped.
//
// Thread safety: get and insert take the memo's mutex (a leaf lock) for one
// probe or one insertion; values are shared, never copied.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkor::storage {

template <class T>
class ReaderMemo {
 public:
  std::shared_ptr<const T> get(std::string_view path) const {
    std::string key(path);  // built before the lock: point reads probe memos from many threads
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return nullptr;
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
  }

  // Inserts, or replaces the value stored under `path`.
  void insert(std::string_view path, std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    entries_[std::string(path)] = std::move(value);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const T>> entries_;  // guarded by mutex_
};

}  // namespace velkor::storage
