/// \file
/// A value, or the message of the failure that kept it from being made: what a function returns
/// when failing is part of its job (bad input, a refused peer). Faults are exceptions instead.
/// A plain value; must be looked at, since dropping one drops a failure unseen.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform::result {

/// The failure side of a result: a message for the log or for the caller's own message.
struct Failure {
  std::string message;
};

/// `return Fail("...")` fits a Result of any value type.
inline Failure Fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : error_(std::move(failure.message)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  /// The failure's message; empty on success.
  const std::string& error() const { return error_; }
  /// The failure again, to hand on up unchanged.
  Failure failure() const { return Failure{error_}; }

  /// Reading the value of a failed result is a fault in the caller.
  T& value() & { return check(), *value_; }
  const T& value() const& { return check(), *value_; }
  T&& value() && { return check(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  /// The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw std::logic_error("value of a failed result: " + error_);
  }

  std::optional<T> value_;
  std::string error_;
};

/// Success with nothing to carry, or a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), error_(std::move(failure.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Failure failure() const { return Failure{error_}; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace platform::result
