/*
 * Routes each Arrow request by size and alignment: small or over-aligned ones go to the wrapped
 * pool, the rest become mappings. No record is kept of which kind a buffer is, so Free and
 * Reallocate work it out again from the size and alignment passed in, which must match those of
 * the allocation. The counters here cover mappings only and are added to the wrapped pool's
 * figures on reading.
 */
#include "storage/sst/write_memory_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "storage/mapped_buffer.h"

namespace velkor::storage {
namespace {

// Mappings are page-aligned: no Arrow alignment asks for more.
constexpr int64_t kPageBytes = 4096;

class MappingPool final : public arrow::MemoryPool {
 public:
  explicit MappingPool(arrow::MemoryPool* small) : small_(small) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!mapped(size) || alignment > kPageBytes) return small_->Allocate(size, alignment, out);
    void* p = map_buffer(static_cast<size_t>(size));
    if (p == nullptr) return arrow::Status::OutOfMemory("mapping of ", size, " bytes refused");
    *out = static_cast<uint8_t*>(p);
    count(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (alignment > kPageBytes || (!mapped(old_size) && !mapped(new_size))) {
      return small_->Reallocate(old_size, new_size, alignment, ptr);
    }
    if (mapped(old_size) && mapped(new_size)) {
      void* p = remap_buffer(*ptr, static_cast<size_t>(old_size), static_cast<size_t>(new_size));
      if (p == nullptr) return arrow::Status::OutOfMemory("mapping of ", new_size, " bytes refused");
      *ptr = static_cast<uint8_t*>(p);
      count(new_size - old_size);
      return arrow::Status::OK();
    }
    // Across the threshold: a new buffer of the other kind, the common bytes copied.
    uint8_t* fresh = nullptr;
    // Allocate and Free each choose by their own size, so this serves both directions. The old
    // buffer is freed last: if the allocation fails, *ptr still points to its untouched bytes.
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &fresh));
    std::memcpy(fresh, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = fresh;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (!mapped(size) || alignment > kPageBytes) return small_->Free(buffer, size, alignment);
    unmap_buffer(buffer, static_cast<size_t>(size));
    count(-size);
  }

  void ReleaseUnused() override { small_->ReleaseUnused(); }
  int64_t bytes_allocated() const override { return small_->bytes_allocated() + mapped_bytes_.load(); }
  int64_t total_bytes_allocated() const override { return small_->total_bytes_allocated() + mapped_total_.load(); }
  int64_t num_allocations() const override { return small_->num_allocations() + mapped_count_.load(); }
  std::string backend_name() const override { return small_->backend_name() + "+mmap"; }

 private:
  // The threshold itself counts as mapped. A negative size falls below it and so goes to the
  // wrapped pool, never reaching the casts to size_t.
  static bool mapped(int64_t size) { return size >= static_cast<int64_t>(kMappedBufferBytes); }

  // A negative delta, from a free or a shrink, lowers only the current bytes; growing a mapping
  // adds the difference to the total and counts as one more allocation.
  void count(int64_t delta) {
    mapped_bytes_.fetch_add(delta, std::memory_order_relaxed);
    if (delta > 0) {
      mapped_total_.fetch_add(delta, std::memory_order_relaxed);
      mapped_count_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Not owned: it must outlive this pool.
  arrow::MemoryPool* small_;
  std::atomic<int64_t> mapped_bytes_{0};
  std::atomic<int64_t> mapped_total_{0};
  std::atomic<int64_t> mapped_count_{0};
};

}  // namespace

arrow::MemoryPool* write_pool() {
  // One for the process, as the system pool it wraps is; it is never destroyed
  // (buffers may be freed by static destructors of Arrow itself).
  static MappingPool* const pool = new MappingPool(arrow::system_memory_pool());
  return pool;
}

}  // namespace velkor::storage
