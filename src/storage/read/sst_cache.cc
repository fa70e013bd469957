#include "storage/read/sst_cache.h"

#include <string>

namespace velkor::storage {

SharedBytes SstCache::lookup(std::string_view path) {
  SharedBytes bytes = objects_.get(path);
  (bytes ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return bytes;
}

void SstCache::insert(std::string_view path, SharedBytes bytes) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  objects_.insert(std::string(path), std::move(bytes));
}

DecodedCache<DecodedNodeGroup>& SstCache::node_groups_for_insert() {
  node_groups_.resize(left_after(objects_.usage_bytes() + node_scans_.usage_bytes() + node_pages_.usage_bytes()));
  return node_groups_;
}

NodeScanCache& SstCache::node_scans_for_insert() {
  node_scans_.fit_within(left_after(objects_.usage_bytes() + node_groups_.usage_bytes() + node_pages_.usage_bytes()));
  return node_scans_;
}

NodePageCache& SstCache::node_pages_for_insert() {
  node_pages_.resize(left_after(objects_.usage_bytes() + node_groups_.usage_bytes() + node_scans_.usage_bytes()));
  return node_pages_;
}

bool SstCache::page_first_lookup(std::string_view path) {
  {
    // Past its first lookups a table is only looked at: many threads at once.
    std::shared_lock lock(page_first_mutex_);
    auto found = page_first_counts_.find(path);
    if (found != page_first_counts_.end() && found->second >= kPageFirstLookups) return false;
  }
  std::lock_guard lock(page_first_mutex_);
  auto found = page_first_counts_.find(path);
  if (found == page_first_counts_.end()) {
    if (page_first_counts_.size() >= kPageFirstTablesCounted) page_first_counts_.clear();
    found = page_first_counts_.emplace(std::string(path), 0).first;
  }
  if (found->second >= kPageFirstLookups) return false;
  ++found->second;
  return true;
}

SstCacheStatsView SstCache::stats() const {
  return SstCacheStatsView{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
                           inserts_.load(std::memory_order_relaxed),
                           objects_.usage_bytes()};
}

std::shared_ptr<SstCache> build_byte_cache(uint64_t capacity) { return std::make_shared<SstCache>(capacity); }

}  // namespace velkor::storage
