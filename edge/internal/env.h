#pragma once

// The one reader of the process environment. Each variable is read where its value
// is needed, at the moment it is needed, never cached here.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

namespace edge::internal::env {

// The variable's value, or nothing when it is not set (set but empty is a value).
inline std::optional<std::string> lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variable's value; unset and empty alike give "".
inline std::string value(const char* name) { return lookup(name).value_or(""); }

// The value of the first of `names` that is set and not empty, or "".
inline std::string firstNonEmpty(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::string text = value(name); !text.empty()) return text;
  }
  return "";
}

}  // namespace edge::internal::env
