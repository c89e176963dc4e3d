#include "edge/internal/pem.h"

#include <array>
#include <cstdint>
#include <optional>

namespace edge::internal::pem {
namespace {

constexpr std::array<std::string_view, 2> kCertificateLabels = {"CERTIFICATE", "X509 CERTIFICATE"};

constexpr std::int8_t kSkipped = -1;  // a blank between base64 characters
constexpr std::int8_t kPadding = -2;  // "="
constexpr std::int8_t kInvalid = -3;

// What each byte is in a block's body: its 6-bit value, or one of the above.
constexpr std::array<std::int8_t, 256> kBase64 = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (const char blank : {' ', '\t', '\r', '\n'}) {
    table[static_cast<unsigned char>(blank)] = kSkipped;
  }
  table['='] = kPadding;
  return table;
}();

// The bytes of a block's base64 body, or nothing when it holds anything but base64,
// blanks and line breaks, or padding that is not at its end or leaves a partial quartet.
std::optional<std::string> decoded(std::string_view body) {
  std::string out(body.size() / 4 * 3 + 3, '\0');
  char* next = out.data();
  std::uint32_t bits = 0;
  int count = 0;    // characters of the quartet read, padding included
  int padding = 0;  // of the quartet; 3 once a quartet with padding has ended
  for (const char c : body) {
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value >= 0 && padding == 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    } else if (value == kSkipped) {
      continue;
    } else if (value == kPadding && count >= 2 && padding < 2) {
      bits <<= 6;
      ++padding;
    } else {
      return std::nullopt;
    }
    if (++count < 4) continue;
    *next++ = static_cast<char>(bits >> 16);
    if (padding < 2) *next++ = static_cast<char>(bits >> 8);
    if (padding < 1) *next++ = static_cast<char>(bits);
    if (padding > 0) padding = 3;
    bits = 0;
    count = 0;
  }
  if (count != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

// The label of a "-----BEGIN <label>-----" line (blanks and its line feed after it
// allowed), or nothing.
std::optional<std::string_view> beginLabel(std::string_view line) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  while (!line.empty() && kBase64[static_cast<unsigned char>(line.back())] == kSkipped) {
    line.remove_suffix(1);
  }
  if (line.size() < kBegin.size() + kDashes.size() || !line.starts_with(kBegin) ||
      !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

bool isCertificateLabel(std::string_view label) {
  for (const std::string_view known : kCertificateLabels) {
    if (label == known) return true;
  }
  return false;
}

// Where the line after `position` starts, or the text's size.
std::size_t nextLine(std::string_view text, std::size_t position) {
  const std::size_t feed = text.find('\n', position);
  return feed == std::string_view::npos ? text.size() : feed + 1;
}

}  // namespace

std::vector<std::string> certificates(std::string_view text) {
  std::vector<std::string> found;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t body = nextLine(text, line);
    const std::optional<std::string_view> label = beginLabel(text.substr(line, body - line));
    line = body;
    if (!label || !isCertificateLabel(*label)) continue;
    const std::string end = "\n-----END " + std::string(*label) + "-----";
    const std::size_t endAt = text.find(end, body - 1);
    if (endAt == std::string_view::npos) break;
    if (std::optional<std::string> der = decoded(text.substr(body, endAt - body + 1))) {
      found.push_back(std::move(*der));
    }
    line = nextLine(text, endAt + 1);
  }
  return found;
}

}  // namespace edge::internal::pem
