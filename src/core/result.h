// File: core/result.h
//
// Result<T, E>: the value of a fallible operation, holding either a T or an
// error E. Every fallible function of velkor returns one (Result<void, E>
// when there is no value); no exception crosses a library boundary.
//
//   Result<int, CoreError> parse_count(std::string_view text);
//
//   Result<Totals, StorageError> sum(...) {
//     VELKOR_ASSIGN_OR_RETURN(int n, parse_count(text));  // CoreError wraps
//     VELKOR_TRY(check(n));                                // into StorageError
//     return Totals{n};
//   }
//
// An error is returned with `return core::Err(e);`. An Err<E1> converts into
// Result<T, E2> whenever E2 is constructible from E1, which is how a layer
// wraps a lower layer's error in a case of its own.
//
// Accessing the value of an error result (or the error of a value result) is
// a programming error and asserts.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::core {

// The error half of a Result, as returned by `return Err(error)`.
template <class E>
struct [[nodiscard]] Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2>&& err) : state_(std::in_place_index<1>, std::move(err.error)) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Err<E2>& err) : state_(std::in_place_index<1>, err.error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when this holds an error.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Err<E2>&& err) : error_(std::move(err.error)), ok_(false) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Err<E2>& err) : error_(err.error), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace velkor::core

#define VELKOR_CONCAT_INNER_(a, b) a##b
#define VELKOR_CONCAT_(a, b) VELKOR_CONCAT_INNER_(a, b)

// Evaluates `expr` (a Result); returns its error from the enclosing function.
#define VELKOR_TRY(expr)                                          \
  do {                                                            \
    auto&& velkor_try_result_ = (expr);                           \
    if (!velkor_try_result_.ok())                                 \
      return ::velkor::core::Err{std::move(velkor_try_result_).error()}; \
  } while (0)

// Evaluates `expr` (a Result<T, E>); on success declares or assigns `lhs`
// from its value, else returns its error from the enclosing function.
#define VELKOR_ASSIGN_OR_RETURN(lhs, expr) \
  VELKOR_ASSIGN_OR_RETURN_IMPL_(VELKOR_CONCAT_(velkor_result_, __LINE__), lhs, expr)
#define VELKOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)        \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::velkor::core::Err{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
