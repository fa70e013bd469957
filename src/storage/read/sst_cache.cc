/*
 * Keeps the parts of one cache bundle within a shared capacity by measuring what the other parts
 * hold around each insertion. Edge parts and seek pieces are sized as if objects_ were empty, and
 * objects_ is shrunk once they are in; decoded forms have room made first and are inserted by the
 * caller into the cache returned. The usage sums are read part by part, with no lock over the
 * whole bundle. A separate table of counts, under its own lock, tells a key's first lookups from
 * later ones.
 */
#include "storage/read/sst_cache.h"

#include "storage/read/scan_version_runs.h"

#include <algorithm>
#include <string>

namespace velkor::storage {

// Bytes found through an edge reader count as a hit too, and are not put back into objects_.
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

SharedBytes SstCache::held_whole(std::string_view path) {
  SharedBytes bytes = objects_.get(path);
  if (!bytes) {
    if (auto reader = edge_readers_.get(path)) bytes = reader->bytes;
  }
  return bytes;
}

void SstCache::insert(std::string_view path, SharedBytes bytes) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  // Object bytes are the cheapest form to get again: they take only what
  // every decoded form leaves.
  objects_.resize(left_after(edge_readers_.usage_bytes() + edge_streams_.usage_bytes() + decoded_usage() +
                              seek_pieces_.usage_bytes()));
  objects_.insert(std::string(path), std::move(bytes));
}

// No fallback to edge_readers_ as in lookup(): the key names a piece, not a table's path.
SharedBytes SstCache::lookup_piece(std::string_view key) {
  SharedBytes bytes = objects_.get(key);
  (bytes ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return bytes;
}

SharedBytes SstCache::lookup_seek_piece(std::string_view key) {
  SharedBytes bytes = seek_pieces_.get(key);
  (bytes ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return bytes;
}

void SstCache::insert_seek_piece(std::string_view key, SharedBytes bytes) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t others = edge_readers_.usage_bytes() + edge_streams_.usage_bytes() + decoded_usage();
  seek_pieces_.resize(left_after(others));
  seek_pieces_.insert(std::string(key), std::move(bytes));
  // With capacity 100, others at 60 and seek pieces now at 30, objects_ is cut to 10. The min
  // keeps the unsigned subtraction from wrapping when the parts together exceed the capacity;
  // objects_ then gets 0.
  objects_.fit_within(capacity_ - std::min(capacity_, others + seek_pieces_.usage_bytes()));
}

void SstCache::insert_piece(std::string_view key, SharedBytes bytes) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  objects_.insert(std::string(key), std::move(bytes));
}

// `other` is the edge cache not being filled: its usage narrows the budget, while what `cache`
// already holds must not count against itself.
template <class T, class O>
bool SstCache::insert_edge_part(DecodedCache<T>& cache, const DecodedCache<O>& other, std::string_view path,
                                std::shared_ptr<const T> value, uint64_t weight) {
  const uint64_t decoded = decoded_usage();
  cache.resize(left_after(decoded + other.usage_bytes() + seek_pieces_.usage_bytes()));
  // The path's text is charged along with the value. On false the cache keeps its new budget and
  // objects_ has given up nothing.
  if (!cache.fits(path.size() + weight)) return false;
  cache.insert(std::string(path), std::move(value), weight);
  // Both edge caches are measured again, since the resize and the insertion changed what one of
  // them holds.
  const uint64_t held =
      decoded + edge_readers_.usage_bytes() + edge_streams_.usage_bytes() + seek_pieces_.usage_bytes();
  objects_.fit_within(capacity_ - std::min(capacity_, held));
  return true;
}

bool SstCache::insert_edge_reader(std::string_view path, std::shared_ptr<const EdgeSstReader> reader) {
  // Weighed in a statement of its own: inside the call, the move could be evaluated before the
  // dereference and leave `reader` null.
  const uint64_t weight = edge_reader_weight(*reader);
  return insert_edge_part(edge_readers_, edge_streams_, path, std::move(reader), weight);
}

bool SstCache::insert_edge_streams(std::string_view path, std::shared_ptr<const EdgePropertyStreams> streams) {
  const uint64_t weight = edge_streams_weight(*streams);
  return insert_edge_part(edge_streams_, edge_readers_, path, std::move(streams), weight);
}

// Slots are counted by capacity, not size, because reserved but unfilled ones take memory too.
uint64_t edge_streams_weight(const EdgePropertyStreams& streams) {
  uint64_t weight = sizeof(EdgePropertyStreams) + streams.typed.capacity() * sizeof(DeclaredStream);
  for (const DeclaredStream& stream : streams.typed) weight += stream.first.size() + stream.second.weight();
  if (streams.overflow) weight += streams.overflow->weight();
  return weight;
}

uint64_t edge_reader_weight(const EdgeSstReader& reader) {
  uint64_t weight = sizeof(EdgeSstReader) + (reader.bytes ? reader.bytes->size() : 0);
  weight += reader.sections.capacity() * sizeof(SectionEntry);
  weight += reader.cumulative_degrees.capacity() * sizeof(uint64_t);
  if (reader.fence) weight += reader.fence->entries.capacity() * sizeof(FenceEntry);
  // Charged as one byte per section.
  if (reader.verified) weight += reader.sections.size();
  return weight;
}

// With a capacity of 800, objects_ is cut to 200, and seek pieces above 400 are cut to 400 only if
// the bundle still holds more than 700.
void SstCache::make_room_for_decoded() {
  if (objects_.usage_bytes() > capacity_ / 4) objects_.fit_within(capacity_ / 4);
  if (seek_pieces_.usage_bytes() > capacity_ / 2) {
    // Summed after objects_ was cut, so seek pieces are spared when that alone freed enough.
    const uint64_t held = objects_.usage_bytes() + seek_pieces_.usage_bytes() + edge_readers_.usage_bytes() +
                          edge_streams_.usage_bytes() + decoded_usage();
    if (held > capacity_ - capacity_ / 8) seek_pieces_.fit_within(capacity_ / 2);
  }
}

DecodedCache<DecodedNodeGroup>& SstCache::node_groups_for_insert() {
  // Must come before the budget is worked out: room that objects_ gives up here is then counted as
  // free for the row groups.
  make_room_for_decoded();
  node_groups_.resize(left_after(held_besides(Part::kNodeGroups)));
  return node_groups_;
}

NodeScanCache& SstCache::node_scans_for_insert() {
  make_room_for_decoded();
  node_scans_.fit_within(left_after(held_besides(Part::kNodeScans)));
  return node_scans_;
}

NodePageCache& SstCache::node_pages_for_insert() {
  make_room_for_decoded();
  node_pages_.resize(left_after(held_besides(Part::kNodePages)));
  return node_pages_;
}

DecodedCache<first_scan::TableBatch>& SstCache::group_heads_for_insert() {
  make_room_for_decoded();
  group_heads_.resize(left_after(held_besides(Part::kGroupHeads)));
  return group_heads_;
}

uint64_t SstCache::decoded_usage() const {
  return node_groups_.usage_bytes() + node_scans_.usage_bytes() + node_pages_.usage_bytes() +
         group_heads_.usage_bytes();
}

// A part's own usage is left out because its new budget has to cover what it already holds.
// edge_arrays_ is in no sum, having its own budget.
uint64_t SstCache::held_besides(Part part) const {
  uint64_t held = objects_.usage_bytes() + seek_pieces_.usage_bytes() + edge_readers_.usage_bytes() +
                  edge_streams_.usage_bytes();
  if (part != Part::kNodeGroups) held += node_groups_.usage_bytes();
  if (part != Part::kNodeScans) held += node_scans_.usage_bytes();
  if (part != Part::kNodePages) held += node_pages_.usage_bytes();
  if (part != Part::kGroupHeads) held += group_heads_.usage_bytes();
  return held;
}

bool SstCache::page_first_lookup(std::string_view path) { return first_lookup(path, kPageFirstLookups); }

bool SstCache::first_lookup(std::string_view path, uint32_t first) {
  {
    // Past its first lookups a table is only looked at: many threads at once.
    std::shared_lock lock(page_first_mutex_);
    auto found = page_first_counts_.find(path);
    if (found != page_first_counts_.end() && found->second >= first) return false;
  }
  // The shared lock cannot be upgraded, so another thread may have added, raised or cleared counts
  // in between; the key is looked up afresh.
  std::lock_guard lock(page_first_mutex_);
  auto found = page_first_counts_.find(path);
  if (found == page_first_counts_.end()) {
    // Dropping all counts bounds the map's size; it happens only when a key not yet counted
    // arrives at the limit.
    if (page_first_counts_.size() >= kPageFirstTablesCounted) page_first_counts_.clear();
    found = page_first_counts_.emplace(std::string(path), 0).first;
  }
  // Tested again so that no more than `first` calls get true: with first 16 and a count of 15, two
  // threads may both pass the shared check, but the second finds 16 here.
  if (found->second >= first) return false;
  ++found->second;
  return true;
}

// The relaxed loads are independent, so under concurrent reads the figures may belong to slightly
// different moments.
SstCacheStatsView SstCache::stats() const {
  return SstCacheStatsView{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed),
                           inserts_.load(std::memory_order_relaxed),
                           objects_.usage_bytes() + seek_pieces_.usage_bytes()};
}

std::shared_ptr<SstCache> build_byte_cache(uint64_t capacity) { return std::make_shared<SstCache>(capacity); }

}  // namespace velkor::storage
