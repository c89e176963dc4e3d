/*
 * Resolves host names with getaddrinfo, always taking the first result, and builds listening
 * sockets, one-shot connection probes and a stoppable accept loop on it. Every descriptor is held
 * in a UniqueFd, so a throw at any step closes what was already opened. acceptUntilWoken runs on
 * the result of listenWakeably until that listener's wakeWriter is closed or destroyed.
 */
#include "testing/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace testsvc {
namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// The first entry is what every service binds to and every readiness check connects
// to, so a name always means the same single address.
AddrinfoList resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // A non-zero rc is a getaddrinfo error code, which gai_strerror turns into text, unlike the
  // errno values the socket calls report.
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    throw std::runtime_error("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  return AddrinfoList(list);
}

UniqueFd streamSocketFor(const addrinfo& address) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the test process starts through
  // exec.
  UniqueFd fd(socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this guard, self-assignment would hand the descriptor to old, which closes it while
  // fd_ still holds it.
  if (this != &other) {
    UniqueFd old(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string resolveAddress(const std::string& host) {
  AddrinfoList list = resolve(host, 0);
  char numeric[NI_MAXHOST];
  if (int rc = getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                           NI_NUMERICHOST);
      rc != 0) {
    throw std::runtime_error("cannot format the address of " + host + ": " + gai_strerror(rc));
  }
  return numeric;
}

UniqueFd listenTcp(const std::string& host, int port) {
  AddrinfoList list = resolve(host, port);
  UniqueFd fd = streamSocketFor(*list);
  const int on = 1;
  const std::string where = host + ":" + std::to_string(port);
  // SO_REUSEADDR lets the port be bound again while connections of an earlier listener on it are
  // still in TIME_WAIT.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_REUSEADDR on " + where);
  }
  if (bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + where);
  }
  if (listen(fd.get(), SOMAXCONN) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen " + where);
  }
  return fd;
}

bool acceptsConnections(const std::string& host, int port) {
  AddrinfoList list = resolve(host, port);
  UniqueFd fd = streamSocketFor(*list);
  // A blocking connect: a refused or failed connection gives false, while resolution or socket
  // failures throw instead. The probe socket closes on return.
  return connect(fd.get(), list->ai_addr, list->ai_addrlen) == 0;
}

WakeableListener listenWakeably(const std::string& host, int port) {
  UniqueFd listener = listenTcp(host, port);
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
  int wake[2];
  // wake[0] is the read end and wake[1] the write end; if pipe2 fails, the listener is closed as
  // the exception unwinds.
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {std::move(listener), UniqueFd(wake[0]), UniqueFd(wake[1])};
}

void acceptUntilWoken(const WakeableListener& listener,
                      const std::function<void(UniqueFd)>& serve) {
  pollfd watched[2] = {{listener.listener.get(), POLLIN, 0},
                       {listener.wakeReader.get(), POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // fails only for invalid arguments: nothing left to serve
    }
    // Checked before the listener, so closing wakeWriter ends the loop even while connections are
    // still queued.
    if (watched[1].revents != 0) return;
    UniqueFd connection(accept4(listener.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept4, e.g. when the client left after poll reported it, is dropped and the loop
    // polls again.
    if (connection.get() >= 0) serve(std::move(connection));
  }
}

}  // namespace testsvc
