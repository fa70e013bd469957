// File: query/parser/box.h
//
// Box<T>: an owning pointer with value semantics, the link between a syntax
// tree node and its children. Copying a Box copies the pointee deeply, so a
// copied tree never shares nodes with the original. A Box always holds a
// value (a default-constructed Box holds a default T); a moved-from Box is
// empty and may only be destroyed or assigned.
//
// The pointee may be incomplete where a Box member is declared; it must be
// complete wherever the Box is constructed, copied or destroyed (include
// "query/parser/ast.h" for the whole tree).
#pragma once

#include <memory>
#include <utility>

namespace velkor::query {

template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace velkor::query
