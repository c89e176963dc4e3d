#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace edge::internal {

// Splits at every separator; empty fields are kept and nothing is trimmed, so the
// result always holds at least one field.
inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    fields.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

}  // namespace edge::internal
