#pragma once

// The connection under every exchange of the library, HTTP/1.1 and gRPC alike: a TCP
// connection to a host resolved by c-ares and a tunnel through the proxy the proxy rules
// choose, each step bounded by a deadline and driven on the calling thread; TLS over it
// is tls.h's.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"
#include "edge/internal/url.h"

namespace edge::internal::transport {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

// "30 s", or "1500 ms" for a duration that is no whole number of seconds.
std::string formatDuration(std::chrono::milliseconds duration);

// A host as sockets and certificates name it: an IPv6 address without its brackets.
std::string bareHost(const std::string& host);

// "host:port".
std::string hostAndPort(const UrlParts& url);

// A point in time and what a step still waiting then fails with.
struct Deadline {
  Clock::time_point at;
  std::string timeoutText;
};

// `step`, unless the whole exchange ends first.
Deadline earlier(Deadline step, const Deadline& exchange);

// How a wait ended: in time with `error` (success when clear), or at the deadline.
struct Outcome {
  bool timedOut = false;
  boost::system::error_code error;
};

// One TCP connection and the event loop that drives it, on the calling thread. An
// operation still pending at its deadline is ended by closing the socket.
class Link {
 public:
  tcp::socket& socket() { return socket_; }

  // Runs the operation `start` begins with the completion handler it is handed.
  template <typename Start>
  Outcome await(const Deadline& deadline, Start start) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code error, auto&&...) { result = error; });
    io_.restart();
    io_.run_until(deadline.at);
    if (result) return Outcome{false, *result};
    close();
    io_.restart();
    io_.run();  // the closed socket's operation completes at once, aborted
    return Outcome{true, {}};
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::io_context io_{1};
  tcp::socket socket_{io_};
};

// An I/O failure in words: OpenSSL's reason for a TLS failure, the system's text
// otherwise.
std::string describe(const boost::system::error_code& error);

// Connects to the first address of `host` that accepts, trying them in order.
MaybeError connectTo(Link& link, const std::string& host, int port, const Deadline& deadline);

// The reason phrase as messages may show it: cut at the first character that is not
// printable ASCII, at most limits::kMaxReasonPhrase characters, without trailing blanks.
std::string reasonPhrase(std::string_view raw);

struct Proxy {
  std::string setting;  // as the environment gave it
  std::string shown;    // as messages quote it
  UrlParts url;
};

// The proxy the proxy rules choose for `target` from the environment, if any. Only http://
// proxies are taken: another fails with `proxy "<proxy>": <onlyHttpText>, not <scheme>://`.
Result<std::optional<Proxy>> proxyFor(const UrlParts& target, std::string_view onlyHttpText);

// "Basic …" for the proxy URL's user and password; "" when it names no user.
std::string proxyAuthorization(const Proxy& proxy);

// Asks the proxy for a tunnel to `target` ("host:port") with one CONNECT request that
// carries Host, `userAgent` and the proxy's credentials, and reads its answer.
MaybeError openTunnel(Link& link, const Proxy& proxy, const std::string& target,
                      const std::string& userAgent, const Deadline& deadline);

}  // namespace edge::internal::transport
