#pragma once

// The gRPC client of the edge controller's EdgeCommander service. Everything of the
// protocol stays behind this header: callers hand in and get back plain texts.
//
// Each call runs on a connection of its own, made as every request of the library is
// (transport.h): c-ares resolution, the proxy proxy_rules chooses for https (http://
// proxies only, one CONNECT request with the channel's user agent), TLS 1.2 or 1.3
// (tls.h) on the current trust roots offering "h2" by ALPN; a server that selects no protocol is
// refused. So per-call credentials never travel in the clear. The call itself is one
// HTTP/2 stream (rpc_call.h). Replies are accepted uncompressed only, so that none can
// inflate past the message limit (limits::kMaxReplyMessage).

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "edge/error.h"

namespace edge::internal::channel {

// Per-call credentials: the metadata every call on a channel carries.
class PerCallCredentials {
 public:
  virtual ~PerCallCredentials() = default;
  // The metadata entries to add to each call.
  virtual std::map<std::string, std::string> GetRequestMetadata() const = 0;
  // True when the metadata may only travel over a connection with transport
  // security. Every call of the channel runs over TLS, so it always may.
  virtual bool RequireTransportSecurity() const = 0;
};

// The texts of one CredentialsRequest; both assessment fields carry
// `workloadAssessment`.
struct CredentialsRequestTexts {
  std::string clientRequest;
  std::string workloadAssessment;
  std::string credentialsRequest;
};

class EdgeCommanderClient {
 public:
  // Opens a channel to `target` ("host:port", dialled as it is and used as the
  // call authority); nothing connects before the first call. Fails when the trust
  // roots cannot be loaded or the proxy setting is one the channel cannot honour (it
  // never falls back to a direct connection).
  static Result<EdgeCommanderClient> open(const std::string& target, const std::string& userAgent,
                                          std::unique_ptr<PerCallCredentials> credentials);

  // One GetCredentials call, bounded by callDeadline() (TCP, tunnel and TLS within
  // limits::kCallConnect of it); the reply's `credentials` text, or the call's status as
  // "rpc error: code = <Name> desc = <message>". A failed connection attempt is
  // Unavailable with the attempt's error as the message.
  Result<std::string> getCredentials(const CredentialsRequestTexts& request) const;

  EdgeCommanderClient(EdgeCommanderClient&&) noexcept;
  EdgeCommanderClient& operator=(EdgeCommanderClient&&) noexcept;
  ~EdgeCommanderClient();  // closes the channel

 private:
  struct Channel;
  explicit EdgeCommanderClient(std::unique_ptr<Channel> channel);

  std::unique_ptr<Channel> channel_;
};

// How long one call may take in all, connecting included: limits::kCallDeadline unless
// a test replaced it.
std::chrono::milliseconds callDeadline();
// Replaces the call deadline for the rest of the process. For tests only.
void setCallDeadlineForTesting(std::chrono::milliseconds deadline);

}  // namespace edge::internal::channel
