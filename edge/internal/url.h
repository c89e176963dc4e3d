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

// The URL as errors show it: the password of its user information, if any, replaced by
// "***". libcurl's parser finds the password (so one, two or three slashes after the
// scheme make no difference); a text it refuses keeps only its scheme and what follows
// its last "@", since no one can tell what part of it a password would be.
std::string withoutPassword(const std::string& url);

// `text`, a message that may quote `url` (libcurl's own error texts do), with `url`
// shown as withoutPassword shows it and its password nowhere else, as written or
// decoded.
std::string withoutPasswordOf(std::string text, const std::string& url);

}  // namespace edge
