#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// The error convention at component boundaries: an operation that can fail returns a Status
// (or a Result<T> when it also yields a value) carrying what kind of failure it was and a
// message for the log or the user. Callers branch on the kind, never on the message text.
// Inside a module, exceptions remain the tool; they are turned into a Status where a
// component hands its outcome to another.

namespace delvanook {

// What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind {
  ok,                 // no error
  invalid_argument,   // the caller asked for something malformed or unknown
  not_found,          // a file, model, device or entry does not exist
  network,            // a connection, timeout or HTTP failure
  io,                 // reading or writing local storage failed
  out_of_memory,      // an allocation or device memory ran out
  unavailable,        // the feature or device is not usable in this build or right now
  cancelled,          // stopped on request
  failed,             // anything else
};

// "ok", "invalid_argument", "not_found", ... (for logs and tests).
const char* error_kind_name(ErrorKind kind);

// Success, or a failure with its kind and message. Cheap to copy; thread-compatible.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status success() { return Status(); }
  static Status error(ErrorKind kind, std::string message) {
    Status s;
    s.kind_ = kind == ErrorKind::ok ? ErrorKind::failed : kind;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return kind_ == ErrorKind::ok; }
  explicit operator bool() const { return ok(); }
  ErrorKind kind() const { return kind_; }
  // Empty on success.
  const std::string& message() const { return message_; }

  bool operator==(const Status&) const = default;

 private:
  ErrorKind kind_ = ErrorKind::ok;
  std::string message_;
};

// An exception that carries its kind, for modules that throw inside and hand a Status out at
// their boundary (status_from_exception). Immutable; thread-compatible.
class StatusError : public std::runtime_error {
 public:
  explicit StatusError(const std::string& message, ErrorKind kind = ErrorKind::failed)
      : std::runtime_error(message), kind_(kind == ErrorKind::ok ? ErrorKind::failed : kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The Status of a caught exception: a StatusError's own kind, out_of_memory for
// std::bad_alloc, failed for anything else; the message is what().
Status status_from_exception(const std::exception& error);

// A value, or the Status that says why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit on purpose
    if (status_.ok()) status_ = Status::error(ErrorKind::failed, "no value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Success when a value is present.
  const Status& status() const { return status_; }
  ErrorKind kind() const { return status_.kind(); }
  const std::string& message() const { return status_.message(); }

  // The value; throws std::logic_error when there is none.
  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  T& checked() {
    if (!value_) throw std::logic_error("Result has no value: " + status_.message());
    return *value_;
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace delvanook
