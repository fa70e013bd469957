// File: storage/read/kept_builds.h
//
// KeptBuilds<T>: the few most recent things built from a memtable map
// (columns, indexes, decoded versions), each under the map and a name (an
// edge type; empty where one build serves the whole map), found again
// while the map lives. Maps are held weakly: once a map is gone no
// snapshot can ask for its build, which only waits to drop out. A hit
// moves to the front; past `kept` builds the least recently used goes. Builds are made by the caller, outside the
// lock, so two callers may build the same one: the later is kept too and
// the earlier soon drops out.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/memtable/memtable.h"

namespace velkor::storage {

template <class T>
class KeptBuilds {
 public:
  explicit KeptBuilds(size_t kept) : kept_(kept) {}

  // The build kept for (`map`, `name`) that `fits` accepts, else null. With
  // `newest`, the most recent build of any map too (what a new build may
  // take its shared parts from).
  template <class Fits>
  std::shared_ptr<const T> find(const std::shared_ptr<const MemMap>& map, std::string_view name, Fits fits,
                                std::shared_ptr<const T>* newest = nullptr) {
    std::lock_guard lock(mutex_);
    if (newest != nullptr && !entries_.empty()) *newest = entries_.front().build;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->name != name || it->map.lock() != map || !fits(*it->build)) continue;
      Entry hit = *it;
      entries_.erase(it);
      entries_.push_front(hit);
      return hit.build;
    }
    return nullptr;
  }
  std::shared_ptr<const T> find(const std::shared_ptr<const MemMap>& map, std::string_view name,
                                std::shared_ptr<const T>* newest = nullptr) {
    return find(map, name, [](const T&) { return true; }, newest);
  }

  // Keeps `build` as (`map`, `name`)'s, the most recent.
  void keep(const std::shared_ptr<const MemMap>& map, std::string_view name, std::shared_ptr<const T> build) {
    std::lock_guard lock(mutex_);
    entries_.push_front(Entry{map, std::string(name), std::move(build)});
    while (entries_.size() > kept_) entries_.pop_back();
  }

 private:
  struct Entry {
    std::weak_ptr<const MemMap> map;
    std::string name;
    std::shared_ptr<const T> build;
  };
  const size_t kept_;
  std::mutex mutex_;
  std::deque<Entry> entries_;  // most recent first; guarded by mutex_
};

}  // namespace velkor::storage
