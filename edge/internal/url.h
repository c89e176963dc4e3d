#pragma once

// URLs as this library reads them: a scheme, ":", one to three slashes (as browsers and
// curl accept them), an authority (user information, host, port), then path, query and
// fragment. What is checked is what the HTTP client sends.

#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::internal {

struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // lower case; an IPv6 address in brackets
  int port = 0;          // defaultPort(scheme) when the URL names none
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string target;    // the path without dot segments ("/" when empty) and the query
};

// A host as sockets and certificates name it: an IPv6 address without its brackets.
std::string bareHost(const std::string& host);

// "host:port".
std::string hostAndPort(const UrlParts& url);

// Fails with the reason when the text is not a URL with a host.
Result<UrlParts> parseUrl(const std::string& text);

// 80 for http, 443 for https, 0 for any other scheme.
int defaultPort(std::string_view scheme);

// `reference` (a Location header's value) resolved against the URL `base` as RFC 3986
// section 5 resolves a relative reference. Fails when `base` is not a URL.
Result<std::string> resolveReference(const std::string& base, const std::string& reference);

// The URL as errors show it: the password of its user information, if any, replaced by
// "***". The parser finds the password (so one, two or three slashes after the scheme
// make no difference); a text it refuses keeps only its scheme and what follows its
// last "@", since no one can tell what part of it a password would be.
std::string withoutPassword(const std::string& url);

// `text`, a message that may quote `url`, with `url` shown as withoutPassword shows it
// and its password nowhere else, as written or decoded.
std::string withoutPasswordOf(std::string text, const std::string& url);

// "%XX" decoded; a "%" not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text);

}  // namespace edge::internal
