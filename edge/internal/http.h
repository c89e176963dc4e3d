#pragma once

// The one HTTP client of the library: HTTP/1.1 over TLS (OpenSSL) or plain TCP, on
// Boost.Beast and Asio, one connection per request, driven on the calling thread.
// The connection, proxies and TLS come from transport; redirects, which headers go out
// and the bounds of the reply and of the whole exchange are decided here.

#include <string>
#include <vector>

#include "edge/error.h"
#include "edge/internal/limits.h"

namespace edge::internal::http {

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
  unsigned status = 0;
  // The status line's reason phrase (printable ASCII only, at most
  // limits::kMaxReasonPhrase characters), or for a reply without one the standard
  // phrase of `status`; "" when there is neither.
  std::string reason;
  std::string body;  // decoded when the server sent it gzip-compressed
  // The body could not be read whole, or is larger than limits::kMaxBody as received
  // or once decoded; `body` holds what arrived.
  MaybeError bodyError;
};

// "401 Unauthorized": the status and its reason phrase, for messages. Never the body,
// which may echo a credential.
std::string statusText(const Response& response);

// Every client speaks HTTP/1.1 only, offered by ALPN as "http/1.1".
struct ClientConfig {
  bool proxyFromEnvironment;  // otherwise every request goes direct
};
// The stock client: proxies from the environment (http:// proxies only).
inline constexpr ClientConfig kStandardClient{true};
// The token exchange: never a proxy.
inline constexpr ClientConfig kTokenExchangeClient{false};

// Sends the request with TLS 1.2 to 1.3 and verification always on (the host name or
// IP address must be among the certificate's subjectAltNames), asking for gzip; the
// headers are Host, Accept-Encoding, the request's own (a User-Agent of Boost.Beast
// when it has none) and Content-Length for a body. Follows redirects as
// redirect_policy.h decides, up to limits::kMaxRequestsPerChain requests in all: 301, 302
// and 303 repeat the request as a GET without a body, 307 and 308 repeat it as it was;
// headers go again with each request, except "Authorization" once a request of the
// chain has left the first request's scheme, port, or host and its subdomains. A
// redirect from https to http is refused, and so is a 307 or 308 that would take a
// request body to another origin (scheme, host and port) than the first request's.
// The status is not judged here. A failure before the reply's headers are complete
// fails the call with `<Method> "<url>": <cause>`: a refused header value (any control
// character but tab) before anything is sent, a refused proxy, name resolution, no
// connection, TLS, a refused redirect, the redirect limit, a time limit. The time
// limits are the budgets' httpConnect (name lookup, TCP and any proxy tunnel) and
// httpTlsHandshake for each request, and httpExchange for the whole chain.
Result<Response> send(const Request& request, const ClientConfig& config,
                      const limits::Budgets& budgets);

}  // namespace edge::internal::http
