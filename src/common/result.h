// The one result type for operations that can fail, across subsystems.
//
// A `status` is either ok or a failure carrying one line of text for a
// person: the step that failed, the file or peer it concerned, and the
// system's reason, e.g. "write db.qeldb.tmp: No space left on device". It
// never holds a secret (the cipher key is never put into one).
//
// A `result<T>` is a T or a failed status. Both are [[nodiscard]]: a failure
// that nobody looks at is a bug.
#ifndef VALUE_COMMON_RESULT_H_
#define VALUE_COMMON_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class [[nodiscard]] status {
 public:
  status() = default;  // ok
  static status failure(std::string message) { return status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The failure's text; empty when ok.
  const std::string& message() const { return message_; }

  // The same failure with context put in front: "cannot save db.qeldb: " + message.
  status with_context(std::string_view context) const {
    if (ok()) return *this;
    return failure(std::string(context) + message_);
  }

 private:
  explicit status(std::string message) : message_(std::move(message)), failed_(true) {}
  std::string message_;
  bool failed_ = false;
};

inline status ok_status() { return status(); }

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  result(status failed) : status_(std::move(failed)) { assert(!status_.ok()); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const status& error() const { return status_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  status status_;
};

#endif  // VALUE_COMMON_RESULT_H_
