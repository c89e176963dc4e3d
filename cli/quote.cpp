#include "cli/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace cli {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Inclusive, ascending, disjoint; generated at build time from UnicodeData.txt.
constexpr CodePointRange kPrintableRanges[] = {
#include "printable_ranges.inc"
};

bool isPrintable(char32_t codePoint) {
  const auto* after = std::upper_bound(
      std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
      [](char32_t cp, const CodePointRange& range) { return cp < range.first; });
  return after != std::begin(kPrintableRanges) && codePoint <= std::prev(after)->last;
}

void appendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// Appends a valid, non-printable code point in escaped form.
void appendEscaped(std::string& out, char32_t codePoint) {
  switch (codePoint) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (codePoint < 0x20 || codePoint == 0x7F) {
    appendHex(out, "\\x", codePoint, 2);
  } else if (codePoint <= 0xFFFF) {
    appendHex(out, "\\u", codePoint, 4);
  } else {
    appendHex(out, "\\U", codePoint, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const utf8::Decoded decoded = utf8::decode(text, 0);
    if (!decoded.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view encoded = text.substr(0, decoded.length);
    if (decoded.codePoint == '"' || decoded.codePoint == '\\') {
      out += '\\';
      out += encoded;
    } else if (isPrintable(decoded.codePoint)) {
      out += encoded;
    } else {
      appendEscaped(out, decoded.codePoint);
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

}  // namespace cli
