#pragma once

// The one way the library opens a connection, for every exchange, HTTP/1.1 and gRPC
// alike: the proxy the proxy rules choose, the host resolved by c-ares, TCP to each of
// its addresses in staggered attempts, a tunnel through the proxy, TLS with the
// exchange's offer on the current trust roots, each step bounded by a budget the caller
// hands in and driven on the calling thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"
#include "edge/internal/link.h"
#include "edge/internal/proxy_rules.h"
#include "edge/internal/tls.h"
#include "edge/internal/url.h"

namespace edge::internal::transport {

struct Proxy {
  std::string setting;  // as the environment gave it
  std::string shown;    // as messages quote it
  UrlParts url;
};

// The proxy the proxy rules choose for `target` under `environment`, if any. Only
// http:// proxies are taken: another fails with `proxy "<proxy>": <onlyHttpText>, not
// <scheme>://`.
Result<std::optional<Proxy>> proxyFor(const UrlParts& target,
                                      const proxy_rules::Environment& environment,
                                      std::string_view onlyHttpText);

// "Basic …" for the proxy URL's user and password; "" when it names no user.
std::string proxyAuthorization(const Proxy& proxy);

// How long opening may take. `connect` bounds the name lookup, TCP and any proxy
// tunnel, and the TLS handshake too unless it has a bound of its own. A stage that runs
// out fails with `no connection to <host>:<port>[ through proxy "<proxy>"] within
// <connect>` (a name lookup with `could not resolve host "<host>": no answer within
// <connect>`), the handshake on its own bound with `no TLS handshake with <host> within
// <handshake>`.
struct Budgets {
  std::chrono::milliseconds connect;
  std::optional<std::chrono::milliseconds> handshake;
};

// Where to connect and how.
struct Peer {
  const UrlParts& url;              // the service's scheme, host and port
  const Proxy* proxy;               // nullptr: direct
  std::string_view userAgent;       // for the proxy's CONNECT request
  std::optional<tls::Offer> offer;  // TLS with this offer; none: plain TCP
};

// An open connection: TCP, with TLS over it when the peer's offer asked for it.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  link::Link& link() { return link_; }
  tls::Stream* tls() { return tls_.get(); }  // nullptr on plain TCP

  // TLS over the TCP connection with `offer` from `context`, the handshake with `host`
  // within `deadline`.
  MaybeError startTls(SSL_CTX& context, const tls::Offer& offer, const std::string& host,
                      const link::Deadline& deadline);

 private:
  link::Link link_;
  std::unique_ptr<tls::Stream> tls_;
};

// Opens a connection to `peer`, within `budgets` and never past `end` (the whole
// exchange's deadline, whose text a step still waiting then fails with). Through a
// proxy, TCP goes to the proxy, and a TLS peer is reached through a CONNECT tunnel
// (a plain one is the proxy's to forward). Every address of the host is tried: the
// next attempt starts limits::kConnectionAttemptDelay after the last while that one is
// pending, or at once when it fails, and the first to connect wins. Every socket has
// TCP_NODELAY, so that what is written leaves at once instead of waiting for the ACK of
// what went before (the client's TLS Finished, for one).
Result<std::unique_ptr<Connection>> open(const Peer& peer, const Budgets& budgets,
                                         const link::Deadline& end);

}  // namespace edge::internal::transport
