// A value or an error: the shape of every handler's answer, and of every fallible step.
// The error is a text (`Err`, made with `err`) unless a part keeps its failures typed
// until they reach the page (the cloud client's `AuthError`, `ApiError`).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tallow {

struct Err {
  std::string text;
};

inline Err err(std::string text) {
  return Err{std::move(text)};
}

struct Done {};  // the value of a result that carries nothing on success

template <class T, class E = Err>
class [[nodiscard]] Result {
  static constexpr bool kText = std::is_same_v<E, Err>;

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error: its text for `Err`, else the typed error itself.
  decltype(auto) error() & {
    if constexpr (kText)
      return (std::get<1>(v_).text);
    else
      return (std::get<1>(v_));
  }
  decltype(auto) error() const& {
    if constexpr (kText)
      return (std::get<1>(v_).text);
    else
      return (std::get<1>(v_));
  }
  decltype(auto) error() && {
    if constexpr (kText)
      return std::move(std::get<1>(v_).text);
    else
      return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const& {
    if constexpr (std::is_same_v<E, Err>)
      return (e_->text);
    else
      return (*e_);
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace tallow
