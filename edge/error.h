#pragma once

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
      : message_(std::move(context)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  std::string text() const {
    return cause_ ? message_ + ": " + cause_->text() : message_;
  }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// What an operation that yields nothing returns: no value on success.
using MaybeError = std::optional<Error>;

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace edge
