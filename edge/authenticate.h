#pragma once

// Identity types, the workload identity tokens and the access-token exchange.

#include <chrono>
#include <string_view>

namespace edge {

// Where the workload identity token of an identity type comes from.
enum class IdentityTokenSource {
  kMetadataServer,  // the Google Cloud metadata server
  kTokenService,    // the GitHub Actions token service
  kConfiguration,   // the idToken handed to NewClientConfig
};

struct IdentityType {
  std::string_view name;         // field 4 of the client ID, e.g. "github_idtoken"
  std::string_view providerKey;  // also the JSON member that carries the token
  IdentityTokenSource source;
};

// The identity type named exactly (case-sensitive) `name`, or nullptr.
const IdentityType* findIdentityType(std::string_view name);

// True when the JSON Web Token's "exp" lies more than 60 seconds after `now`. Only the
// payload is read (unpadded URL-safe base64 of a JSON object, or null); no signature
// or other claim is checked. Any malformed token gives false.
bool isTokenValidForMoreThanOneMinute(std::string_view token,
                                      std::chrono::system_clock::time_point now);
// The same against the wall clock, read once.
bool isTokenValidForMoreThanOneMinute(std::string_view token);

// The Google Cloud metadata server's identity endpoint.
inline constexpr std::string_view kMetadataIdentityEndpoint =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/"
    "identity";

}  // namespace edge
