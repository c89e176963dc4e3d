#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/net.h"
#include "testing/test_ca.h"

namespace testsvc {

// An edge controller that gets HTTP/2 wrong on purpose, on nghttp2's server side: over
// TLS with "h2" selected, it reads the call and answers with one fault. Each connection
// is served in turn on the server's one thread.
class H2FaultServer {
 public:
  enum class Fault {
    kGoawayBeforeReply,        // GOAWAY (NO_ERROR) that takes no stream, then nothing
    kResetStream,              // RST_STREAM with `resetCode`
    kTrailersOnly,             // one HEADERS frame: 200, grpc-status 7, a percent-encoded message
    kNoGrpcStatus,             // a head, a message and trailers without grpc-status
    kHttp503,                  // :status 503, text/plain, no grpc-status
    kCompressedMessage,        // grpc-encoding gzip and a message whose flag says compressed
    kCompressedFlagOnly,       // a message whose flag says compressed, without grpc-encoding
    kPrefixAnnouncing5MiB,     // the prefix of a 5 MiB message, then nothing
    kReplyOf4MiB,              // `message` (4 MiB, more than any window) and grpc-status 0
    kNoSettings,               // the reply without the server's SETTINGS first
    kHeaderBlockPastTheLimit,  // a head of more than 64 KiB in many fields
    kStallAfterHandshake,      // TLS, then not one byte
    kTwoReplyMessages,         // `message` twice in one reply, then grpc-status 0
    kPingFlood,                // a head, then PING frames without end (nothing else)
    kEmptyDataFlood,           // a head, then DATA frames without data or end
    kRenegotiation,            // TLS 1.2 only: a renegotiation asked for once the call has
                               // arrived, the trailers-only reply after it
  };

  struct Options {
    std::string host;
    int port = 443;
    TestCa::Issued tls;
    Fault fault;
    std::uint32_t resetCode = 0;  // for kResetStream
    std::string message{};        // for kReplyOf4MiB, kTwoReplyMessages: the serialized reply
    // When set, TLS 1.2 only, with this OpenSSL cipher list.
    std::string onlyTls12Ciphers{};
    // When set, the only key-exchange groups the server takes (OpenSSL's list, e.g.
    // "P-256"), as some servers allow no other.
    std::string onlyGroups{};
  };

  // Returns once the server accepts connections. Throws std::runtime_error when it
  // cannot listen or the certificate does not load.
  static std::unique_ptr<H2FaultServer> start(Options options);
  ~H2FaultServer();  // closes the listener and every connection

  H2FaultServer(const H2FaultServer&) = delete;
  H2FaultServer& operator=(const H2FaultServer&) = delete;

  // Calls whose request arrived whole.
  int calls() const { return calls_; }

  // The cipher suites the last client offered in its ClientHello, in its order, as
  // OpenSSL names them (e.g. "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256"
  // for TLS 1.3, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"); a suite OpenSSL does not know
  // as its code, e.g. "0x0a0a".
  std::vector<std::string> offeredSuites() const;
  // ClientHellos read, a client's second one on a connection included (after a
  // HelloRetryRequest, when its key share was for a group the server does not take).
  int clientHellos() const { return clientHellos_; }
  // Renegotiations the client went along with (kRenegotiation).
  int renegotiations() const { return renegotiations_; }

  struct Connection;

 private:
  H2FaultServer(Options options, WakeableListener listener);
  void serve(UniqueFd connection);

  Options options_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  WakeableListener listener_;
  std::atomic<int> calls_{0};
  mutable std::mutex offeredMutex_;
  std::vector<std::string> offeredSuites_;
  std::atomic<int> clientHellos_{0};
  std::atomic<int> renegotiations_{0};
  std::thread thread_;
};

}  // namespace testsvc
