#include "edge/internal/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "edge/internal/ip_literal.h"

namespace edge::internal::resolve {
namespace {

using link::Clock;

Error resolveError(const std::string& host, const std::string& reason) {
  return Error("could not resolve host \"" + host + "\"", Error(reason));
}

// c-ares's process-wide set-up, done once for every caller and never undone.
int initialiseLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}

// The numeric texts of an answer, IPv4 first, each family in the answer's order.
std::vector<std::string> numericAddresses(const ares_addrinfo& answer) {
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  for (const ares_addrinfo_node* node = answer.nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (node->ai_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) ipv4.emplace_back(text);
    } else if (node->ai_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      if (inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) ipv6.emplace_back(text);
    }
  }
  ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
  return ipv4;
}

// What the lookup's callback leaves behind.
struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* answer) {
  auto* outcome = static_cast<Outcome*>(arg);
  outcome->done = true;
  outcome->status = status;
  if (answer == nullptr) return;
  if (status == ARES_SUCCESS) outcome->addresses = numericAddresses(*answer);
  ares_freeaddrinfo(answer);
}

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

timeval toTimeval(std::chrono::microseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {static_cast<time_t>(seconds.count()),
          static_cast<suseconds_t>((duration - seconds).count())};
}

// How long to wait for the sockets: until c-ares's next retry is due, at most until
// the deadline, rounded up so that a wait never ends just short of either.
int pollMilliseconds(ares_channel channel, Clock::time_point deadline) {
  const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  timeval limit = toTimeval(std::max(remaining, std::chrono::microseconds(0)));
  timeval buffer;
  const timeval* wait = ares_timeout(channel, &limit, &buffer);
  return static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
}

// The channel's sockets with what c-ares waits for on each.
std::vector<pollfd> socketsToWatch(ares_channel channel) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets;
  const int bits = ares_getsock(channel, sockets.data(), static_cast<int>(sockets.size()));
  std::vector<pollfd> watched;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events != 0) watched.push_back({sockets[static_cast<std::size_t>(i)], events, 0});
  }
  return watched;
}

// Serves the channel's sockets until the lookup's callback has run or the deadline
// has passed. c-ares handles its own retries and timeouts in ares_process_fd, which is
// called after every wait, with no socket when none became ready.
MaybeError serveUntil(ares_channel channel, const Outcome& outcome, Clock::time_point deadline) {
  while (!outcome.done && Clock::now() < deadline) {
    std::vector<pollfd> watched = socketsToWatch(channel);
    if (poll(watched.data(), watched.size(), pollMilliseconds(channel, deadline)) < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("waiting for the name servers: ") + std::strerror(errno));
    }
    bool served = false;
    for (const pollfd& socket : watched) {
      if (socket.revents == 0) continue;
      served = true;
      const bool readable = (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (socket.revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? socket.fd : ARES_SOCKET_BAD,
                      writable ? socket.fd : ARES_SOCKET_BAD);
    }
    if (!served) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> addresses(const std::string& host,
                                           const link::Deadline& deadline) {
  if (ip_literal::parse(host)) return std::vector<std::string>{host};
  if (const int status = initialiseLibrary(); status != ARES_SUCCESS) {
    return resolveError(host, ares_strerror(status));
  }
  // Declared before the channel, which runs the callback once more if destroyed
  // while the lookup is still pending.
  Outcome outcome;
  ares_channel raw = nullptr;
  if (const int status = ares_init(&raw); status != ARES_SUCCESS) {
    return resolveError(host, ares_strerror(status));
  }
  const Channel channel(raw);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;  // the order is the answer's, IPv4 first
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAnswer, &outcome);
  if (MaybeError error = serveUntil(channel.get(), outcome, deadline.at)) {
    return resolveError(host, error->text());
  }
  if (!outcome.done) {
    return resolveError(host, deadline.timeoutText);
  }
  if (outcome.status != ARES_SUCCESS) return resolveError(host, ares_strerror(outcome.status));
  if (outcome.addresses.empty()) return resolveError(host, "no address");
  return std::move(outcome.addresses);
}

}  // namespace edge::internal::resolve
