#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace edge {

// An error value: a message of its own and, optionally, the error it wraps.
// Its text is the message, then ": " and the cause's text when there is a cause.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string context, Error cause)
      : message_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  std::string text() const { return cause_ ? message_ + ": " + cause_->text() : message_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// What an operation that yields nothing returns: no value on success, otherwise the
// error. It is a std::optional<Error> in all but name, and a call that drops it draws
// a compiler warning.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  // A std::optional<Error> converts, as it did when MaybeError was its alias.
  MaybeError(std::optional<Error> error) : std::optional<Error>(std::move(error)) {}
};

namespace internal {

// Ends the process after writing `what` (and the error's text, when there is one) to
// standard error: the reaction to a Result used against its contract.
[[noreturn]] inline void resultMisused(const char* what, const Error* error) {
  std::fputs(what, stderr);
  if (error != nullptr) std::fputs(error->text().c_str(), stderr);
  std::fputs("\n", stderr);
  std::abort();
}

}  // namespace internal

// A value or the error that prevented it; a call that drops it draws a compiler
// warning. Check ok() first: value() on an error and error() on a value are contract
// violations, not exceptions. Each ends the process (std::abort) after writing to
// standard error "edge::Result::value() called on an error: <the error's text>" or
// "edge::Result::error() called on a value".
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() & { return *valueOrAbort(); }
  const T& value() const& { return *valueOrAbort(); }
  T&& value() && { return std::move(*valueOrAbort()); }
  const Error& error() const {
    const Error* error = std::get_if<1>(&state_);
    if (error == nullptr) {
      internal::resultMisused("edge::Result::error() called on a value", nullptr);
    }
    return *error;
  }

 private:
  T* valueOrAbort() { return const_cast<T*>(std::as_const(*this).valueOrAbort()); }
  const T* valueOrAbort() const {
    const T* value = std::get_if<0>(&state_);
    if (value == nullptr) {
      internal::resultMisused("edge::Result::value() called on an error: ",
                              std::get_if<1>(&state_));
    }
    return value;
  }

  std::variant<T, Error> state_;
};

}  // namespace edge
