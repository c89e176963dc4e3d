#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/net.h"
#include "testing/test_ca.h"

namespace testsvc {

// A server that breaks off where a test wants it to: on each connection it runs TLS
// when given a certificate, reads the request head, writes `reply` exactly as given
// (a status line and headers, perhaps part of a body), then the `stream` body when
// given, and then either falls silent, holding the connection open until the server
// ends, or resets the connection (TCP RST) as soon as the client has read all of it
// (after 5 s at most). It also stands in for a proxy that answers CONNECT with a
// refusal, and for a server whose reply is larger than any client should hold.
class BreakingServer {
 public:
  enum class Ending { kSilence, kReset };

  // A body made while it is written, so that it can be far larger than memory: `bytes`
  // copies of `byte`, gzip-compressed when asked (`reply` then says Content-Encoding),
  // in chunked framing when asked (`reply` then says Transfer-Encoding), otherwise as
  // they are (`reply` then gives the Content-Length, or ends mid-line for a line that
  // never ends). Writing stops early when the client goes away or takes nothing for a
  // few seconds.
  struct Stream {
    std::uint64_t bytes = 0;
    bool gzip = false;
    bool chunked = false;
    char byte = 'x';
  };

  struct Options {
    std::string host{};
    int port;
    std::optional<TestCa::Issued> tls{};
    std::string reply{};
    std::optional<Stream> stream{};
    Ending ending = Ending::kSilence;
  };

  // Returns once the server accepts connections. Throws std::runtime_error when it
  // cannot listen or the certificate does not load.
  static std::unique_ptr<BreakingServer> start(Options options);

  // Closes the listening socket and every connection still held.
  ~BreakingServer();

  BreakingServer(const BreakingServer&) = delete;
  BreakingServer& operator=(const BreakingServer&) = delete;

  // Connections whose reply has been written.
  int answered() const { return answered_; }

  // The request head of each connection, in order, exactly as received through the
  // blank line that ends it (what arrived, when it never ended): every header line,
  // an empty-valued one too, as the client wrote it.
  std::vector<std::string> heads() const;

 private:
  struct Tls;
  BreakingServer(Options options, WakeableListener listener);
  void serveUntilWoken();
  void serve(UniqueFd connection);
  void recordHead(std::string head);

  Options options_;
  std::unique_ptr<Tls> tls_;
  WakeableListener listener_;
  std::vector<UniqueFd> silentConnections_;  // only the serving thread touches it
  std::atomic<int> answered_{0};
  mutable std::mutex headsMutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace testsvc
