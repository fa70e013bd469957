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
  uint64_t objects = objects_.usage_bytes();
  node_groups_.resize(capacity_ > objects ? capacity_ - objects : 1);
  return node_groups_;
}

SstCacheStatsView SstCache::stats() const {
  return SstCacheStatsView{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
                           inserts_.load(std::memory_order_relaxed),
                           objects_.usage_bytes()};
}

std::shared_ptr<SstCache> build_byte_cache(uint64_t capacity) { return std::make_shared<SstCache>(capacity); }

}  // namespace velkor::storage
