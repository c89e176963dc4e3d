#include "edge/internal/transport.h"

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "edge/internal/base64url.h"
#include "edge/internal/limits.h"
#include "edge/internal/proxy_rules.h"
#include "edge/internal/resolve.h"
#include "edge/internal/tls.h"

namespace edge::internal::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

}  // namespace

std::string formatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string bareHost(const std::string& host) {
  return host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
}

std::string hostAndPort(const UrlParts& url) { return url.host + ":" + std::to_string(url.port); }

Deadline earlier(Deadline step, const Deadline& exchange) {
  return step.at < exchange.at ? std::move(step) : exchange;
}

std::string describe(const error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == wire::error::end_of_stream) {
    return "the connection was closed";
  }
  if (error == wire::error::partial_message) {
    return "the connection was closed before the reply ended";
  }
  if (error.category() == asio::error::get_ssl_category()) {
    return tls::errorText(static_cast<unsigned long>(error.value()));
  }
  return error.message();
}

MaybeError connectTo(Link& link, const std::string& host, int port, const Deadline& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
  Result<std::vector<std::string>> addresses =
      resolve::addresses(bareHost(host), std::max(left, std::chrono::milliseconds(0)));
  if (!addresses.ok()) return addresses.error();
  Error failure("could not resolve host \"" + host + "\": no usable address");
  for (const std::string& address : addresses.value()) {
    error_code invalid;
    const tcp::endpoint endpoint(asio::ip::make_address(address, invalid),
                                 static_cast<unsigned short>(port));
    if (invalid) continue;
    const Outcome outcome =
        link.await(deadline, [&](auto done) { link.socket().async_connect(endpoint, done); });
    if (outcome.timedOut) return Error(deadline.timeoutText);
    if (!outcome.error) return std::nullopt;
    failure = Error("cannot connect to " + endpointText(endpoint) + ": " + outcome.error.message());
    link.close();
  }
  return failure;
}

std::string reasonPhrase(std::string_view raw) {
  std::string reason;
  for (const char c : raw) {
    if (c < 0x20 || c > 0x7E || reason.size() == limits::kMaxReasonPhrase) break;
    reason += c;
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

Result<std::optional<Proxy>> proxyFor(const UrlParts& target, std::string_view onlyHttpText) {
  Result<std::string> setting = proxy_rules::proxyFor(target.scheme, target.host, target.port);
  if (!setting.ok()) return setting.error();
  if (setting.value().empty()) return std::optional<Proxy>();
  const std::string shown = withoutPassword(setting.value());
  Result<UrlParts> url = parseUrl(setting.value());
  if (!url.ok()) return Error("invalid proxy address \"" + shown + "\"", url.error());
  if (url.value().scheme != "http") {
    return Error("proxy \"" + shown + "\": " + std::string(onlyHttpText) + ", not " +
                 url.value().scheme + "://");
  }
  return std::optional<Proxy>(Proxy{setting.value(), shown, std::move(url.value())});
}

std::string proxyAuthorization(const Proxy& proxy) {
  if (proxy.url.user.empty()) return "";
  return "Basic " + encodeBase64(proxy.url.user + ":" + proxy.url.password);
}

MaybeError openTunnel(Link& link, const Proxy& proxy, const std::string& target,
                      const std::string& userAgent, const Deadline& deadline) {
  wire::request<wire::empty_body> request{wire::verb::connect, target, 11};
  request.set(wire::field::host, target);
  request.set(wire::field::user_agent, userAgent);
  if (const std::string credentials = proxyAuthorization(proxy); !credentials.empty()) {
    request.set(wire::field::proxy_authorization, credentials);
  }
  Outcome outcome =
      link.await(deadline, [&](auto done) { wire::async_write(link.socket(), request, done); });
  beast::flat_buffer buffer(limits::kMaxHeaderBlock);
  wire::response_parser<wire::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  parser.header_limit(limits::kMaxHeaderBlock);
  if (!outcome.timedOut && !outcome.error) {
    outcome = link.await(deadline, [&](auto done) {
      wire::async_read_header(link.socket(), buffer, parser, done);
    });
  }
  if (outcome.timedOut) return Error(deadline.timeoutText);
  const std::string proxyName = "proxy \"" + proxy.shown + "\"";
  if (outcome.error) {
    return Error(proxyName + " gave no tunnel to " + target, Error(describe(outcome.error)));
  }
  const unsigned status = parser.get().result_int();
  if (status / 100 == 2) return std::nullopt;
  const std::string reason = reasonPhrase(parser.get().reason());
  return Error(proxyName + " refused a tunnel to " + target,
               Error(std::to_string(status) + (reason.empty() ? "" : " " + reason)));
}

}  // namespace edge::internal::transport
