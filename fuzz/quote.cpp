// %q quoting: the quoted text is printable, and reading its escapes back gives the
// original bytes.

#include <optional>

#include "cli/quote.h"
#include "common/utf8.h"
#include "fuzz/check.h"

namespace {

// Reads lower-case hexadecimal only. unquote asks for at most 8 digits, so the value is at most
// 0xFFFFFFFF.
std::optional<unsigned long> hexNumber(std::string_view digits) {
  unsigned long value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;  // quote writes lower-case digits only
    value = value * 16 + static_cast<unsigned long>(digit);
  }
  return value;
}

// The bytes a %q-quoted text stands for, or nothing when it is malformed.
std::optional<std::string> unquote(std::string_view quoted) {
  // The text must start and end with a quote, and a bare quote inside the body is malformed.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '"') return std::nullopt;
    if (body[i] != '\\') {
      out += body[i++];
      continue;
    }
    // A backslash at the very end of the body has no escape letter after it, so the text is
    // malformed.
    if (++i == body.size()) return std::nullopt;
    const char kind = body[i++];
    // simple and meant run in parallel. The letter found at position at stands for the byte at
    // that position, so 'n' at 3 gives '\n'.
    const std::string_view simple = "abfnrtv\\\"";
    const std::string_view meant = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t at = simple.find(kind); at != std::string_view::npos) {
      out += meant[at];
      continue;
    }
    const std::size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0 || i + width > body.size()) return std::nullopt;
    const std::optional<unsigned long> value = hexNumber(body.substr(i, width));
    if (!value) return std::nullopt;
    i += width;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      edge::internal::utf8::append(out, *value);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string quoted = cli::quote(text);
  // Each code point of the quoted text must decode as UTF-8 and lie at or above 0x20, other than
  // 0x7F.
  for (std::size_t i = 0; i < quoted.size();) {
    const edge::internal::utf8::Decoded decoded = edge::internal::utf8::decode(quoted, i);
    fuzz::check(decoded.valid, "quoted text is not UTF-8", quoted);
    fuzz::check(decoded.codePoint >= 0x20 && decoded.codePoint != 0x7F,
                "quoted text holds a control character", quoted);
    i += decoded.length;
  }
  const std::optional<std::string> back = unquote(quoted);
  // A malformed quote gives nothing, which never equals the input, so that case fails here as
  // well.
  fuzz::check(back == std::string(text), "quoted text does not read back", quoted);
  return 0;
}
