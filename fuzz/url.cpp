// URLs and password masking: masking always removes the password the URL parser finds,
// and a message quoting the URL keeps no trace of it. References resolve against a URL.

#include <optional>

#include "edge/internal/url.h"
#include "fuzz/check.h"

namespace {

std::optional<edge::internal::UrlParts> parsed(const std::string& text) {
  edge::Result<edge::internal::UrlParts> parts = edge::internal::parseUrl(text);
  if (!parts.ok()) return std::nullopt;
  return parts.value();
}

// Scheme letters, ":" and slashes: all a refused text keeps before its last "@".
bool isSchemePrefix(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return text.empty();
  constexpr std::string_view kSchemeCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  return text.find_first_not_of(kSchemeCharacters) == colon &&
         text.find_first_not_of('/', colon + 1) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string url(fuzz::asText(data, size));
  const std::string masked = edge::internal::withoutPassword(url);
  const std::optional<edge::internal::UrlParts> parts = parsed(url);

  if (const std::optional<edge::internal::UrlParts> maskedParts = parsed(masked)) {
    fuzz::check(maskedParts->password.empty() || maskedParts->password == "***" ||
                    (parts && parts->password.empty() && maskedParts->password == parts->password),
                "a password survives masking", masked);
  } else if (const std::size_t at = masked.rfind('@'); at != std::string::npos && !parts) {
    std::string_view before = std::string_view(masked).substr(0, at);
    fuzz::check(before.ends_with("***"), "a refused text keeps its user information", masked);
    before.remove_suffix(3);
    fuzz::check(isSchemePrefix(before), "a refused text keeps more than its scheme", masked);
  }
  // A Location header resolves against any URL, and one without a colon stays on the
  // URL's scheme and host.
  const edge::Result<std::string> resolved =
      edge::internal::resolveReference("https://h/a/b?q", url);
  fuzz::check(resolved.ok(), "a reference does not resolve", url);
  if (url.find(':') == std::string::npos && !url.starts_with("//")) {
    fuzz::check(resolved.value().starts_with("https://h/"), "a relative reference leaves the host",
                resolved.value());
  }
  if (!parts) return 0;
  fuzz::check(parts->password.empty() || parts->password == "***" || masked != url,
              "the password is shown", masked);
  if (parts->password.empty() || parts->password.find('*') != std::string::npos) return 0;
  const std::string message = edge::internal::withoutPasswordOf("proxy '" + url + "' refused", url);
  fuzz::check(message.find(parts->password) == std::string::npos, "a quoted password survives",
              message);
  return 0;
}
