#include "edge/internal/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "edge/internal/ascii.h"

namespace edge {
namespace {

constexpr std::string_view kMask = "***";

struct CurlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlDeleter> owned(value);
  return std::string(value);
}

Result<UrlHandle> parse(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url) return Error("out of memory");
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0)) {
    return Error(curl_url_strerror(code));
  }
  return url;
}

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The scheme, its colon and the slashes after it, or nothing when `text` starts with
// no scheme.
std::size_t schemePrefixLength(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && isSchemeCharacter(text[end], end == 0)) ++end;
  if (end == 0 || end == text.size() || text[end] != ':') return 0;
  ++end;
  while (end < text.size() && text[end] == '/') ++end;
  return end;
}

// For a text the URL parser refuses.
std::string withoutUserInformation(const std::string& text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  const std::size_t prefix = schemePrefixLength(std::string_view(text).substr(0, at));
  return text.substr(0, prefix) + std::string(kMask) + text.substr(at);
}

// The user information as written in the URL (not decoded), when it has a password.
struct WrittenCredentials {
  std::string user;
  std::string password;
};
std::optional<WrittenCredentials> writtenCredentials(CURLU* url) {
  std::optional<std::string> password = urlPart(url, CURLUPART_PASSWORD, 0);
  if (!password) return std::nullopt;
  return WrittenCredentials{urlPart(url, CURLUPART_USER, 0).value_or(""), std::move(*password)};
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<UrlParts> parseUrl(const std::string& text) {
  Result<UrlHandle> parsed = parse(text);
  if (!parsed.ok()) return parsed.error();
  CURLU* url = parsed.value().get();
  const std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return UrlParts{urlPart(url, CURLUPART_SCHEME, 0).value_or(""),
                  toLowerAscii(urlPart(url, CURLUPART_HOST, 0).value_or("")),
                  port.empty() ? 0 : std::stoi(port),
                  urlPart(url, CURLUPART_USER, CURLU_URLDECODE).value_or(""),
                  urlPart(url, CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("")};
}

std::string withoutPassword(const std::string& url) {
  Result<UrlHandle> parsed = parse(url);
  if (!parsed.ok()) return withoutUserInformation(url);
  const std::optional<WrittenCredentials> credentials = writtenCredentials(parsed.value().get());
  if (!credentials) return url;
  // The parser takes the user information from the start of the authority, so its
  // first occurrence in the text is the one to mask.
  const std::string written = credentials->user + ":" + credentials->password + "@";
  const std::size_t at = url.find(written);
  if (at == std::string::npos) return withoutUserInformation(url);
  const std::size_t passwordStart = at + credentials->user.size() + 1;
  return url.substr(0, passwordStart) + std::string(kMask) +
         url.substr(passwordStart + credentials->password.size());
}

std::string withoutPasswordOf(std::string text, const std::string& url) {
  replaceAll(text, url, withoutPassword(url));
  if (Result<UrlHandle> parsed = parse(url); parsed.ok()) {
    if (writtenCredentials(parsed.value().get())) {
      for (const unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
        replaceAll(text, urlPart(parsed.value().get(), CURLUPART_PASSWORD, flags).value_or(""),
                   kMask);
      }
    }
  }
  return text;
}

}  // namespace edge
