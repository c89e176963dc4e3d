#pragma once

// What the library's own code and its tests reach inside edge/korvun.h.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "edge/internal/limits.h"
#include "edge/korvun.h"

namespace edge::internal {

// The stack domain used when KORVUN_STACK_DOMAIN is not set (a build setting).
extern const std::string_view kDefaultStackDomain;

// Field 2 of the ":"-separated client ID; fails when it has fewer than 3 fields.
Result<std::string> tenantId(std::string_view clientID);

// The records' private constructors, operations and tokens, for the library's tests.
struct ClientAccess {
  static EdgeSdkClientConfig config(std::string clientID, std::string idToken, std::string version,
                                    std::string tenant, std::string stackDomain) {
    return EdgeSdkClientConfig(std::move(clientID), std::move(idToken), std::move(version),
                               std::move(tenant), std::move(stackDomain));
  }
  // An unauthenticated client of `config`, holding no tokens.
  static EdgeSdkClient client(const EdgeSdkClientConfig& config) {
    return EdgeSdkClient(std::make_shared<EdgeSdkClientConfig>(config));
  }
  static std::string& oidcToken(EdgeSdkClient& client) { return client.oidcToken; }
  static const std::string& oidcToken(const EdgeSdkClient& client) { return client.oidcToken; }
  static std::string& korvunToken(EdgeSdkClient& client) { return client.korvunToken; }
  static const std::string& korvunToken(const EdgeSdkClient& client) { return client.korvunToken; }

  static Result<std::string> getIdentityType(const EdgeSdkClient& client) {
    return client.getIdentityType();
  }
  static Result<std::string> getIdentityTypeName(const EdgeSdkClient& client) {
    return client.getIdentityTypeName();
  }
  static Result<std::string> workloadAssessment(const EdgeSdkClient& client) {
    return client.workloadAssessment();
  }
  static MaybeError updateIdentityToken(EdgeSdkClient& client) {
    return client.updateIdentityToken({});
  }
  static MaybeError getGitHubIdentityToken(EdgeSdkClient& client) {
    return client.getGitHubIdentityToken({});
  }
  static Result<std::string> getKorvunToken(const EdgeSdkClient& client) {
    return client.getKorvunToken({});
  }
  // Authenticate and Credentials within shorter time bounds than the library's own.
  static Result<EdgeSdkClient> authenticate(const EdgeSdkClientConfig& config,
                                            const limits::Budgets& budgets) {
    return config.authenticate(budgets);
  }
  static Result<CredentialMap> credentials(const EdgeSdkClient& client, const std::string& host,
                                           std::uint16_t port, const std::string& names,
                                           const limits::Budgets& budgets) {
    return client.credentials(host, port, names, budgets);
  }
};

}  // namespace edge::internal
