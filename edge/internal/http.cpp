/*
 * Sends an HTTP/1.1 request and follows its redirects, one new connection per request. send()
 * checks the header values, builds a Chain (the caller's headers plus a User-Agent, and one
 * deadline for the whole chain) and parses the URL into the first Hop. It then loops: perform()
 * chooses a proxy and masks passwords in any error, performVia() opens the connection through
 * transport, and exchange() writes the request and reads the reply's headers. The body is read
 * through BodyCollector only when the reply is not a redirect that will be followed.
 * redirect_policy::follow either yields the next Hop or ends the chain with the current reply.
 */
#include "edge/internal/http.h"

#include <zlib.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "edge/internal/ascii.h"
#include "edge/internal/env.h"
#include "edge/internal/limits.h"
#include "edge/internal/redirect_policy.h"
#include "edge/internal/texts.h"
#include "edge/internal/transport.h"
#include "edge/internal/url.h"

namespace edge::internal::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;
using limits::kibText;
using limits::kMaxBody;
using limits::kMaxHeaderBlock;
using limits::mibText;
using link::Clock;
using link::Deadline;
using link::Link;
using link::Outcome;
using redirect_policy::Hop;
using texts::describe;
using texts::formatDuration;
using transport::Proxy;

// --- URLs ----------------------------------------------------------------------------

Result<UrlParts> parseHttpUrl(const std::string& text) {
  // The URL must first parse at all; only then is its scheme checked, so a malformed URL reports
  // the parse error rather than a scheme error.
  Result<UrlParts> parts = parseUrl(text);
  if (!parts.ok()) return parts;
  if (MaybeError error = redirect_policy::checkHttpScheme(parts.value())) return *error;
  return parts;
}

// What the Host header says: the port only when it is not the scheme's default.
std::string hostHeader(const UrlParts& url) {
  // Example: https on 443 gives "host", while https on 8443 gives "host:8443".
  return url.port == defaultPort(url.scheme) ? url.host : url.host + ":" + std::to_string(url.port);
}

// --- the reply -------------------------------------------------------------------------

// For replies whose status line carries no phrase.
std::string standardReasonPhrase(unsigned status) {
  // Built once, on the first call. It is used only when the status line carried no phrase of its
  // own.
  static const std::map<unsigned, std::string> phrases = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // A status missing from the table gives "", so Response.reason stays empty and statusText shows
  // the number alone.
  const auto found = phrases.find(status);
  return found == phrases.end() ? "" : found->second;
}

// A reply body as it arrives: at most kMaxBody bytes as received and, when gzip-encoded,
// at most kMaxBody once inflated.
class BodyCollector {
 public:
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer. A failed init does not throw; it
  // sets initFailed_, and the first call of add() that has data reports it.
  explicit BodyCollector(bool gzip) : gzip_(gzip) {
    if (gzip_ && inflateInit2(&zlib_, 16 + MAX_WBITS) != Z_OK) initFailed_ = true;
  }
  ~BodyCollector() {
    // inflateEnd only pairs with an inflateInit2 that succeeded.
    if (gzip_ && !initFailed_) inflateEnd(&zlib_);
  }
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  MaybeError add(std::string_view received) {
    // Counts the bytes as received, before any inflating, and adds up every call, so a body that
    // arrives in many pieces is judged as a whole.
    received_ += received.size();
    if (received_ > kMaxBody) return Error("the reply is larger than " + mibText(kMaxBody));
    if (!gzip_) {
      body_.append(received);
      return std::nullopt;
    }
    return inflate(received);
  }

  // Whether a gzip-encoded body ended where its data says it does.
  MaybeError finish() const {
    // A gzip-labelled reply with no body at all is accepted, even though no gzip stream ended.
    if (gzip_ && received_ > 0 && !ended_) return Error("the reply's gzip data ends early");
    return std::nullopt;
  }

  // Moves the body out; call it once, after finish().
  std::string take() { return std::move(body_); }

 private:
  // Inflates every gzip member of the body in turn, as a file of several members is one
  // text (RFC 1952).
  MaybeError inflate(std::string_view received) {
    if (initFailed_) return Error("cannot inflate the reply: out of memory");
    // zlib's API takes a non-const input pointer but only reads from it.
    zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(received.data()));
    zlib_.avail_in = static_cast<uInt>(received.size());
    std::array<unsigned char, 16384> out;
    do {
      // After a member has ended, any input that is left begins another member. inflateReset
      // starts afresh with the same gzip window settings. With no input left, ended_ stays true so
      // that finish() passes.
      if (ended_) {
        if (zlib_.avail_in == 0) break;
        inflateReset(&zlib_);
        ended_ = false;
      }
      zlib_.next_out = out.data();
      zlib_.avail_out = static_cast<uInt>(out.size());
      const int code = ::inflate(&zlib_, Z_NO_FLUSH);
      // No progress is possible: the input is used up and nothing more is pending.
      if (code == Z_BUF_ERROR) break;  // nothing more to do until more data arrives
      if (code != Z_OK && code != Z_STREAM_END) {
        return Error(std::string("the reply's gzip data is corrupt: ") +
                     (zlib_.msg != nullptr ? zlib_.msg : zError(code)));
      }
      // The size is checked before appending, so body_ never grows past kMaxBody.
      const std::size_t inflated = out.size() - zlib_.avail_out;
      if (body_.size() + inflated > kMaxBody) {
        return Error("the reply inflates to more than " + mibText(kMaxBody));
      }
      body_.append(reinterpret_cast<const char*>(out.data()), inflated);
      ended_ = code == Z_STREAM_END;
    } while (zlib_.avail_in > 0 || zlib_.avail_out == 0);
    return std::nullopt;
  }

  bool gzip_;
  bool initFailed_ = false;
  // True right after a gzip member's trailer; finish() requires it.
  bool ended_ = false;
  z_stream zlib_{};
  // Compressed bytes seen so far, summed over every add().
  std::size_t received_ = 0;
  std::string body_;
};

using ReplyParser = wire::response_parser<wire::buffer_body>;

// Why the body could not be read whole.
Error bodyFailure(const error_code& error, const ReplyParser& parser, const std::string& host) {
  const std::string context = "reading the reply from " + host + " failed";
  // The flat_buffer is capped at kMaxHeaderBlock, so a chunk line or trailer larger than that
  // overflows it.
  if (error == wire::error::buffer_overflow) {
    return Error("the reply's chunk line or trailer from " + host + " is larger than " +
                 kibText(kMaxHeaderBlock));
  }
  // All three mean that the peer ended the connection before the message was complete.
  const bool closed = error == wire::error::partial_message || error == asio::error::eof ||
                      error == asio::ssl::error::stream_truncated;
  // Only a Content-Length body knows how much is missing. A chunked body, or one whose length is
  // not known, falls through to the general description.
  if (closed && parser.content_length_remaining()) {
    return Error(context, Error("the connection was closed with " +
                                std::to_string(*parser.content_length_remaining()) +
                                " bytes still to come"));
  }
  return Error(context, Error(describe(error)));
}

template <typename Stream>
void readBody(Link& link, Stream& stream, beast::flat_buffer& buffer, ReplyParser& parser,
              const std::string& host, const Deadline& deadline, Response& response) {
  BodyCollector body(equalsIgnoringCase(parser.get()[wire::field::content_encoding], "gzip"));
  std::array<char, 16384> chunk;
  // Stops once the parser has the whole message or any error has been recorded.
  while (!parser.is_done() && !response.bodyError) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    Outcome outcome =
        link.await(deadline, [&](auto done) { wire::async_read(stream, buffer, parser, done); });
    // need_buffer only means that `chunk` is full; the next round supplies it again.
    if (outcome.error == wire::error::need_buffer) outcome.error = {};
    // A reply that ends with its connection may end without TLS's closing message.
    if (outcome.error == asio::ssl::error::stream_truncated && parser.need_eof()) {
      // put_eof overwrites outcome.error: it is cleared when ending with the connection completes
      // the body, and set to partial_message otherwise.
      parser.put_eof(outcome.error);
    }
    const std::size_t received = chunk.size() - parser.get().body().size;
    // Bytes are added even when the read failed, so `body` holds everything that arrived.
    response.bodyError = body.add(std::string_view(chunk.data(), received));
    if (response.bodyError) break;
    if (outcome.timedOut) response.bodyError = Error(deadline.timeoutText);
    // When both the timeout and an error are set, the error's text replaces the timeout's.
    if (outcome.error) response.bodyError = bodyFailure(outcome.error, parser, host);
  }
  // Checked only when nothing else failed, so it never hides an earlier cause.
  if (!response.bodyError) response.bodyError = body.finish();
  response.body = body.take();
}

// A failure before the reply's headers were complete.
Error headFailure(const error_code& error, const std::string& host) {
  // Raised by the header_limit set in exchange().
  if (error == wire::error::header_limit) {
    return Error("the reply's header block from " + host + " is larger than " +
                 kibText(kMaxHeaderBlock));
  }
  return Error("reading the reply from " + host + " failed", Error(describe(error)));
}

struct HopResult {
  Response response;
  // The Location header, or "" when the reply has none.
  std::string location;
};

// Sends `request` and reads the reply; the body only when the reply is no redirect.
template <typename Stream>
Result<HopResult> exchange(Link& link, Stream& stream,
                           const wire::request<wire::string_body>& request, const std::string& host,
                           const Deadline& deadline) {
  Outcome outcome =
      link.await(deadline, [&](auto done) { wire::async_write(stream, request, done); });
  if (outcome.timedOut) return Error(deadline.timeoutText);
  if (outcome.error) {
    return Error("sending the request to " + host + " failed", Error(describe(outcome.error)));
  }
  // The buffer can never hold more than kMaxHeaderBlock bytes at once.
  beast::flat_buffer buffer(kMaxHeaderBlock);
  ReplyParser parser;
  parser.header_limit(kMaxHeaderBlock);
  // Turns off Beast's default body limit, which would otherwise stop large bodies before
  // BodyCollector counts them.
  parser.body_limit(boost::none);  // BodyCollector counts, as bytes arrive
  outcome = link.await(deadline,
                       [&](auto done) { wire::async_read_header(stream, buffer, parser, done); });
  if (outcome.timedOut) return Error(deadline.timeoutText);
  if (outcome.error) return headFailure(outcome.error, host);

  HopResult result;
  result.response.status = parser.get().result_int();
  result.response.reason = texts::reasonPhrase(parser.get().reason());
  // The standard phrase fills in only when the status line yields none.
  if (result.response.reason.empty()) {
    result.response.reason = standardReasonPhrase(result.response.status);
  }
  result.location = std::string(parser.get()[wire::field::location]);
  // A redirect that will be followed keeps its body unread; the next hop opens its own connection.
  if (redirect_policy::isFollowed(result.response.status, result.location)) return result;
  readBody(link, stream, buffer, parser, host, deadline, result.response);
  return result;
}

// --- one request of a chain ------------------------------------------------------------

// Control characters would let a value smuggle in further headers.
bool isValidHeaderValue(std::string_view value) {
  // Tab is allowed, but CR, LF and DEL are not. Example: "a\r\nX: y" is refused.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// What stays the same for every request of one send().
struct Chain {
  const ClientConfig& config;
  const limits::Budgets& budgets;
  std::vector<Header> headers;  // the caller's, with a User-Agent
  std::string userAgent;
  // A single deadline that spans every hop of the chain.
  Deadline exchange;
};

// Host, "Accept-Encoding: gzip", the chain's headers as written, and Content-Length for
// a body; through a proxy, a plain http request names the whole URL and carries the
// proxy's credentials.
wire::request<wire::string_body> buildRequest(const Hop& hop, const Chain& chain,
                                              const Proxy* proxy) {
  const UrlParts& url = hop.parts;
  // Only plain http through a proxy uses the absolute-form target. https through a proxy sends the
  // same origin-form target as a direct connection.
  const bool viaProxy = proxy != nullptr && url.scheme == "http";
  wire::request<wire::string_body> request;
  request.version(11);
  request.method_string(hop.method);
  request.target(viaProxy ? url.scheme + "://" + hostHeader(url) + url.target : url.target);
  request.set(wire::field::host, hostHeader(url));
  request.set(wire::field::accept_encoding, "gzip");
  for (const Header& header : chain.headers) {
    // redirect_policy clears withAuthorization for hops that leave the first request's scheme,
    // port or host; there the caller's Authorization header is dropped.
    if (!hop.withAuthorization && equalsIgnoringCase(header.name, "Authorization")) continue;
    // insert rather than set, so the caller's headers go out as given, in order.
    request.insert(header.name, header.value);
  }
  // Proxy credentials go only on requests sent to the proxy itself, never inside a tunnel.
  if (viaProxy && !transport::proxyAuthorization(*proxy).empty()) {
    request.set(wire::field::proxy_authorization, transport::proxyAuthorization(*proxy));
  }
  // sendBody is false for a first GET and for hops that redirect_policy turns into GET.
  if (hop.sendBody) {
    request.body() = hop.body;
    request.content_length(hop.body.size());
  }
  return request;
}

// HTTP/1.1 only, offered by ALPN; OpenSSL's TLS 1.2 suites.
constexpr tls::Offer kTlsOffer{"\x08http/1.1", nullptr};

Result<HopResult> performVia(const Hop& hop, const Proxy* proxy, Chain& chain) {
  const UrlParts& url = hop.parts;
  const bool secure = url.scheme == "https";
  // The TLS offer is passed only for https. The connect and handshake budgets apply to each hop;
  // the exchange deadline is shared by the whole chain.
  Result<std::unique_ptr<transport::Connection>> connection =
      transport::open({url, proxy, chain.userAgent,
                       secure ? std::optional(kTlsOffer) : std::nullopt},
                      {chain.budgets.httpConnect, chain.budgets.httpTlsHandshake}, chain.exchange);
  if (!connection.ok()) return connection.error();
  const wire::request<wire::string_body> request = buildRequest(hop, chain, proxy);
  Link& link = connection.value()->link();
  // exchange() is instantiated both for the plain socket and for the TLS stream.
  if (!secure) return exchange(link, link.socket(), request, url.host, chain.exchange);
  return exchange(link, *connection.value()->tls(), request, url.host, chain.exchange);
}

// Sends one request of a chain; a failure before the reply's headers are complete is
// an error, a later one the response's bodyError. Neither shows a password of the URL
// or of the proxy setting.
Result<HopResult> perform(const Hop& hop, Chain& chain) {
  // The environment is read again on each hop, so a redirect to another host may pick a different
  // proxy, or none.
  Result<std::optional<Proxy>> proxy =
      chain.config.proxyFromEnvironment
          ? transport::proxyFor(hop.parts, env::lookup, "only http:// proxies are supported")
          : std::optional<Proxy>();
  if (!proxy.ok()) return proxy.error();
  const std::string setting = proxy.value() ? proxy.value()->setting : "";
  // Removes the password both of the proxy setting and of this hop's URL. It is applied to the
  // error and to bodyError alike.
  const auto masked = [&](const Error& error) {
    return Error(withoutPasswordOf(withoutPasswordOf(error.text(), setting), hop.url));
  };
  Result<HopResult> result = performVia(hop, proxy.value() ? &*proxy.value() : nullptr, chain);
  if (!result.ok()) return masked(result.error());
  if (MaybeError& bodyError = result.value().response.bodyError) bodyError = masked(*bodyError);
  return result;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return equalsIgnoringCase(h.name, name); });
}

// The first match wins, regardless of case.
std::string headerValue(const std::vector<Header>& headers, std::string_view name) {
  const auto found = std::find_if(headers.begin(), headers.end(), [name](const Header& h) {
    return equalsIgnoringCase(h.name, name);
  });
  return found == headers.end() ? "" : found->value;
}

}  // namespace

Result<Response> send(const Request& request, const ClientConfig& config,
                      const limits::Budgets& budgets) {
  // Failures found before the first request name the caller's URL; failures inside the loop name
  // the current hop's URL.
  const auto fail = [&](const Error& cause) {
    return redirect_policy::requestFailure(request.method(), request.url(), cause);
  };
  for (const Header& header : request.headers()) {
    if (!isValidHeaderValue(header.value)) {
      return fail(Error("invalid header field value for \"" + header.name + "\""));
    }
  }
  // The caller's headers are copied. A User-Agent is added only when none is present in any letter
  // case.
  Chain chain{config, budgets, request.headers(), "", {}};
  if (!hasHeader(chain.headers, "User-Agent")) {
    chain.headers.push_back({"User-Agent", BOOST_BEAST_VERSION_STRING});
  }
  chain.userAgent = headerValue(chain.headers, "User-Agent");
  // The clock starts once, here, for every hop that follows.
  chain.exchange = {Clock::now() + budgets.httpExchange, "gave up after " +
                                                             formatDuration(budgets.httpExchange) +
                                                             " without a complete reply"};

  Result<UrlParts> parts = parseHttpUrl(request.url());
  if (!parts.ok()) return fail(parts.error());
  // The last member is sendBody: a GET never sends its body, even on the first request.
  const Hop first{request.method(), request.url(), std::move(parts.value()), request.body(),
                  request.method() != "GET"};
  Hop hop = first;
  // `requests` counts the hops so far, this one included; follow() applies the limit.
  for (int requests = 1;; ++requests) {
    Result<HopResult> result = perform(hop, chain);
    if (!result.ok()) {
      return redirect_policy::requestFailure(request.method(), hop.url, result.error());
    }
    HopResult& reply = result.value();
    Result<std::optional<Hop>> next =
        redirect_policy::follow(first, hop, requests, reply.response.status, reply.location);
    // follow()'s error is returned as it is, with no further wrapping.
    if (!next.ok()) return next.error();
    // No next hop means this reply is the final one, whatever its status.
    if (!next.value()) return std::move(reply.response);
    hop = std::move(*next.value());
  }
}

Result<Request> Request::create(std::string method, std::string url, std::string body) {
  // Only checks that the URL parses; send() parses it again.
  if (Result<UrlParts> parts = parseHttpUrl(url); !parts.ok()) {
    return Error("parse \"" + withoutPassword(url) + "\"", parts.error());
  }
  return Request(std::move(method), std::move(url), std::move(body));
}

void Request::setHeader(std::string name, std::string value) {
  // The match ignores case; the new name's spelling replaces the old one in the same position.
  for (Header& header : headers_) {
    if (equalsIgnoringCase(header.name, name)) {
      header = {std::move(name), std::move(value)};
      return;
    }
  }
  headers_.push_back({std::move(name), std::move(value)});
}

std::string statusText(const Response& response) {
  const std::string code = std::to_string(response.status);
  // Example: status 401 with "Unauthorized" gives "401 Unauthorized"; with an empty reason it
  // gives "401".
  return response.reason.empty() ? code : code + " " + response.reason;
}

}  // namespace edge::internal::http
