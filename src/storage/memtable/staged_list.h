// File: storage/memtable/staged_list.h
//
// StagedList: the mutations of a pending batch, in staging order, kept in
// chunks of kChunkSize. A large batch never needs one block as large as
// itself (nor the copy a growing vector makes when it doubles), and a
// commit that turns the sorted batch into memtable entries frees each
// chunk once it has used it (free_chunks_before), so the batch shrinks as
// the memtable grows instead of both being whole at once.
//
//   StagedList list;
//   list.push_back(StagedMutation{key, lsn, value});
//   list[i].key;                        // indexable like a vector
//   std::sort(list.begin(), list.end(), by_key);
//
// Every chunk but the last is full, so entry i is in chunk i / kChunkSize.
// The first chunk grows as a vector does, so a small batch costs no more
// than one. The chunks of a large batch are mappings of their own, which go
// back to the system as the chunks are freed: a large commit's tree nodes
// are not made from the heap (node_slab.h), so freed heap chunks would only
// stay resident beside them.
//
// Thread safety: a plain value; not for concurrent change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/mapped_buffer.h"
#include "storage/memtable/mem_entry.h"

namespace velkor::storage {

// Takes blocks of at least kMinBytes from mappings of their own when made
// `mapped`, else from the heap. The choice travels with the storage (moves
// and swaps carry the allocator along).
template <class T>
struct ChunkAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;
  static constexpr size_t kMinBytes = size_t{256} << 10;

  ChunkAllocator() = default;
  explicit ChunkAllocator(bool mapped_blocks) : mapped(mapped_blocks) {}
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>& other) noexcept : mapped(other.mapped) {}  // NOLINT: allocators convert implicitly

  T* allocate(size_t n) {
    if (!maps(n)) return std::allocator<T>().allocate(n);
    void* block = map_buffer(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!maps(n)) return std::allocator<T>().deallocate(p, n);
    unmap_buffer(p, n * sizeof(T));
  }
  template <class U>
  friend bool operator==(const ChunkAllocator& a, const ChunkAllocator<U>& b) noexcept {
    return a.mapped == b.mapped;
  }

  bool mapped = false;

 private:
  bool maps(size_t n) const { return mapped && n * sizeof(T) >= kMinBytes; }
};

// One chunk of a StagedList.
using StagedChunk = std::vector<StagedMutation, ChunkAllocator<StagedMutation>>;

class StagedList {
 public:
  static constexpr size_t kChunkShift = 12;
  static constexpr size_t kChunkSize = size_t{1} << kChunkShift;  // 4,096 mutations

  template <bool kConst>
  class BasicIterator;
  using iterator = BasicIterator<false>;
  using const_iterator = BasicIterator<true>;

  StagedList() = default;
  StagedList(StagedList&& other) noexcept { *this = std::move(other); }
  StagedList& operator=(StagedList&& other) noexcept {
    chunks_ = std::exchange(other.chunks_, {});
    size_ = std::exchange(other.size_, 0);
    freed_chunks_ = std::exchange(other.freed_chunks_, 0);
    return *this;
  }

  // A list made of chunks filled elsewhere (for instance on several
  // threads). REQUIRES: every chunk but the last holds kChunkSize entries.
  static StagedList from_chunks(std::vector<StagedChunk> chunks) {
    StagedList list;
    for (const auto& c : chunks) list.size_ += c.size();
    list.chunks_ = std::move(chunks);
    return list;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t chunk_count() const { return chunks_.size(); }

  // An empty chunk to be chunk `index` of a list: from this index on (a
  // batch whose commit puts its memtable nodes in slabs), a mapping of its
  // own; before it, from the heap, where a small batch's freed chunks serve
  // the next allocations as before.
  static constexpr size_t kMappedChunksFrom = 16;
  static StagedChunk new_chunk(size_t index) {
    return StagedChunk(ChunkAllocator<StagedMutation>(index >= kMappedChunksFrom));
  }

  StagedMutation& operator[](size_t i) { return chunks_[i >> kChunkShift][i & (kChunkSize - 1)]; }
  const StagedMutation& operator[](size_t i) const { return chunks_[i >> kChunkShift][i & (kChunkSize - 1)]; }
  const StagedMutation& front() const { return (*this)[0]; }
  const StagedMutation& back() const { return (*this)[size_ - 1]; }

  void push_back(StagedMutation m) {
    if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
      chunks_.push_back(new_chunk(chunks_.size()));
      // Later chunks are sized once; the first grows with the batch.
      if (chunks_.size() > 1) chunks_.back().reserve(kChunkSize);
    }
    chunks_.back().push_back(std::move(m));
    ++size_;
  }

  // Entries [k * kChunkSize, ...) as one contiguous run. A full chunk's
  // entries never move while the list grows (only truncate and clear
  // touch them), so a full chunk may be read by another thread while
  // entries are appended after it. REQUIRES: k < chunk_count(), not freed.
  std::span<const StagedMutation> chunk(size_t k) const { return chunks_[k]; }
  static size_t chunk_of(size_t i) { return i >> kChunkShift; }

  // Keeps the first `length` entries (no effect when length >= size()).
  void truncate(size_t length) {
    if (length >= size_) return;
    const size_t keep = (length + kChunkSize - 1) >> kChunkShift;
    chunks_.resize(keep);
    freed_chunks_ = std::min(freed_chunks_, keep);
    if (keep != 0) chunks_.back().resize(length - ((keep - 1) << kChunkShift));
    size_ = length;
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
    freed_chunks_ = 0;
  }

  // Frees every chunk that lies wholly before entry `index`. Those entries
  // must not be read again; the others keep their indexes.
  void free_chunks_before(size_t index) {
    const size_t whole = std::min(index >> kChunkShift, chunks_.size());
    for (; freed_chunks_ < whole; ++freed_chunks_) StagedChunk().swap(chunks_[freed_chunks_]);
  }

  // Frees chunk k alone, which must not be read again; the others keep
  // their indexes. Distinct chunks may be freed on distinct threads at once
  // while nothing else changes the list.
  void free_chunk(size_t k) { StagedChunk().swap(chunks_[k]); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  // A random-access iterator by index (std::sort sorts the list in place).
  template <bool kConst>
  class BasicIterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = StagedMutation;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const StagedMutation&, StagedMutation&>;
    using pointer = std::conditional_t<kConst, const StagedMutation*, StagedMutation*>;
    using List = std::conditional_t<kConst, const StagedList, StagedList>;

    BasicIterator() = default;
    BasicIterator(List* list, size_t at) : list_(list), at_(static_cast<difference_type>(at)) {}

    reference operator*() const { return (*list_)[static_cast<size_t>(at_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }

    BasicIterator& operator++() { return ++at_, *this; }
    BasicIterator operator++(int) { return BasicIterator(list_, static_cast<size_t>(at_++)); }
    BasicIterator& operator--() { return --at_, *this; }
    BasicIterator operator--(int) { return BasicIterator(list_, static_cast<size_t>(at_--)); }
    BasicIterator& operator+=(difference_type n) { return at_ += n, *this; }
    BasicIterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend BasicIterator operator+(BasicIterator it, difference_type n) { return it += n; }
    friend BasicIterator operator+(difference_type n, BasicIterator it) { return it += n; }
    friend BasicIterator operator-(BasicIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const BasicIterator& a, const BasicIterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const BasicIterator& a, const BasicIterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const BasicIterator& a, const BasicIterator& b) { return a.at_ <=> b.at_; }

   private:
    List* list_ = nullptr;
    difference_type at_ = 0;
  };

 private:
  std::vector<StagedChunk> chunks_;
  size_t size_ = 0;
  size_t freed_chunks_ = 0;  // chunks [0, freed_chunks_) were freed
};

}  // namespace velkor::storage
