#pragma once

// URLs as libcurl parses them, so that what is checked is what is sent.

#include <string>

#include "edge/error.h"

namespace edge {

struct UrlParts {
  std::string scheme;
  std::string host;      // lower case
  int port = 0;          // the scheme's default when the URL names none
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
};

// Fails with libcurl's reason when the text is not a URL.
Result<UrlParts> parseUrl(const std::string& text);

// The URL with the password of its user information, if any, replaced by "***", as
// errors show it.
std::string withoutPassword(const std::string& url);

}  // namespace edge
