#pragma once

// Where the HTTP client goes after a redirect, decided without any I/O: the next
// request of a chain (its method, body and whether the caller's Authorization header
// still goes) or why the chain ends there.

#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"
#include "edge/internal/url.h"

namespace edge::internal::redirect_policy {

// One request of a chain as it goes out.
struct Hop {
  std::string method;
  std::string url;  // as written; messages show it without its password
  UrlParts parts;   // `url` parsed
  std::string body;
  bool sendBody = false;
  bool withAuthorization = true;  // whether the caller's Authorization header goes
};

// Only http and https URLs may be requested, also where a redirect leads: otherwise
// `unsupported protocol scheme "<scheme>"`.
MaybeError checkHttpScheme(const UrlParts& url);

// `<Method> "<url>": <cause>`, the method as `method` names it with only its first
// letter in upper case ("Post"), the URL without its password: how a request of a chain
// reports a failure.
Error requestFailure(std::string_view method, const std::string& url, const Error& cause);

// Whether a reply with `status` and this Location header leads on: a 301, 302, 303,
// 307 or 308 with a Location.
bool isFollowed(unsigned status, std::string_view location);

// What follows the reply (`status`, `location`) to `current`, the `requests`-th request
// of the chain that began with `first`. A reply that is not followed ends the chain:
// the result holds no hop. Otherwise the Location resolved against `current`'s URL;
// 301, 302 and 303 make the next request a GET without a body, 307 and 308 repeat
// `current` as it was; Authorization goes only while every request of the chain stays
// on the first request's scheme and port and its host or a subdomain of it. Fails, as
// requestFailure() reports it for the first request's method, for a Location that is no
// URL, a redirect from https to http, a 307 or 308 taking a body to another origin
// (scheme, host and port) than the first request's (all three about `current`), the
// limit of requests in a chain and a scheme other than http and https (both about
// where the redirect leads).
Result<std::optional<Hop>> follow(const Hop& first, const Hop& current, int requests,
                                  unsigned status, const std::string& location);

}  // namespace edge::internal::redirect_policy
