#pragma once

// The library's limits, each defined once here. Nothing a service sends is trusted, so
// every read is bounded, and every wait ends; a message that names a limit quotes it
// from its constant, through kibText, mibText or texts::formatDuration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace edge::internal::limits {

// --- sizes -----------------------------------------------------------------------------

// The largest header block read from a server (an HTTP/1.1 reply's, a proxy's answer to
// CONNECT, an HTTP/2 header list), and the largest line read after it (chunk-size
// lines with their extensions, trailers).
inline constexpr std::uint32_t kMaxHeaderBlock = 64 * 1024;

// The largest HTTP reply body, both as received and, gzip-encoded, once inflated.
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// The largest gRPC reply message; a longer one fails as its prefix announces it,
// before any of it is read.
inline constexpr std::size_t kMaxReplyMessage = 4 * 1024 * 1024;

// The most requests in one redirect chain: the first and up to nine redirects.
inline constexpr int kMaxRequestsPerChain = 10;

// The most frames that carry nothing toward the reply (PING, DATA without data) a call
// takes from the server; a flood of them would otherwise hold the call, and the CPU,
// until its deadline.
inline constexpr int kMaxEmptyFrames = 1000;

// The most characters of a reason phrase (or another short text a server sends) that
// messages quote.
inline constexpr std::size_t kMaxReasonPhrase = 64;

// --- time ------------------------------------------------------------------------------

// One HTTP exchange: connecting (TCP and any proxy tunnel), the TLS handshake, and the
// whole exchange with all its redirects.
inline constexpr std::chrono::seconds kHttpConnect{30};
inline constexpr std::chrono::seconds kHttpTlsHandshake{10};
inline constexpr std::chrono::seconds kHttpExchange{60};

// One gRPC call: the whole call, connecting included, and within it TCP, any proxy
// tunnel and the TLS handshake together.
inline constexpr std::chrono::seconds kCallDeadline{60};
inline constexpr std::chrono::seconds kCallConnect{20};

// How long a connection attempt to one address of a host is pending before the next
// address is tried beside it (RFC 8305 recommends 250 ms).
inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

// The time bounds above as one exchange takes them, the library's own by default;
// tests hand in shorter ones.
struct Budgets {
  std::chrono::milliseconds httpConnect = kHttpConnect;
  std::chrono::milliseconds httpTlsHandshake = kHttpTlsHandshake;
  std::chrono::milliseconds httpExchange = kHttpExchange;
  std::chrono::milliseconds call = kCallDeadline;
  std::chrono::milliseconds callConnect = kCallConnect;
};

// --- as messages quote them ------------------------------------------------------------

// "64 KiB" for a whole number of KiB.
inline std::string kibText(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// "4 MiB" for a whole number of MiB.
inline std::string mibText(std::size_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

}  // namespace edge::internal::limits
