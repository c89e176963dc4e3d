#pragma once

// The services a run authenticates against, on their real host names inside the
// private network namespace: the identity provider (started for every test, its token
// endpoint answering with an access token), and on request the GitHub-style token
// service and the metadata server. Shared by the tests of Authenticate and of the HTTP
// client beneath it.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "edge/internal/korvun_internal.h"
#include "edge/korvun.h"
#include "testing/http_service.h"
#include "tests/support/hosts.h"
#include "tests/support/network_fixture.h"

namespace testsupport {

inline constexpr const char* kTokenPath = "/connect/token";
inline constexpr const char* kIdentityPath =
    "/computeMetadata/v1/instance/service-accounts/default/identity";
inline constexpr const char* kAudienceQuery = "audience=https%3A%2F%2Ft1.id.us.korvun.cloud";
// The token exchange's URL as a report quotes it.
inline const std::string kExchangeUrl = "\"https://t1.id.us.korvun.cloud/connect/token\"";

inline std::string accessTokenReply(const std::string& token) {
  return R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600})";
}

class IdentityServicesTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    idp_ = httpsService(kIdpHost);
    idp_->route(kTokenPath, testsvc::Reply{200, accessTokenReply("access-1")});
  }

  void useTokenService(testsvc::Reply reply) {
    tokenService_ = httpsService(kTokenServiceHost);
    tokenService_->route("/token", std::move(reply));
    pointAtTokenService();
  }

  void pointAtTokenService() {
    setEnv("ACTIONS_ID_TOKEN_REQUEST_URL",
           std::string("https://") + kTokenServiceHost + "/token?api-version=2.0");
    setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-token");
  }

  void useMetadataServer(testsvc::Reply reply) {
    metadata_ = testsvc::HttpService::start({kMetadataHost, 80, std::nullopt});
    metadata_->route(kIdentityPath, std::move(reply));
  }

  static std::string errorOf(const edge::Result<edge::EdgeSdkClient>& client) {
    return client.ok() ? "(no error)" : client.error().text();
  }

  // The report of a failed Authenticate, or "(no error)".
  static std::string authenticateError(const edge::EdgeSdkClientConfig& config) {
    return errorOf(config.Authenticate());
  }
  // The same within shorter time bounds than the library's own.
  static std::string authenticateError(const edge::EdgeSdkClientConfig& config,
                                       const edge::internal::limits::Budgets& budgets) {
    return errorOf(edge::internal::ClientAccess::authenticate(config, budgets));
  }

  std::unique_ptr<testsvc::HttpService> idp_;
  std::unique_ptr<testsvc::HttpService> tokenService_;
  std::unique_ptr<testsvc::HttpService> metadata_;
};

}  // namespace testsupport
