#include "testing/breaking_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/gzip.h"
#include "testing/openssl_util.h"
#include "testing/wait.h"

namespace testsvc {
namespace {

using openssl::SslContextPtr;
using openssl::SslPtr;

// A client that connects and sends nothing, or stops reading, must not hold the
// server's one thread.
constexpr timeval kReadTimeout{5, 0};
constexpr timeval kWriteTimeout{5, 0};
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Reads up to the blank line that ends a request head (or until the peer stops) and
// returns the head as received, through that blank line.
template <typename Read>
std::string readHead(Read read) {
  std::string head;
  char buffer[4096];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < kMaxHeadBytes) {
    const int n = read(buffer, static_cast<int>(sizeof buffer));
    if (n <= 0) return head;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (end != std::string::npos) head.resize(end + 4);
  return head;
}

bool writeAll(int fd, std::string_view data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = write(fd, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes all of its bytes to the client; false when the client went away or took
// nothing for kWriteTimeout.
using Writer = std::function<bool(std::string_view)>;

// An empty piece is skipped: as a chunk it would end the body.
bool writePiece(const Writer& write, std::string_view data, bool chunked) {
  if (data.empty()) return true;
  if (!chunked) return write(data);
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(size) && write(data) && write("\r\n");
}

bool writeStream(const Writer& write, const BreakingServer::Stream& stream) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  const std::string piece(kPieceBytes, stream.byte);
  std::optional<GzipStream> gzip;
  if (stream.gzip) gzip.emplace();
  std::uint64_t left = stream.bytes;
  do {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
    left -= size;
    const std::string_view input(piece.data(), size);
    const std::string compressed = gzip ? gzip->add(input, left == 0) : std::string();
    if (!writePiece(write, gzip ? compressed : input, stream.chunked)) return false;
  } while (left > 0);
  return !stream.chunked || write("0\r\n\r\n");
}

// "ADDRESS:PORT" as the kernel's tables /proc/net/tcp and /proc/net/tcp6 write a
// socket address: each 32-bit word of the address as stored, then the port, in
// upper-case hexadecimal.
std::string kernelTableAddress(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                  words[3], ntohs(v6.sin6_port));
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
  }
  return text;
}

// The bytes waiting unread in the receive queue of the socket at `local` connected
// to `remote`, from the kernel's table `table`; nothing when the table lists no such
// socket. Its lines read "N: LOCAL REMOTE STATE TX_QUEUE:RX_QUEUE ...".
std::optional<unsigned long> unreadBytes(const char* table, const std::string& local,
                                         const std::string& remote) {
  std::ifstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, socketLocal, socketRemote, state, queues;
    fields >> slot >> socketLocal >> socketRemote >> state >> queues;
    const std::size_t colon = queues.find(':');
    if (socketLocal == local && socketRemote == remote && colon != std::string::npos) {
      return std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

// Whether the client has read everything written to `connection`: all of it has
// reached the client's kernel (nothing left unacknowledged here) and none of it waits
// unread in the client socket's receive queue. The client is a socket in this network
// namespace, so the kernel's table lists it.
bool clientHasReadEverything(int connection) {
  int unacknowledged = 0;
  if (ioctl(connection, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  sockaddr_storage server{};
  sockaddr_storage client{};
  socklen_t serverLength = sizeof server;
  socklen_t clientLength = sizeof client;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
      getpeername(connection, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0) {
    return false;
  }
  const char* table = server.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  return unreadBytes(table, kernelTableAddress(client), kernelTableAddress(server)) == 0ul;
}

// A reset makes the client's kernel drop what it received and has not yet handed
// over, so the reset waits until the client has read the whole reply. A client that
// stops reading is reset after this long all the same.
constexpr auto kReadLimitBeforeReset = std::chrono::seconds(5);

// Closing with a zero linger time sends RST instead of FIN.
void reset(UniqueFd connection) {
  waitUntil([&] { return clientHasReadEverything(connection.get()); }, kReadLimitBeforeReset);
  const linger abort{1, 0};
  setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

struct BreakingServer::Tls {
  SslContextPtr context;
};

std::unique_ptr<BreakingServer> BreakingServer::start(Options options) {
  WakeableListener listener = listenWakeably(options.host, options.port);
  return std::unique_ptr<BreakingServer>(
      new BreakingServer(std::move(options), std::move(listener)));
}

BreakingServer::BreakingServer(Options options, WakeableListener listener)
    : options_(std::move(options)), listener_(std::move(listener)) {
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context.reset(openssl::checked(SSL_CTX_new(TLS_server_method()), "SSL_CTX_new"));
    const openssl::CertificatePtr certificate =
        openssl::certificateFromPem(options_.tls->certificatePem);
    const openssl::KeyPtr key = openssl::keyFromPem(options_.tls->privateKeyPem);
    openssl::check(SSL_CTX_use_certificate(tls_->context.get(), certificate.get()) == 1 &&
                       SSL_CTX_use_PrivateKey(tls_->context.get(), key.get()) == 1,
                   "loading the server certificate");
  }
  thread_ = std::thread([this] { serveUntilWoken(); });
}

std::vector<std::string> BreakingServer::heads() const {
  std::lock_guard lock(headsMutex_);
  return heads_;
}

void BreakingServer::recordHead(std::string head) {
  std::lock_guard lock(headsMutex_);
  heads_.push_back(std::move(head));
}

BreakingServer::~BreakingServer() {
  listener_.wakeWriter = UniqueFd();
  thread_.join();
}

void BreakingServer::serveUntilWoken() {
  // Writing to a client that has gone raises SIGPIPE in the writing thread; blocked
  // here, it can never end the test process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  acceptUntilWoken(listener_, [this](UniqueFd connection) { serve(std::move(connection)); });
}

void BreakingServer::serve(UniqueFd connection) {
  setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
  setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &kWriteTimeout, sizeof kWriteTimeout);
  // Freed without a close_notify: the peer learns nothing more than the bytes sent.
  SslPtr ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_->context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
    recordHead(readHead([&](char* buffer, int size) { return SSL_read(ssl.get(), buffer, size); }));
  } else {
    recordHead(readHead([&](char* buffer, int size) {
      return static_cast<int>(read(connection.get(), buffer, static_cast<std::size_t>(size)));
    }));
  }
  const Writer write = [&](std::string_view data) {
    if (!ssl) return writeAll(connection.get(), data);
    return data.empty() || SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) > 0;
  };
  if (!write(options_.reply)) return;
  if (options_.stream && !writeStream(write, *options_.stream)) return;
  ++answered_;
  if (options_.ending == Ending::kReset) {
    reset(std::move(connection));
  } else {
    silentConnections_.push_back(std::move(connection));
  }
}

}  // namespace testsvc
