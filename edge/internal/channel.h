#pragma once

// The gRPC client of the edge controller's EdgeCommander service: one GetCredentials
// call on a connection of its own. Everything of the protocol stays behind this
// header: callers hand in and get back plain texts.
//
// The connection is opened as every exchange of the library opens one (transport.h),
// offering "h2" by ALPN (a server that selects no protocol is refused) and, for TLS
// 1.2, only AEAD suites with forward secrecy; http:// proxies only, one CONNECT request
// with the call's user agent. The call itself is one HTTP/2 stream (rpc_call.h).
// Replies are accepted uncompressed only, so that none can inflate past the message
// limit (limits::kMaxReplyMessage).

#include <map>
#include <string>

#include "edge/error.h"
#include "edge/internal/limits.h"

namespace edge::internal::channel {

// Per-call credentials: the metadata a call carries.
class PerCallCredentials {
 public:
  virtual ~PerCallCredentials() = default;
  // The metadata entries to add to the call.
  virtual std::map<std::string, std::string> GetRequestMetadata() const = 0;
  // True when the metadata may only travel over a connection with transport security.
  // Every call runs over TLS, so it always may; the call still asks.
  virtual bool RequireTransportSecurity() const = 0;
};

// Who makes the call.
struct Caller {
  std::string userAgent;  // the HTTP/2 layer's product token follows it
  const PerCallCredentials& credentials;
};

// The texts of one CredentialsRequest; both assessment fields carry
// `workloadAssessment`.
struct CredentialsRequestTexts {
  std::string clientRequest;
  std::string workloadAssessment;
  std::string credentialsRequest;
};

// One GetCredentials call to `target` ("host:port", dialled as it is and used as the
// call authority), bounded by budgets.call (the connection within budgets.callConnect
// of it); the reply's `credentials` text, or the call's status as "rpc error: code =
// <Name> desc = <message>". A failed connection attempt is Unavailable with the
// attempt's error as the message. Fails before any connection when the target does
// not parse, the trust roots cannot be loaded or the proxy setting is one the call
// cannot honour (it never falls back to a direct connection).
Result<std::string> getCredentials(const std::string& target, const Caller& caller,
                                   const CredentialsRequestTexts& texts,
                                   const limits::Budgets& budgets);

}  // namespace edge::internal::channel
