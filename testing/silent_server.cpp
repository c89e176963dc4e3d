/*
 * Accepts connections on a WakeableListener in its own thread and holds each open, untouched,
 * until the destructor closes the wake pipe's writer and joins.
 */
#include "testing/silent_server.h"

#include <vector>

namespace testsvc {

std::unique_ptr<SilentServer> SilentServer::start(std::string host, int port) {
  return std::unique_ptr<SilentServer>(new SilentServer(listenWakeably(host, port)));
}

SilentServer::SilentServer(WakeableListener listener)
    : listener_(std::move(listener)), thread_([this] { serveUntilWoken(); }) {}

SilentServer::~SilentServer() {
  listener_.wakeWriter = UniqueFd();
  thread_.join();
}

void SilentServer::serveUntilWoken() {
  std::vector<UniqueFd> connections;  // held open, silently, until the server ends
  acceptUntilWoken(listener_, [&](UniqueFd connection) {
    connections.push_back(std::move(connection));
    ++accepted_;
  });
}

}  // namespace testsvc
