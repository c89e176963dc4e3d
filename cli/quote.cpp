/*
 * Renders text as a double-quoted string, walking it one UTF-8 sequence at a time with the shared
 * decoder and escaper. A binary search over a sorted table of printable code-point ranges decides
 * which code points pass unchanged.
 */
#include "cli/quote.h"

#include <algorithm>
#include <iterator>

#include "common/escape.h"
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
  // upper_bound finds the first range starting above codePoint, so only the range before it can
  // hold codePoint; when every range starts above it, after is begin and the code point is not
  // printable.
  const auto* after =
      std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), codePoint,
                       [](char32_t cp, const CodePointRange& range) { return cp < range.first; });
  return after != std::begin(kPrintableRanges) && codePoint <= std::prev(after)->last;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const edge::internal::utf8::Decoded decoded = edge::internal::utf8::decode(text, 0);
    if (!decoded.valid) {
      // An invalid byte is escaped on its own and skipped, so decoding resumes at the very next
      // byte and valid text after it is kept.
      edge::internal::escape::appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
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
      edge::internal::escape::appendEscaped(out, decoded.codePoint);
    }
    text.remove_prefix(decoded.length);
  }
  out += '"';
  return out;
}

}  // namespace cli
