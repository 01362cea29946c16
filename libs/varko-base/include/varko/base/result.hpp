// The one result type of the project: a value or a component's own error.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace varko {

// Wraps an error so that it can be returned where a Result is expected:
//   return varko::err(Error::Format);
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : data_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : data_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : data_(std::in_place_index<1>, e.error) {}  // NOLINT

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(data_); }
  const E& error() const& { assert(!ok()); return std::get<1>(data_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : error_(std::move(e.error)), ok_(false) {}  // NOLINT
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : error_(e.error), ok_(false) {}  // NOLINT

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }

  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace varko

#define VARKO_CONCAT_INNER(a, b) a##b
#define VARKO_CONCAT(a, b) VARKO_CONCAT_INNER(a, b)

// VARKO_TRY(auto x, expr): evaluates expr (a Result); on failure returns its
// error from the enclosing function, otherwise declares x with the value.
#define VARKO_TRY(decl, expr)                                          \
  auto&& VARKO_CONCAT(varko_try_, __LINE__) = (expr);                  \
  if (!VARKO_CONCAT(varko_try_, __LINE__))                             \
    return ::varko::err(std::move(VARKO_CONCAT(varko_try_, __LINE__)).error()); \
  decl = std::move(VARKO_CONCAT(varko_try_, __LINE__)).value()

// VARKO_TRY_VOID(expr): the same for a Result<void, E>.
#define VARKO_TRY_VOID(expr)                                           \
  do {                                                                 \
    auto&& varko_try_void_ = (expr);                                   \
    if (!varko_try_void_) return ::varko::err(std::move(varko_try_void_).error()); \
  } while (0)
