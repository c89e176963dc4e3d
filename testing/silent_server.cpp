#include "testing/silent_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace testsvc {

std::unique_ptr<SilentServer> SilentServer::start(std::string host, int port) {
  UniqueFd listener = listenTcp(host, port);
  // Non-blocking, so that a client giving up between poll() and accept() cannot
  // leave accept() waiting.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return std::unique_ptr<SilentServer>(
      new SilentServer(std::move(listener), UniqueFd(wake[0]), UniqueFd(wake[1])));
}

SilentServer::SilentServer(UniqueFd listener, UniqueFd wakeReader, UniqueFd wakeWriter)
    : listener_(std::move(listener)),
      wakeReader_(std::move(wakeReader)),
      wakeWriter_(std::move(wakeWriter)),
      thread_([this] { acceptUntilWoken(); }) {}

SilentServer::~SilentServer() {
  // Closing the write end makes the read end report hang-up, which wakes poll().
  wakeWriter_ = UniqueFd();
  thread_.join();
}

void SilentServer::acceptUntilWoken() {
  std::vector<UniqueFd> connections;  // held open, silently, until the server ends
  pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wakeReader_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // fails only for invalid arguments: nothing left to serve
    }
    if (watched[1].revents != 0) return;
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() >= 0) {
      connections.push_back(std::move(connection));
      ++accepted_;
    }
  }
}

}  // namespace testsvc
