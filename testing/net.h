#pragma once

#include <functional>
#include <string>

namespace testsvc {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// The numeric address (e.g. "127.0.0.17") that `host` resolves to through the system
// resolver, which inside the test namespace reads testing/hosts. Throws
// std::runtime_error when the name does not resolve.
std::string resolveAddress(const std::string& host);

// A TCP socket listening on the address `host` resolves to. Throws std::runtime_error
// when the socket cannot be bound or put into listening state.
UniqueFd listenTcp(const std::string& host, int port);

// Whether a TCP connection to the address `host` resolves to is accepted on `port`.
bool acceptsConnections(const std::string& host, int port);

// A listening socket made non-blocking, so that a client giving up between poll() and
// accept() cannot leave accept() waiting, and a pipe that wakes the accepting thread.
struct WakeableListener {
  UniqueFd listener;
  UniqueFd wakeReader;  // readable (hang-up) once wakeWriter is closed
  UniqueFd wakeWriter;
};
WakeableListener listenWakeably(const std::string& host, int port);

// Hands every connection accepted on `listener` to `serve`, in the calling thread,
// until `wakeReader` becomes readable.
void acceptUntilWoken(const WakeableListener& listener, const std::function<void(UniqueFd)>& serve);

}  // namespace testsvc
