#pragma once

// The one HTTP client of the library, over libcurl. Everything libcurl would decide
// on its own is decided here: proxies (from netenv, never libcurl's environment
// rules), trust roots (netenv), redirects, which headers go out, and time limits.

#include <chrono>
#include <string>
#include <vector>

#include "edge/error.h"

namespace edge::http {

struct Header {
  std::string name;
  std::string value;
};

// A request whose URL is known to parse.
class Request {
 public:
  // Fails with `parse "<url>": <reason>` when the URL is not an http or https URL.
  static Result<Request> create(std::string method, std::string url, std::string body = "");

  // Sets a header, replacing any earlier value of the same name. The name is sent as
  // written.
  void setHeader(std::string name, std::string value);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::string& body() const { return body_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  Request(std::string method, std::string url, std::string body)
      : method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}

  std::string method_;
  std::string url_;
  std::string body_;
  std::vector<Header> headers_;
};

struct Response {
  long status = 0;
  // The status line's reason phrase (printable ASCII only, at most 64 characters), or
  // for a reply without one (HTTP/2 sends none) the standard phrase of `status`; ""
  // when there is neither.
  std::string reason;
  std::string body;       // decoded when the server sent it gzip-compressed
  // The body could not be read whole; `body` holds what arrived. Among the causes: "the
  // reply is larger than 4 MiB" (as received, transfer framing removed) and "the reply
  // inflates to more than 4 MiB" (once gzip is decoded); the body is never held beyond
  // 4 MiB.
  MaybeError bodyError;
};

// "401 Unauthorized": the status and its reason phrase, for messages. Never the body,
// which may echo a credential.
std::string statusText(const Response& response);

struct ClientConfig {
  bool proxyFromEnvironment;  // otherwise every request goes direct
  bool http11Only;            // otherwise HTTP/2 is offered to https servers
};
// The stock client: proxies from the environment, HTTP/2 offered.
inline constexpr ClientConfig kStandardClient{true, false};
// The token exchange: never a proxy, HTTP/1.1 only.
inline constexpr ClientConfig kTokenExchangeClient{false, true};

// Sends the request with TLS 1.2 to 1.3 and verification always on (a certificate's
// subjectAltName names the server, never its Common Name), asking for gzip, and follows
// up to 9 redirects: 301, 302 and 303 repeat the request as a GET without a body, 307
// and 308 repeat it as it was; headers go again with each request, except
// "Authorization" once the chain has left the first request's scheme, port, or host
// and its subdomains. A redirect from https to http fails with `refusing to follow a
// redirect from https to http: "<url>"`, and a 307 or 308 that would repeat a body to
// another origin (scheme, host and port) than the first request's with `refusing to
// send the request body to another origin: "<url>"`, each naming the new URL. The
// status is not judged here. A failure before the reply's headers are complete fails
// the call with `<Method> "<url>": <cause>`: a refused header value (any control
// character but tab) before anything is sent, a refused proxy, no connection, TLS, a
// refused redirect, the redirect limit, a time limit.
Result<Response> send(const Request& request, const ClientConfig& config);

// Time limits of one send(): the TCP connection (proxy tunnel and TLS included), the
// TLS handshake on its own, and the whole exchange with all its redirects.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
  std::chrono::milliseconds exchange{std::chrono::seconds(60)};
};

// Replaces the limits for the rest of the process. For tests only.
void setLimitsForTesting(const Limits& limits);

}  // namespace edge::http
