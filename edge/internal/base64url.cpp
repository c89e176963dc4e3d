/*
 * Converts between bytes and base64 text. Decoding accepts only the URL-safe alphabet, while one
 * encoder serves both alphabets, and the standard form adds '=' padding afterwards. Both
 * directions use the same bit accumulator, taking six or eight bits from just below the newest
 * bits as they gather.
 */
#include "edge/internal/base64url.h"

#include <cstdint>

namespace edge::internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64Url(std::string_view text) {
  // With remainder 1 the last character adds only six bits, too few for another byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (const char c : text) {
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out += static_cast<char>((bits >> bitCount) & 0xFF);
    }
  }
  return out;
}

namespace {

// The bytes in base64 with `alphabet`, unpadded.
std::string encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  // (n*4+2)/3 is the unpadded length, and the +2 leaves room for padding. For example, 4 bytes
  // give (16+2)/3 = 6 characters, padded to 8.
  out.reserve((bytes.size() * 4 + 2) / 3 + 2);
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    bitCount += 8;
    while (bitCount >= 6) {
      bitCount -= 6;
      out += alphabet[(bits >> bitCount) & 0x3F];
    }
  }
  // Two or four leftover bits are shifted up to fill one last character, with zero bits below
  // them.
  if (bitCount > 0) out += alphabet[(bits << (6 - bitCount)) & 0x3F];
  return out;
}

}  // namespace

std::string encodeBase64Url(std::string_view bytes) { return encode(bytes, kAlphabet); }

std::string encodeBase64(std::string_view bytes) {
  std::string out = encode(bytes, kStandardAlphabet);
  // Pads to a multiple of four. For example, 6 characters give (4-2)%4 = 2 '=' signs, and 8
  // characters give none.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

}  // namespace edge::internal
