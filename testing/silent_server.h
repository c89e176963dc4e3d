#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testing/net.h"

namespace testsvc {

// Accepts TCP connections on the address its host name resolves to and never reads
// or writes: clients see a peer that does not answer, e.g. a TLS handshake that
// never completes.
class SilentServer {
 public:
  // Returns once the server accepts connections. Throws std::runtime_error when it
  // cannot listen.
  static std::unique_ptr<SilentServer> start(std::string host, int port);

  // Closes the listening socket and every accepted connection.
  ~SilentServer();

  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Connections accepted so far.
  int accepted() const { return accepted_; }

 private:
  explicit SilentServer(WakeableListener listener);
  void serveUntilWoken();

  WakeableListener listener_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsvc
