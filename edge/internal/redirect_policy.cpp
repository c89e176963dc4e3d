/*
 * Decides whether, and how, one HTTP redirect is followed. follow takes the first hop, the current
 * hop, the number of requests made so far, and the response's status and Location. It resolves
 * Location against the current URL, then checks, in order, the https-to-http and request-body
 * rules, the chain limit and the scheme. It returns the next hop, or an empty optional when the
 * response is not a redirect to follow. Each failure is wrapped by requestFailure with the method
 * and the URL stripped of its password.
 */
#include "edge/internal/redirect_policy.h"

#include <cctype>

#include "edge/internal/ascii.h"
#include "edge/internal/limits.h"

namespace edge::internal::redirect_policy {
namespace {

bool sameHostOrSubdomain(const std::string& host, const std::string& initialHost) {
  // "api.example.com" counts for "example.com"; "badexample.com" does not.
  return host == initialHost || host.ends_with("." + initialHost);
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The first request's credentials go only where they belong: the same scheme and port,
// the same host or one of its subdomains.
bool keepsAuthorization(const UrlParts& next, const UrlParts& first) {
  return next.scheme == first.scheme && next.port == first.port &&
         sameHostOrSubdomain(next.host, first.host);
}

// Where a redirect may not lead: from https to http, or, with a request body, to
// another origin than the first request's.
MaybeError checkRedirect(const Hop& current, const UrlParts& to, const Hop& first, unsigned status,
                         const std::string& shownUrl) {
  if (current.parts.scheme == "https" && to.scheme == "http") {
    return Error("refusing to follow a redirect from https to http: \"" + shownUrl + "\"");
  }
  // Only 307 and 308 resend the body. Other redirects turn into a GET without one, so they need no
  // origin check.
  if ((status == 307 || status == 308) && current.sendBody && !sameOrigin(to, first.parts)) {
    return Error("refusing to send the request body to another origin: \"" + shownUrl + "\"");
  }
  return std::nullopt;
}

std::string operationName(std::string_view method) {
  std::string name = toLowerAscii(method);
  // "DELETE" becomes "Delete" and "get" becomes "Get", the first word of a failure message.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

MaybeError checkHttpScheme(const UrlParts& url) {
  if (url.scheme == "http" || url.scheme == "https") return std::nullopt;
  return Error("unsupported protocol scheme \"" + url.scheme + "\"");
}

Error requestFailure(std::string_view method, const std::string& url, const Error& cause) {
  return Error(operationName(method) + " \"" + withoutPassword(url) + "\"", cause);
}

bool isFollowed(unsigned status, std::string_view location) {
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !location.empty();
}

Result<std::optional<Hop>> follow(const Hop& first, const Hop& current, int requests,
                                  unsigned status, const std::string& location) {
  // A response that is not a redirect, or that has no Location, yields no next hop and no error.
  if (!isFollowed(status, location)) return std::optional<Hop>();
  const auto fail = [&](const std::string& url, const Error& cause) {
    return requestFailure(first.method, url, cause);
  };
  Result<std::string> next = resolveReference(current.url, location);
  // A failure to resolve takes the same path as a failure to parse.
  Result<UrlParts> parsed = next.ok() ? parseUrl(next.value()) : next.error();
  if (!parsed.ok()) {
    return fail(current.url,
                Error("failed to parse Location header \"" + withoutPassword(location) + "\"",
                      parsed.error()));
  }
  // A refused redirect is reported in the context of the request that was redirected.
  if (MaybeError refused =
          checkRedirect(current, parsed.value(), first, status, withoutPassword(next.value()))) {
    return fail(current.url, *refused);
  }
  // The limit is checked after the refusals, so a refused redirect is reported as a refusal even
  // at the limit. The limit error names the target URL.
  if (requests >= limits::kMaxRequestsPerChain) {
    return fail(next.value(), Error("stopped after " +
                                    std::to_string(limits::kMaxRequestsPerChain) + " redirects"));
  }
  if (MaybeError error = checkHttpScheme(parsed.value())) return fail(next.value(), *error);

  Hop hop = current;
  // 301, 302 and 303 restart as a GET: every other field is reset and no body is sent. 307 and 308
  // keep the current hop's method and body.
  if (status != 307 && status != 308) hop = {"GET", "", {}, "", false, current.withAuthorization};
  hop.url = next.value();
  hop.parts = std::move(parsed.value());
  // The host is compared with the first request's, not the current one's. Once authorization is
  // dropped it stays dropped for the rest of the chain.
  hop.withAuthorization = current.withAuthorization && keepsAuthorization(hop.parts, first.parts);
  return std::optional<Hop>(std::move(hop));
}

}  // namespace edge::internal::redirect_policy
