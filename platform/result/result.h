/// \file
/// A value, or the message of the failure that kept it from being made: what a function returns
/// when failing is part of its job (bad input, a refused peer). Faults are exceptions instead.
/// A plain value; must be looked at, since dropping one drops a failure unseen.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::result {

/// The failure side of a result: a message for the log or for the caller's own message.
struct Failure {
  std::string message;  ///< what failed, in one line
  int code = 0;         ///< the number a peer gave the failure (a database server's error), or 0
};

/// `return Fail("...")` fits a Result of any value type.
inline Failure Fail(std::string message) { return Failure{std::move(message)}; }
/// As Fail, with the number that the peer gave the failure.
inline Failure Fail(std::string message, int code) { return Failure{std::move(message), code}; }

/// A value of type T, or the message of the failure that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  /// A success holding `value`.
  Result(T value) : value_(std::move(value)) {}
  /// A failure, with its message.
  Result(Failure failure) : error_(std::move(failure.message)), code_(failure.code) {}

  /// Whether the result holds a value.
  bool ok() const { return value_.has_value(); }
  /// As ok().
  explicit operator bool() const { return ok(); }
  /// The failure's message; empty on success.
  const std::string& error() const { return error_; }
  /// The failure's number, as Failure::code; 0 on success or when it has none.
  int code() const { return code_; }
  /// The failure again, to hand on up unchanged.
  Failure failure() const { return Failure{error_, code_}; }

  /// The value. Reading the value of a failed result is a fault in the caller
  /// (std::logic_error, with the failure's message).
  ///@{
  T& value() & { return check(), *value_; }
  const T& value() const& { return check(), *value_; }
  T&& value() && { return check(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  ///@}
  /// The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("value of a failed result: " + error_);
  }

  std::optional<T> value_;
  std::string error_;
  int code_ = 0;
};

/// A reference to a value held elsewhere, or the message of the failure that kept it from being
/// found: for a lookup that hands out what a longer-lived owner keeps (a context's value).
template <class T>
class [[nodiscard]] Result<T&> {
 public:
  /// A success referring to `value`, which must outlive the result.
  Result(T& value) : value_(&value) {}
  /// A failure, with its message.
  Result(Failure failure) : error_(std::move(failure.message)) {}

  /// Whether the result refers to a value.
  bool ok() const { return value_ != nullptr; }
  /// As ok().
  explicit operator bool() const { return ok(); }
  /// The failure's message; empty on success.
  const std::string& error() const { return error_; }
  /// The failure again, to hand on up unchanged.
  Failure failure() const { return Failure{error_}; }

  /// The value referred to. Reading it from a failed result is a fault in the caller
  /// (std::logic_error, with the failure's message).
  ///@{
  T& value() const { return check(), *value_; }
  T* operator->() const { return &value(); }
  T& operator*() const { return value(); }
  ///@}
  /// A copy of the value, or `fallback` on failure: a copy, since a fallback made for the call
  /// would not outlive it.
  std::remove_cv_t<T> value_or(std::remove_cv_t<T> fallback) const {
    return ok() ? *value_ : std::move(fallback);
  }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("value of a failed result: " + error_);
  }

  T* value_ = nullptr;
  std::string error_;
};

/// Success with nothing to carry, or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  /// A failure, with its message.
  Result(Failure failure)
      : failed_(true), error_(std::move(failure.message)), code_(failure.code) {}

  /// Whether the call succeeded.
  bool ok() const { return !failed_; }
  /// As ok().
  explicit operator bool() const { return ok(); }
  /// The failure's message; empty on success.
  const std::string& error() const { return error_; }
  /// The failure's number, as Failure::code; 0 on success or when it has none.
  int code() const { return code_; }
  /// The failure again, to hand on up unchanged.
  Failure failure() const { return Failure{error_, code_}; }

 private:
  bool failed_ = false;
  std::string error_;
  int code_ = 0;
};

/// What a call returns that succeeds with nothing to carry, or fails.
using Status = Result<void>;

}  // namespace platform::result
