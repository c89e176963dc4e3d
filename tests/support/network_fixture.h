#pragma once

// Shared set-up for tests that run the library against the test services inside the
// private network namespace: the shared test CA is the only trusted root, the stack
// domain is the one the namespace's host names use, and no proxy or CI variable of
// the surrounding environment leaks in.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "edge/korvun.h"
#include "testing/http_service.h"
#include "testing/test_ca.h"
#include "tests/support/hosts.h"
#include "tests/support/scoped_env.h"

namespace testsupport {

inline constexpr const char* kVersion = "1.2.3-test-abcdef0";

class NetworkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { testsvc::trustSharedCaInThisProcess(); }

  void SetUp() override {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
          "ALL_PROXY", "all_proxy", "REQUEST_METHOD", "KORVUN_RESOURCE_SET_ID", "KORVUN_CLIENT_ID",
          "ACTIONS_ID_TOKEN_REQUEST_URL", "ACTIONS_ID_TOKEN_REQUEST_TOKEN"}) {
      setEnv(name, std::nullopt);
    }
    setEnv("KORVUN_STACK_DOMAIN", kStackDomain);
  }

  // Restores the environment in reverse order, so a variable set twice ends as it began.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  void setEnv(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // An HTTPS service on its real host name and port 443 with a certificate of the
  // shared CA.
  static std::unique_ptr<testsvc::HttpService> httpsService(const std::string& host) {
    return testsvc::HttpService::start({host, 443, testsvc::TestCa::shared().issue({host})});
  }

  static edge::EdgeSdkClientConfig config(const std::string& identityType,
                                          const std::string& idToken = "") {
    return edge::NewClientConfig("urn:korvun:t1:identity:" + identityType, idToken, kVersion)
        .value();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace testsupport
