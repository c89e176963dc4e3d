#pragma once

// Escapes for control characters and for bytes that are not UTF-8, shared by the
// command line's %q quoting and the library's error texts: a text written with them
// shows as one line of valid UTF-8 and carries no terminal control sequence, whoever
// supplied it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

// Named inside the library's internal namespace for the reason given in common/utf8.h.
namespace edge::internal::escape {

// The C0 controls (below U+0020), DEL and the C1 controls (U+0080 to U+009F).
constexpr bool isControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Appends `prefix` and `value` as `digits` lower-case hexadecimal digits.
inline void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// Appends the escaped form of a code point: \a \b \f \n \r \t \v for those seven
// controls, \xNN for the other C0 controls and DEL, \uNNNN up to U+FFFF and
// \UNNNNNNNN above.
inline void appendEscaped(std::string& out, char32_t codePoint) {
  switch (codePoint) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (codePoint < 0x20 || codePoint == 0x7F) {
    appendHex(out, "\\x", codePoint, 2);
  } else if (codePoint <= 0xFFFF) {
    appendHex(out, "\\u", codePoint, 4);
  } else {
    appendHex(out, "\\U", codePoint, 8);
  }
}

// `text` with each control character (isControl) replaced by its escaped form and
// each byte that is not part of valid UTF-8 by \xNN, as the command line's %q quoting
// writes it, every other byte unchanged: the result is valid UTF-8 without a C0 or
// C1 control. A byte such as 0x9B, the 8-bit form of the terminal's CSI, never
// passes raw.
inline std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text, 0);
    if (!decoded.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
    } else if (isControl(decoded.codePoint)) {
      appendEscaped(out, decoded.codePoint);
    } else {
      out.append(text.substr(0, decoded.length));
    }
    text.remove_prefix(decoded.length);
  }
  return out;
}

}  // namespace edge::internal::escape
