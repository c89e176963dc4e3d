/*
 * Opens a connection in fixed steps: open picks the first hop (the proxy, or the service),
 * connectTo resolves it and races TCP attempts through Attempts, openTunnel asks a proxy for a
 * CONNECT tunnel, and Connection::startTls runs the handshake. Every step runs on the link's
 * io_context on the calling thread and is bounded by a Deadline that is the earlier of its own
 * budget and the exchange's end. proxyFor and proxyAuthorization supply the proxy and its
 * credentials. Failures come back as Errors that name the host, proxy or endpoint.
 */
#include "edge/internal/transport.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <vector>

#include "edge/internal/base64url.h"
#include "edge/internal/limits.h"
#include "edge/internal/resolve.h"
#include "edge/internal/texts.h"

namespace edge::internal::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;
using link::Clock;
using link::Deadline;
using link::Link;
using link::Outcome;
using link::tcp;

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

// Staggered connection attempts to `endpoints` (RFC 8305): the first attempt at once,
// each further one when the one before has failed or has been pending for
// kConnectionAttemptDelay; the first to connect becomes the link's socket.
class Attempts {
 public:
  // Holds references to the link and the endpoints, so both must outlive it; the handlers capture
  // this, so run must have drained them before it goes.
  Attempts(Link& link, const std::vector<tcp::endpoint>& endpoints)
      : link_(link), endpoints_(endpoints), timer_(link.io()) {}

  MaybeError run(const Deadline& deadline) {
    startNext();
    asio::io_context& io = link_.io();
    // An earlier run may have left the io_context stopped, and run_one_until would then return at
    // once.
    io.restart();
    // The loop ends when a socket wins, when no attempt is pending and none is left to start, or
    // at the deadline.
    while (!winner_ && (pending_ > 0 || next_ < endpoints_.size()) && Clock::now() < deadline.at) {
      io.run_one_until(deadline.at);
    }
    // The winner moves into the link; closing its emptied slot below then does nothing to it.
    if (winner_) link_.socket() = std::move(*sockets_[*winner_]);
    for (const auto& socket : sockets_) {
      error_code ignored;
      socket->close(ignored);
    }
    timer_.cancel();
    io.restart();
    // These handlers capture this, so they must complete before run returns and the Attempts goes
    // away.
    io.run();  // the closed sockets' and the timer's handlers complete, aborted
    if (winner_) return std::nullopt;
    // An attempt still pending or unstarted, or no failure recorded, means the deadline ran out;
    // otherwise every endpoint failed and the last failure stands for all.
    if (pending_ > 0 || next_ < endpoints_.size() || !lastFailure_) {
      return Error(deadline.timeoutText);
    }
    return lastFailure_;
  }

 private:
  // Each call uses up one endpoint; a failed connect and the timer both call it, whichever comes
  // first.
  void startNext() {
    if (winner_ || next_ == endpoints_.size()) return;
    const std::size_t index = next_++;
    tcp::socket& socket = *sockets_.emplace_back(std::make_unique<tcp::socket>(link_.io()));
    ++pending_;
    socket.async_connect(endpoints_[index], [this, index](error_code error) {
      --pending_;
      // Aborted completions come from the closing in run; a connect that succeeds after the winner
      // is ignored and its socket closed there.
      if (winner_ || error == asio::error::operation_aborted) return;
      if (!error) {
        winner_ = index;
        return;
      }
      lastFailure_ =
          Error("cannot connect to " + endpointText(endpoints_[index]) + ": " + error.message());
      startNext();
    });
    // Re-arming cancels the previous wait, whose handler then gets an error and starts nothing, so
    // only the newest attempt's delay counts: with three endpoints that all hang, the second
    // starts after kConnectionAttemptDelay and the third after twice that.
    timer_.expires_after(limits::kConnectionAttemptDelay);
    timer_.async_wait([this](error_code error) {
      if (!error) startNext();
    });
  }

  Link& link_;
  const std::vector<tcp::endpoint>& endpoints_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
  std::optional<std::size_t> winner_;
  MaybeError lastFailure_;
};

// Connects the link to an address of `host`; the socket sends without delay.
MaybeError connectTo(Link& link, const std::string& host, int port, const Deadline& deadline,
                     const Deadline& lookupBy) {
  // The lookup has its own deadline, whose text suits a name that gets no answer.
  Result<std::vector<std::string>> addresses = resolve::addresses(bareHost(host), lookupBy);
  if (!addresses.ok()) return addresses.error();
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& address : addresses.value()) {
    error_code invalid;
    // An address that does not parse is dropped; only a list with none left fails.
    const asio::ip::address ip = asio::ip::make_address(address, invalid);
    if (!invalid) endpoints.emplace_back(ip, static_cast<unsigned short>(port));
  }
  if (endpoints.empty()) {
    return Error("could not resolve host \"" + host + "\": no usable address");
  }
  if (MaybeError error = Attempts(link, endpoints).run(deadline)) return error;
  error_code ignored;
  // A failure to set TCP_NODELAY is ignored and the connection is used as it is.
  link.socket().set_option(tcp::no_delay(true), ignored);
  return std::nullopt;
}

// Asks the proxy for a tunnel to `target` ("host:port") with one CONNECT request that
// carries Host, `userAgent` and the proxy's credentials, and reads its answer.
MaybeError openTunnel(Link& link, const Proxy& proxy, const std::string& target,
                      std::string_view userAgent, const Deadline& deadline) {
  // Authority-form request target "host:port", HTTP/1.1.
  wire::request<wire::empty_body> request{wire::verb::connect, target, 11};
  request.set(wire::field::host, target);
  request.set(wire::field::user_agent, userAgent);
  if (const std::string credentials = proxyAuthorization(proxy); !credentials.empty()) {
    request.set(wire::field::proxy_authorization, credentials);
  }
  Outcome outcome =
      link.await(deadline, [&](auto done) { wire::async_write(link.socket(), request, done); });
  // The buffer and the header limit share kMaxHeaderBlock, so an oversized answer fails the read
  // instead of growing memory.
  beast::flat_buffer buffer(limits::kMaxHeaderBlock);
  wire::response_parser<wire::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body
  parser.header_limit(limits::kMaxHeaderBlock);
  // The read runs only when the write went through; a write that timed out falls to the timeout
  // check below.
  if (!outcome.timedOut && !outcome.error) {
    outcome = link.await(deadline, [&](auto done) {
      wire::async_read_header(link.socket(), buffer, parser, done);
    });
  }
  if (outcome.timedOut) return Error(deadline.timeoutText);
  const std::string proxyName = "proxy \"" + proxy.shown + "\"";
  if (outcome.error) {
    return Error(proxyName + " gave no tunnel to " + target, Error(texts::describe(outcome.error)));
  }
  const unsigned status = parser.get().result_int();
  // Any 2xx opens the tunnel; a 407 with reason "Proxy Authentication Required" fails as "407
  // Proxy Authentication Required", nested under the refusal.
  if (status / 100 == 2) return std::nullopt;
  const std::string reason = texts::reasonPhrase(parser.get().reason());
  return Error(proxyName + " refused a tunnel to " + target,
               Error(std::to_string(status) + (reason.empty() ? "" : " " + reason)));
}

}  // namespace

MaybeError Connection::startTls(SSL_CTX& context, const tls::Offer& offer, const std::string& host,
                                const Deadline& deadline) {
  // The stream is kept in tls_ before the handshake, so the connection owns it whether or not the
  // handshake succeeds.
  Result<std::unique_ptr<tls::Stream>> stream = tls::newStream(link_.socket(), &context, offer);
  if (!stream.ok()) return stream.error();
  tls_ = std::move(stream.value());
  return tls::handshake(link_, *tls_, host, deadline);
}

Result<std::optional<Proxy>> proxyFor(const UrlParts& target,
                                      const proxy_rules::Environment& environment,
                                      std::string_view onlyHttpText) {
  Result<std::string> setting =
      proxy_rules::proxyFor(target.scheme, target.host, target.port, environment);
  if (!setting.ok()) return setting.error();
  // An empty setting means the rules chose no proxy, which is not an error.
  if (setting.value().empty()) return std::optional<Proxy>();
  // The password is left out of every message quoting the proxy.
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
  // A user without a password still gives "user:" encoded.
  return "Basic " + encodeBase64(proxy.url.user + ":" + proxy.url.password);
}

Result<std::unique_ptr<Connection>> open(const Peer& peer, const Budgets& budgets,
                                         const Deadline& end) {
  const std::string connectLimit = texts::formatDuration(budgets.connect);
  // connectBy and lookupBy share one end point in time but differ in text; each is cut short by
  // `end` when that comes first.
  const Clock::time_point connectEnd = Clock::now() + budgets.connect;
  const std::string through = peer.proxy ? " through proxy \"" + peer.proxy->shown + "\"" : "";
  const Deadline connectBy =
      link::earlier({connectEnd, "no connection to " + hostAndPort(peer.url) + through +
                                     " within " + connectLimit},
                    end);
  const Deadline lookupBy = link::earlier({connectEnd, "no answer within " + connectLimit}, end);

  std::shared_ptr<SSL_CTX> context;  // before connecting: the roots may be unreadable
  if (peer.offer) {
    Result<std::shared_ptr<SSL_CTX>> made = tls::clientContext();
    if (!made.ok()) return made.error();
    context = std::move(made.value());
  }
  auto connection = std::make_unique<Connection>();
  Link& link = connection->link();
  // Through a proxy TCP goes to the proxy, so the proxy's host and port are resolved, not the
  // service's.
  const UrlParts& first = peer.proxy ? peer.proxy->url : peer.url;
  if (MaybeError error = connectTo(link, first.host, first.port, connectBy, lookupBy)) {
    return *error;
  }
  // Plain TCP needs no tunnel even through a proxy: the proxy forwards the request itself.
  if (!peer.offer) return connection;
  if (peer.proxy) {
    if (MaybeError error =
            openTunnel(link, *peer.proxy, hostAndPort(peer.url), peer.userAgent, connectBy)) {
      return *error;
    }
  }
  const Deadline handshakeBy =
      budgets.handshake ? link::earlier({Clock::now() + *budgets.handshake,
                                         "no TLS handshake with " + peer.url.host + " within " +
                                             texts::formatDuration(*budgets.handshake)},
                                        end)
                        : connectBy;
  if (MaybeError error = connection->startTls(*context, *peer.offer, peer.url.host, handshakeBy)) {
    return *error;
  }
  return connection;
}

}  // namespace edge::internal::transport
