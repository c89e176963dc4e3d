#include "cli/int_syntax.h"

#include <limits>

namespace cli {
namespace {

// The value of `c` as a digit in bases up to 36; 36 or more when it is none.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

struct Digits {
  unsigned base;
  std::string_view text;  // digits and underscores after the prefix
  bool afterPrefix;       // a prefix (0x, 0o, 0b or octal 0) precedes `text`
};

// Splits an unsigned number into its base and the text after the prefix.
Digits splitPrefix(std::string_view text) {
  if (text.size() >= 3 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        return {16, text.substr(2), true};
      case 'o':
      case 'O':
        return {8, text.substr(2), true};
      case 'b':
      case 'B':
        return {2, text.substr(2), true};
    }
  }
  if (!text.empty() && text[0] == '0') return {8, text.substr(1), true};
  return {10, text, false};
}

// True when every underscore stands between two digits, or between the
// prefix and a digit. Only called on text made of digits and underscores.
bool underscoresPlaced(const Digits& digits) {
  bool afterDigit = digits.afterPrefix;
  for (char c : digits.text) {
    const bool underscore = c == '_';
    if (underscore && !afterDigit) return false;
    afterDigit = !underscore;
  }
  return afterDigit;
}

struct Magnitude {
  IntSyntaxError error;
  uint64_t value;
};

Magnitude scanMagnitude(const Digits& digits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : digits.text) {
    if (c == '_') continue;
    const unsigned digit = digitValue(c);
    if (digit >= digits.base) return {IntSyntaxError::kParse, 0};
    if (value > (kMax - digit) / digits.base) return {IntSyntaxError::kRange, 0};
    value = value * digits.base + digit;
  }
  return {IntSyntaxError::kNone, value};
}

}  // namespace

IntSyntaxError parseInt64(std::string_view text, int64_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty()) return IntSyntaxError::kParse;

  const Digits digits = splitPrefix(text);
  const Magnitude magnitude = scanMagnitude(digits);
  if (magnitude.error != IntSyntaxError::kNone) return magnitude.error;
  if (!underscoresPlaced(digits)) return IntSyntaxError::kParse;

  constexpr auto kMaxPositive = uint64_t{std::numeric_limits<int64_t>::max()};
  if (magnitude.value > kMaxPositive + (negative ? 1 : 0)) return IntSyntaxError::kRange;
  // Conversion to int64_t wraps modulo 2^64, which also yields INT64_MIN.
  out = static_cast<int64_t>(negative ? 0 - magnitude.value : magnitude.value);
  return IntSyntaxError::kNone;
}

}  // namespace cli
