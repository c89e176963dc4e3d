#pragma once

// One text for either outcome of a call, so that one table column states what a case
// expects whether it succeeds or fails: "=" and the value's text on success, "!" and
// the error's text on failure.

#include <string>
#include <string_view>

#include "edge/error.h"

namespace testsupport {

// "=" and `valueText(result.value())`, or "!" and the error's text.
template <typename T, typename ValueText>
std::string outcome(const edge::Result<T>& result, ValueText valueText) {
  if (!result.ok()) return "!" + result.error().text();
  return "=" + std::string(valueText(result.value()));
}

inline std::string outcome(const edge::Result<std::string>& result) {
  return outcome(result, [](const std::string& value) { return value; });
}

// "=" and `success` (what the call produced besides no error), or "!" and the error's
// text.
inline std::string outcome(const edge::MaybeError& error, std::string_view success) {
  return error ? "!" + error->text() : "=" + std::string(success);
}

}  // namespace testsupport
