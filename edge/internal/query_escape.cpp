/*
 * Escapes a query component one byte at a time, the way HTML forms encode one: unreserved bytes
 * stay, a space becomes "+", and every other byte becomes "%" and two upper-case hex digits.
 */
#include "edge/internal/query_escape.h"

namespace edge::internal {
namespace {

bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
}

}  // namespace

std::string queryEscape(std::string_view text) {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble, then low: "/" (0x2F) becomes "%2F", and each byte of a multi-byte character
      // gets its own escape.
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
  }
  return out;
}

}  // namespace edge::internal
