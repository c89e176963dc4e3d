#pragma once

// The client library: build a configuration with NewClientConfig, turn it into an
// authenticated client with Authenticate, and fetch credentials with Credentials.
// Every call returns its result together with an error value; nothing here prints,
// exits or throws.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge {

// Stack domain used when KORVUN_STACK_DOMAIN is not set (a build setting).
inline constexpr std::string_view kDefaultStackDomain = KORVUN_DEFAULT_STACK_DOMAIN;

class EdgeSdkClient;

// Credential values by credential name.
using CredentialMap = std::map<std::string, std::string>;

// The configuration as the rest of the system sees it.
class SdkClientConfig {
 public:
  virtual ~SdkClientConfig() = default;

  // Obtains the workload identity token and exchanges it for an access token.
  virtual Result<EdgeSdkClient> Authenticate() const = 0;
  virtual std::string ClientID() const = 0;
  // "<tenant>.ec.<stack domain>:443", computed on each call.
  virtual std::string EdgeControllerHostPort() const = 0;
  virtual std::string IDToken() const = 0;
  // "<tenant>.id.<stack domain>", computed on each call.
  virtual std::string IdPHost() const = 0;
  virtual std::string Version() const = 0;
};

// The authenticated client.
class SdkClient {
 public:
  virtual ~SdkClient() = default;

  // Fetches the named credentials (comma-separated) for the server workload.
  virtual Result<CredentialMap> Credentials(const std::string& host, std::uint16_t port,
                                            const std::string& credentialNames) const = 0;
};

// A plain value record, copied freely.
class EdgeSdkClientConfig final : public SdkClientConfig {
 public:
  EdgeSdkClientConfig(std::string clientID, std::string idToken, std::string version,
                      std::string tenant, std::string stackDomain);

  Result<EdgeSdkClient> Authenticate() const override;
  std::string ClientID() const override { return clientID; }
  std::string EdgeControllerHostPort() const override;
  std::string IDToken() const override { return idToken; }
  std::string IdPHost() const override;
  std::string Version() const override { return version; }

 private:
  std::string clientID;
  std::string idToken;
  std::string version;
  std::string tenant;
  std::string stackDomain;
};

// Builds a configuration. An empty clientID falls back to KORVUN_CLIENT_ID (when set,
// even to the empty text); KORVUN_STACK_DOMAIN, when set, replaces the default stack
// domain. Fails when there is no client ID at all or it names no tenant.
Result<EdgeSdkClientConfig> NewClientConfig(const std::string& clientID,
                                            const std::string& idToken,
                                            const std::string& version);

// Field 2 of the ":"-separated client ID; fails when it has fewer than 3 fields.
Result<std::string> tenantId(std::string_view clientID);

class EdgeSdkClient final : public SdkClient {
 public:
  explicit EdgeSdkClient(std::shared_ptr<const SdkClientConfig> config)
      : config(std::move(config)) {}

  Result<CredentialMap> Credentials(const std::string& host, std::uint16_t port,
                                    const std::string& credentialNames) const override;

  // Field 4 of the client ID; fails when it has fewer than 5 fields.
  Result<std::string> getIdentityType() const;
  // The provider key ("gcp", "github", "gitlab", "terraform") of the identity type.
  Result<std::string> getIdentityTypeName() const;
  // The WorkloadAssessment document: the identity token under the member of the
  // identity type, and KORVUN_RESOURCE_SET_ID when it is not empty.
  Result<std::string> workloadAssessment() const;

  // Obtains the workload identity token into oidcToken from the source of the
  // identity type, unless the one held is good for more than a minute.
  MaybeError updateIdentityToken();
  // From the Google Cloud metadata server: the reply body, unchanged.
  MaybeError getGCPIdentityToken();
  // From the GitHub Actions token service named by ACTIONS_ID_TOKEN_REQUEST_URL and
  // ACTIONS_ID_TOKEN_REQUEST_TOKEN: the reply's text "value". A reply without one
  // leaves oidcToken empty.
  MaybeError getGitHubIdentityToken();
  // The access token: korvunToken when it is good for more than a minute, otherwise a
  // new one from the identity provider in exchange for an attestation that carries
  // oidcToken. Changes nothing.
  Result<std::string> getKorvunToken() const;

  std::shared_ptr<const SdkClientConfig> config;  // never null; shared copies are immutable
  std::string oidcToken;                          // workload identity token
  std::string korvunToken;                        // access token from the identity provider
};

}  // namespace edge
