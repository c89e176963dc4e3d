#pragma once

// ASCII letter case, the only case the protocols here fold: host names, header names,
// JSON member names; and hexadecimal digits.

#include <algorithm>
#include <string>
#include <string_view>

namespace edge::internal {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

inline bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return suffix.size() <= text.size() &&
         equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// The value of a hexadecimal digit, or -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace edge::internal
