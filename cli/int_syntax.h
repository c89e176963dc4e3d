#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

enum class IntSyntaxError { kNone, kParse, kRange };

// Parses an optionally signed (+ or -) integer: decimal without a leading
// zero; hex after 0x/0X; octal after 0o/0O or after a leading 0; binary after
// 0b/0B; or a lone 0. An underscore may stand only between two digits or
// between the prefix (including the leading 0 of octal) and the first digit.
//
// Errors are judged in this order: digits are scanned left to right into an
// unsigned 64-bit magnitude, and whichever comes first, a character that is
// not a digit of the base (kParse) or the magnitude exceeding 2^64-1
// (kRange), ends the scan; then misplaced underscores (kParse); then a value
// outside the int64_t range (kRange). `out` is written only on kNone.
IntSyntaxError parseInt64(std::string_view text, int64_t& out);

}  // namespace cli
