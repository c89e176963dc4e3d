#pragma once

// Identity types, the workload identity tokens and the access-token exchange.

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

}  // namespace edge
