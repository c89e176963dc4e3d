#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_ca.h"

namespace testsvc {

// One request as the service received it.
struct RecordedRequest {
  std::string method{}, target{};  // target: path and query exactly as received
  std::string version{};           // e.g. "HTTP/1.1"
  // Names exactly as received. Ordered by name (case-insensitively), and in arrival
  // order among equal names: the HTTP library keeps no other order.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The body with chunked framing removed and any Content-Encoding the HTTP library
  // understands (gzip, deflate, br) decoded; the headers still say how it was sent.
  std::string body{};
  // TLS only: the protocols the client offered via ALPN, comma-joined ("" if none).
  std::string alpnOffered{};
  std::string tlsVersion{};  // TLS only: e.g. "TLSv1.3"

  // The first value of the header `name` (case-insensitive), "" if absent.
  std::string header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body{};
  // Sent as given, e.g. {"Location", "https://…"}. Content-Type is text/plain unless
  // given here.
  std::vector<std::pair<std::string, std::string>> headers{};
  bool gzip = false;  // send body gzip-compressed with Content-Encoding: gzip
  // Wait before answering. A service being destroyed cuts the wait short and answers
  // 503, without a body, instead.
  std::chrono::milliseconds delay{0};
};

// An HTTP/1.1 server on the address its host name resolves to: HTTPS when given a
// certificate, plain HTTP otherwise. Bodies are sent with Content-Length and never
// compressed unless the reply asks for gzip, whatever the client accepts.
//
// TLS: the service records the protocols a client offers through ALPN and selects
// "http/1.1" when offered. A client that offers only other protocols (e.g. just
// "h2") gets no ALPN selection at all; the connection then carries HTTP/1.1 anyway.
class HttpService {
 public:
  struct Options {
    std::string host{};
    int port;
    std::optional<TestCa::Issued> tls{};
    // TLS 1.1 and nothing newer, as an outdated server would offer.
    bool onlyTls11 = false;
  };

  // Returns once the service accepts connections. Throws std::runtime_error when it
  // cannot listen (e.g. the host does not resolve or the port is taken).
  static std::unique_ptr<HttpService> start(Options options);

  // Stops accepting, cuts delayed replies short and waits for the connections in
  // progress to end.
  ~HttpService();

  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Answers requests for `path` (no query; matched exactly against the URL-decoded
  // path) whatever their method: GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS, the
  // methods the HTTP library routes. A later route for the same path replaces the
  // earlier one. Requests for paths without a route get 404 with a short body.
  void route(std::string path, Reply reply);
  void route(std::string path, std::function<Reply(const RecordedRequest&)> reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  explicit HttpService(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace testsvc
