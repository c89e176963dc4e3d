#pragma once

// The gRPC channel to an edge controller: TLS against the process's trust roots
// (netenv), the access token as per-call credentials, the library's user agent, and
// the proxy netenv chooses. gRPC's own reading of the environment (proxies, no_proxy)
// never decides anything.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "edge/error.h"

namespace edge {

// Per-call credentials: every call on the channel carries "authorization: Bearer
// <token>", an empty token included. They only travel over a secure transport.
class tokenAuth final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit tokenAuth(std::string token) : token(std::move(token)) {}

  std::map<std::string, std::string> GetRequestMetadata() const;
  bool RequireTransportSecurity() const { return true; }

  grpc::Status GetMetadata(grpc::string_ref serviceUrl, grpc::string_ref methodName,
                           const grpc::AuthContext& channelAuthContext,
                           std::multimap<grpc::string, grpc::string>* metadata) override;
  bool IsBlocking() const override { return false; }

 private:
  std::string token;
};

namespace channel {

// Opens a channel to `target` ("host:port"); the first connection attempt starts in
// the background. Fails when the trust roots cannot be loaded or the proxy setting is
// one the channel cannot honour (it never falls back to a direct connection).
Result<std::shared_ptr<grpc::Channel>> open(const std::string& target,
                                            const std::string& accessToken,
                                            const std::string& version);

// How long one call may take in all, connecting included.
std::chrono::milliseconds callDeadline();
// Replaces the call deadline for the rest of the process. For tests only.
void setCallDeadlineForTesting(std::chrono::milliseconds deadline);

// "rpc error: code = <Name> desc = <message>" with the canonical code name.
std::string rpcErrorText(const grpc::Status& status);

}  // namespace channel
}  // namespace edge
