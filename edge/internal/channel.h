#pragma once

// The gRPC client of the edge controller's EdgeCommander service. Everything gRPC
// stays behind this header: callers hand in and get back plain texts.
//
// The channel always runs TLS against the current trust roots (netenv) and offers
// nothing else, so per-call credentials can never travel in the clear; it carries the
// library's user agent and goes through the proxy netenv chooses. gRPC's own reading
// of the environment (proxies, no_proxy) never decides anything. Replies are accepted
// uncompressed only, so that none can inflate past the 4 MiB message limit: a
// compressed one fails the call with code Unimplemented.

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
  // security; gRPC then fails a call rather than send it over anything less.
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
  // call authority); the first connection attempt starts in the background. Fails
  // when the trust roots cannot be loaded or the proxy setting is one the channel
  // cannot honour (it never falls back to a direct connection).
  static Result<EdgeCommanderClient> open(const std::string& target,
                                          const std::string& userAgent,
                                          std::unique_ptr<PerCallCredentials> credentials);

  // One GetCredentials call, bounded by callDeadline(); the reply's `credentials`
  // text, or the call's status as "rpc error: code = <Name> desc = <message>".
  Result<std::string> getCredentials(const CredentialsRequestTexts& request) const;

  EdgeCommanderClient(EdgeCommanderClient&&) noexcept;
  EdgeCommanderClient& operator=(EdgeCommanderClient&&) noexcept;
  ~EdgeCommanderClient();  // closes the channel

 private:
  struct Channel;
  explicit EdgeCommanderClient(std::unique_ptr<Channel> channel);

  std::unique_ptr<Channel> channel_;
};

// How long one call may take in all, connecting included.
std::chrono::milliseconds callDeadline();
// Replaces the call deadline for the rest of the process. For tests only.
void setCallDeadlineForTesting(std::chrono::milliseconds deadline);

}  // namespace edge::internal::channel
