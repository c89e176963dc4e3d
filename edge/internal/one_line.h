#pragma once

// Error texts that stay on one line: servers, the environment and the caller supply
// texts that reach error messages, and a line feed or escape sequence in one of them
// must not forge lines or terminal controls wherever the message is shown.

#include <string>
#include <string_view>
#include <utility>

#include "common/escape.h"
#include "edge/error.h"

namespace edge::internal {

// `error` with the control characters and the bytes that are not UTF-8 of each of its
// messages escaped (escape::escapeControls), its chain of causes kept. A message of
// valid UTF-8 without control characters is unchanged.
inline Error oneLine(const Error& error) {
  std::string message = escape::escapeControls(error.message());
  if (error.cause() == nullptr) return Error(std::move(message));
  return Error(std::move(message), oneLine(*error.cause()));
}

// `result`, its error passed through oneLine.
template <typename T>
Result<T> oneLine(Result<T> result) {
  if (result.ok()) return result;
  return oneLine(result.error());
}

// `text` in double quotes, with a backslash before each '"' and '\\', and control
// characters and bytes that are not UTF-8 escaped, so that a message shows exactly
// where the text starts and ends.
inline std::string quoted(std::string_view text) {
  std::string withQuotesEscaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') withQuotesEscaped += '\\';
    withQuotesEscaped += c;
  }
  return "\"" + escape::escapeControls(withQuotesEscaped) + "\"";
}

}  // namespace edge::internal
