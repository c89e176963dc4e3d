#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 decoding and encoding. The library's error escaping uses it and the command
// line's quoting borrows it; it is named inside the library's internal namespace
// because that is where it is compiled into the archive (any copy an inline call
// leaves there must not carry a generic name such as utf8::decode into a host's link),
// and cli/ reaches it by that name like any other user of library internals.
namespace edge::internal::utf8 {

struct Decoded {
  char32_t codePoint;  // U+FFFD when !valid
  std::size_t length;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the UTF-8 sequence that starts at text[pos] (pos < text.size()).
// Only well-formed sequences count as valid: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. An invalid sequence consumes a
// single byte, so the caller treats each offending byte on its own.
inline Decoded decode(std::string_view text, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  constexpr Decoded kInvalid{U'\uFFFD', 1, false};
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (pos + length > text.size()) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byteAt(pos + i);
    if ((next & 0xC0) != 0x80) return kInvalid;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return kInvalid;
  }
  return {codePoint, length, true};
}

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `out`.
inline void append(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace edge::internal::utf8
