#include "edge/internal/pem.h"

#include <algorithm>
#include <array>
#include <optional>

#include "edge/internal/base64url.h"

namespace edge::internal::pem {
namespace {

constexpr std::array<std::string_view, 2> kCertificateLabels = {"CERTIFICATE", "X509 CERTIFICATE"};

// `line` without the spaces, tabs and carriage returns at its end.
std::string_view trimmedEnd(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The label of a "-----BEGIN <label>-----" line, or nothing.
std::optional<std::string_view> beginLabel(std::string_view line) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  line = trimmedEnd(line);
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
      line.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

bool isEnd(std::string_view line, std::string_view label) {
  line = trimmedEnd(line);
  return line.size() == label.size() + 14 && line.starts_with("-----END ") &&
         line.substr(9, label.size()) == label && line.ends_with("-----");
}

bool isCertificateLabel(std::string_view label) {
  for (const std::string_view known : kCertificateLabels) {
    if (label == known) return true;
  }
  return false;
}

// The lines of a text, one at a time, without their line feeds.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    if (position_ >= text_.size()) return std::nullopt;
    const std::size_t end = std::min(text_.find('\n', position_), text_.size());
    const std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::vector<std::string> certificates(std::string_view text) {
  std::vector<std::string> found;
  Lines lines(text);
  while (const std::optional<std::string_view> line = lines.next()) {
    const std::optional<std::string_view> label = beginLabel(*line);
    if (!label || !isCertificateLabel(*label)) continue;
    std::string base64;
    bool ended = false;
    while (const std::optional<std::string_view> body = lines.next()) {
      if (isEnd(*body, *label)) {
        ended = true;
        break;
      }
      for (const char c : *body) {
        if (c != ' ' && c != '\t' && c != '\r') base64 += c;
      }
    }
    if (!ended) break;
    if (std::optional<std::string> der = decodeBase64(base64)) found.push_back(std::move(*der));
  }
  return found;
}

}  // namespace edge::internal::pem
