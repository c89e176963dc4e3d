#include "edge/internal/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "edge/internal/ascii.h"

namespace edge {
namespace {

struct CurlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return "";
  std::unique_ptr<char, CurlDeleter> owned(value);
  return value;
}

}  // namespace

Result<UrlParts> parseUrl(const std::string& text) {
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (!url) return Error("out of memory");
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0)) {
    return Error(curl_url_strerror(code));
  }
  const std::string port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return UrlParts{urlPart(url.get(), CURLUPART_SCHEME, 0),
                  toLowerAscii(urlPart(url.get(), CURLUPART_HOST, 0)),
                  port.empty() ? 0 : std::stoi(port),
                  urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE),
                  urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

std::string withoutPassword(const std::string& url) {
  const std::size_t authorityStart = url.find("://");
  if (authorityStart == std::string::npos) return url;
  const std::size_t start = authorityStart + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", start);
  const std::size_t at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace edge
