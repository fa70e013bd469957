/*
 * Caches open descriptors in a recency list of name and file pairs, with an index from name to
 * list node. A lookup moves its node to the front and an insertion beyond the limit evicts from
 * the back, so list order alone decides what goes next. One mutex guards both, and they change
 * together.
 */
#include "storage/store/kept_read_files.h"

#include <unistd.h>

#include <vector>

namespace velkor::storage {

OpenReadFile::~OpenReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const OpenReadFile> KeptReadFiles::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, found->second);
  return found->second->second;
}

void KeptReadFiles::keep(const std::string& name, std::shared_ptr<const OpenReadFile> file) {
  // Dropped descriptors are closed after the lock is let go.
  std::vector<std::shared_ptr<const OpenReadFile>> dropped;
  std::lock_guard lock(mutex_);
  if (limit_ == 0) {
    dropped.push_back(std::move(file));
    return;
  }
  if (auto found = index_.find(name); found != index_.end()) {
    dropped.push_back(std::move(found->second->second));
    found->second->second = std::move(file);
    lru_.splice(lru_.begin(), lru_, found->second);
    return;
  }
  lru_.emplace_front(name, std::move(file));
  index_.emplace(lru_.front().first, lru_.begin());
  while (lru_.size() > limit_) {
    // The index key is a view into this node's string, so the index entry has to go before the
    // node.
    index_.erase(lru_.back().first);
    dropped.push_back(std::move(lru_.back().second));
    lru_.pop_back();
  }
}

void KeptReadFiles::forget(const std::string& name) {
  // Declared ahead of the lock and so destroyed after it.
  std::shared_ptr<const OpenReadFile> dropped;
  std::lock_guard lock(mutex_);
  auto found = index_.find(name);
  if (found == index_.end()) return;
  dropped = std::move(found->second->second);
  lru_.erase(found->second);
  index_.erase(found);
}

size_t KeptReadFiles::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

}  // namespace velkor::storage
