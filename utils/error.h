#pragma once

#include <cstdarg>
#include <string>
#include <utility>
#include <variant>

namespace tarvi {

/// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

/// Either success (empty) or one fixed English message. True when it holds an error.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  /// An error whose message is the printf-style format filled in.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  /// Same error kind, message "context: <inner message>". Wrapping success stays success.
  Error Wrap(const std::string& context) const {
    return set_ ? Error(context + ": " + message_) : Error();
  }

  explicit operator bool() const { return set_; }
  const std::string& Message() const { return message_; }
  bool operator==(const Error& other) const {
    return set_ == other.set_ && message_ == other.message_;
  }

 private:
  std::string message_;
  bool set_ = false;
};

/// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool Ok() const { return std::holds_alternative<T>(v_); }
  T& Value() { return std::get<T>(v_); }
  const T& Value() const { return std::get<T>(v_); }
  T TakeValue() { return std::move(std::get<T>(v_)); }
  Error Err() const { return Ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarvi
