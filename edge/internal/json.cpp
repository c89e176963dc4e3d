#include "edge/internal/json.h"

#include "common/utf8.h"

namespace edge::internal::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t codePoint) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(codePoint >> shift) & 0xF];
}

// The escape for an ASCII byte, or nullptr when it is written as it is.
const char* asciiEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool needsUnicodeEscape(unsigned char byte) {
  // Besides the control bytes, '<', '>' and '&' are escaped too, so the output can be embedded in
  // HTML without those characters appearing literally.
  return byte < 0x20 || byte == '<' || byte == '>' || byte == '&';
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Decoded decoded = utf8::decode(text, pos);
    if (decoded.codePoint < 0x80) {
      const auto byte = static_cast<unsigned char>(decoded.codePoint);
      if (const char* escape = asciiEscape(byte)) {
        out += escape;
      } else if (needsUnicodeEscape(byte)) {
        appendUnicodeEscape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
    } else if (!decoded.valid || decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      appendUnicodeEscape(out, decoded.codePoint);
    } else {
      // Copies the original bytes of a valid multi-byte character rather than re-encoding it.
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  out += '"';
}

std::string quoteString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

}  // namespace edge::internal::json
