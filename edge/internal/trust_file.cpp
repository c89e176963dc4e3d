#include "edge/internal/trust_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace edge::internal::trust_file {
namespace {

using Clock = std::chrono::steady_clock;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error systemError(int error) { return Error(std::strerror(error)); }

// One read into `content`: the bytes read (0 at the end), or -1 with errno set.
ssize_t readOnce(int fd, std::string& content) {
  std::array<char, 64 * 1024> buffer;
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) content.append(buffer.data(), static_cast<std::size_t>(n));
  return n;
}

Result<std::string> readRegularFile(int fd) {
  std::string content;
  for (;;) {
    const ssize_t n = readOnce(fd, content);
    if (n == 0) return content;
    if (n < 0) return systemError(errno);
  }
}

// Waits until the pipe has something to read or its writer has gone; false when the
// deadline passes first.
Result<bool> awaitPipe(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pipe{fd, POLLIN, 0};
    const int ready = poll(&pipe, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return systemError(errno);
  }
}

// A writer that has opened a FIFO, even one still waiting in open() for a reader,
// makes a non-blocking read answer EAGAIN rather than end of file; so a first read
// that finds the end means no writer at all.
Result<std::string> readPipe(int fd, std::chrono::seconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  std::string content;
  for (bool first = true;; first = false) {
    const ssize_t n = readOnce(fd, content);
    if (n == 0 && first) return Error("the pipe has no writer");
    if (n == 0) return content;
    if (n > 0) continue;
    if (errno != EAGAIN) return systemError(errno);
    Result<bool> readable = awaitPipe(fd, deadline);
    if (!readable.ok()) return readable.error();
    if (!readable.value()) {
      return Error("the pipe's writer did not finish within " + std::to_string(wait.count()) +
                   " s");
    }
  }
}

}  // namespace

Result<std::string> read(const std::string& path, Accepts accepts, std::chrono::seconds pipeWait) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return systemError(errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return systemError(errno);
  if (S_ISREG(status.st_mode)) return readRegularFile(fd.get());
  if (accepts == Accepts::kRegularFile) return Error("not a regular file");
  if (S_ISFIFO(status.st_mode)) return readPipe(fd.get(), pipeWait);
  return Error("not a regular file or a pipe");
}

}  // namespace edge::internal::trust_file
