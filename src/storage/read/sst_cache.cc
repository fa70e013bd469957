#include "storage/read/sst_cache.h"

#include <algorithm>
#include <string>

namespace velkor::storage {

SharedBytes SstCache::lookup(std::string_view path) {
  SharedBytes bytes = objects_.get(path);
  // An opened edge table holds its object's bytes, which objects() may
  // have given up to make room for it.
  if (!bytes) {
    if (auto reader = edge_readers_.get(path)) bytes = reader->bytes;
  }
  (bytes ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return bytes;
}

void SstCache::insert(std::string_view path, SharedBytes bytes) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  objects_.resize(left_after(edge_readers_.usage_bytes()));
  objects_.insert(std::string(path), std::move(bytes));
}

void SstCache::insert_edge_reader(std::string_view path, std::shared_ptr<const EdgeSstReader> reader) {
  const uint64_t decoded = node_groups_.usage_bytes() + node_scans_.usage_bytes() + node_pages_.usage_bytes();
  edge_readers_.resize(left_after(decoded));
  const uint64_t weight = edge_reader_weight(*reader);
  if (!edge_readers_.fits(path.size() + weight)) return;
  edge_readers_.insert(std::string(path), std::move(reader), weight);
  objects_.fit_within(capacity_ - std::min(capacity_, decoded + edge_readers_.usage_bytes()));
}

uint64_t edge_reader_weight(const EdgeSstReader& reader) {
  uint64_t weight = sizeof(EdgeSstReader) + (reader.bytes ? reader.bytes->size() : 0);
  weight += reader.sections.capacity() * sizeof(SectionEntry);
  weight += reader.cumulative_degrees.capacity() * sizeof(uint64_t);
  if (reader.fence) weight += reader.fence->entries.capacity() * sizeof(FenceEntry);
  if (reader.verified) weight += reader.sections.size();
  return weight;
}

DecodedCache<DecodedNodeGroup>& SstCache::node_groups_for_insert() {
  node_groups_.resize(left_after(objects_.usage_bytes() + edge_readers_.usage_bytes() + node_scans_.usage_bytes() +
                                 node_pages_.usage_bytes()));
  return node_groups_;
}

NodeScanCache& SstCache::node_scans_for_insert() {
  node_scans_.fit_within(left_after(objects_.usage_bytes() + edge_readers_.usage_bytes() + node_groups_.usage_bytes() +
                                    node_pages_.usage_bytes()));
  return node_scans_;
}

NodePageCache& SstCache::node_pages_for_insert() {
  node_pages_.resize(left_after(objects_.usage_bytes() + edge_readers_.usage_bytes() + node_groups_.usage_bytes() +
                                node_scans_.usage_bytes()));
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
