#pragma once

// Result<T, E>: a value or an error. Failures travel as values; no exception
// crosses a subsystem boundary.
//
//   Result<int, std::string> parse(...) {
//     if (bad) return Err(std::string("bad input"));
//     return 42;
//   }
//
// VOXMERIN_TRY(result) hands the error of a failed Result on to the caller
// of the enclosing function. On a Result just made it is an expression that
// yields the value (moved out); on a named Result it only checks, and the
// value stays where it is:
//
//   VOXMERIN_TRY(write_header(out));
//   auto devices = VOXMERIN_TRY(enumerate_input_devices(host));
//   use(devices);
//   auto config = read_config(path);
//   VOXMERIN_TRY(config);
//   use(*config);
//
// Keep a yielding VOXMERIN_TRY the whole initialiser or argument of its own
// statement: a return from the middle of a larger expression skips
// destructors of its earlier temporaries with some clang versions.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace voxmerin {

template <class E>
struct Err {
  // A constructor rather than aggregate initialisation, so that Err(value)
  // also compiles with clang 14 (no parenthesised aggregate init there).
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                     !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result& other) const = default;

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, const F&>>>
  Result(const Err<F>& e) : e_(e.error) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F>&& e) : e_(std::move(e.error)) {}

  bool ok() const noexcept { return !e_.has_value(); }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

  bool operator==(const Result& other) const = default;

 private:
  std::optional<E> e_;
};

// The success value of a Result<void, E>.
struct Ok {
  template <class E>
  operator Result<void, E>() const {
    return {};
  }
};

namespace detail {

// What VOXMERIN_TRY yields once the Result has passed: the value of a
// temporary (moved out), nothing for a named Result or a Result<void, E>.
template <class R>
auto try_value(R&& result) {
  using Value = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_lvalue_reference_v<R> || std::is_void_v<Value>) {
    return;
  } else {
    return Value(std::move(result).value());
  }
}

}  // namespace detail

}  // namespace voxmerin

// Returns Err(error) from the enclosing function when `result` failed (the
// error is moved out of it); otherwise yields detail::try_value. A GCC/Clang
// statement expression; __extension__ keeps -Wpedantic quiet about it.
#define VOXMERIN_TRY(...)                                                                               \
  __extension__({                                                                                       \
    auto&& voxmerin_try_result_ = (__VA_ARGS__);                                                        \
    if (!voxmerin_try_result_) return ::voxmerin::Err(std::move(voxmerin_try_result_).error());         \
    ::voxmerin::detail::try_value(static_cast<decltype(voxmerin_try_result_)&&>(voxmerin_try_result_)); \
  })
