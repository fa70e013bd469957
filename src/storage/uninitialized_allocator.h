// File: storage/uninitialized_allocator.h
//
// UninitializedAllocator: an allocator whose resize leaves new elements
// unset, for large lists that threads fill in ranges at once (a scan's
// columns, a flush's edge rows): each page is then first touched (and
// zeroed by the kernel) by the thread that fills it, in parallel, instead
// of all of them by the resizing thread beforehand. Every element must be
// assigned whole before it is read.
//
//   std::vector<uint64_t, UninitializedAllocator<uint64_t>> rows;
//   rows.resize(n);  // nothing written yet
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace velkor::storage {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && std::is_aggregate_v<U> && std::is_trivially_copyable_v<U> &&
                  std::is_trivially_destructible_v<U>) {
      // An aggregate's default member initializers would write every new
      // element; such a type's objects begin with the storage that holds
      // them (an implicit-lifetime type), so nothing is done.
    } else if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(at)) U;
    } else {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  }
};

}  // namespace velkor::storage
