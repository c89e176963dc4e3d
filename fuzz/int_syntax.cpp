// The integer syntax of the port option, against a reference written from its grammar.

#include <cstdint>
#include <limits>
#include <optional>

#include "cli/int_syntax.h"
#include "fuzz/check.h"

namespace {

bool isDigitOf(char c, unsigned base) {
  // (c | 0x20) lowers an ASCII capital, so 'F' and 'f' both give 15; every other character gives
  // 16, which no base up to 16 accepts.
  const unsigned value = c >= '0' && c <= '9'                     ? c - '0'
                         : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                  : 16;
  return value < base;
}

// [+-]? then 0x/0X hex, 0o/0O octal, 0b/0B binary, 0 and octal, a lone 0, or decimal
// without a leading zero; "_" only between two digits or after a prefix.
bool matchesGrammar(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned base = 10;
  bool prefixed = false;
  if (text[0] == '0') {
    if (text.size() == 1) return true;
    // Any second character but x, o or b keeps base 8 and drops only the zero, so "017" reads 1
    // and 7 in octal; prefixed is set here too, so "0_17" passes.
    const char kind = static_cast<char>(text[1] | 0x20);
    base = kind == 'x' ? 16 : kind == 'b' ? 2 : 8;
    text.remove_prefix(kind == 'x' || kind == 'o' || kind == 'b' ? 2 : 1);
    prefixed = true;
  }
  bool afterDigit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // An underscore needs a digit just before it or must stand first after a prefix; clearing
      // afterDigit refuses "1__2" while "0x_f" passes.
      if (!(afterDigit || (prefixed && i == 0))) return false;
      afterDigit = false;
    } else if (isDigitOf(text[i], base)) {
      afterDigit = true;
    } else {
      return false;
    }
  }
  // Ending on a digit refuses "0x" alone, "-" alone and a trailing underscore.
  return afterDigit;
}

// The value of a text the grammar accepts, or nothing when it lies outside int64_t.
std::optional<std::int64_t> referenceValue(std::string_view text) {
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  unsigned base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char kind = static_cast<char>(text[1] | 0x20);
    base = kind == 'x' ? 16 : kind == 'o' ? 8 : kind == 'b' ? 2 : 8;
    text.remove_prefix(kind == 'x' || kind == 'o' || kind == 'b' ? 2 : 1);
  }
  // The loop stops once the magnitude passes 2^64, so it never overflows: at most 2^64 × 16 + 15
  // is ever held.
  unsigned __int128 magnitude = 0;
  for (const char c : text) {
    if (c == '_') continue;
    const unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    magnitude = magnitude * base + digit;
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach one past INT64_MAX: "-9223372036854775808" is in range, the same
  // digits without "-" are not.
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                  : static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  std::int64_t value = 0;
  const cli::IntSyntaxError error = cli::parseInt64(text, value);
  // Text outside the grammar may be refused with any error; inside it, only a value beyond int64_t
  // may be refused, and then only as kRange.
  if (!matchesGrammar(text)) {
    fuzz::check(error != cli::IntSyntaxError::kNone, "accepted outside the grammar");
    return 0;
  }
  const std::optional<std::int64_t> expected = referenceValue(text);
  if (!expected) {
    fuzz::check(error == cli::IntSyntaxError::kRange, "out of range but not refused as such");
    return 0;
  }
  fuzz::check(error == cli::IntSyntaxError::kNone && value == *expected, "wrong value");
  return 0;
}
