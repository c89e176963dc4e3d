// The library inside a host program that uses gRPC and protobuf itself and sets its
// own environment: a whole run against the test bed's services leaves the host's log
// handlers and environment as they were, and trust follows the host's SSL_CERT_FILE
// from one call to the next. Only the public header of the library is used.

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "edge/korvun.h"
#include "testing/test_ca.h"
#include "testing/testbed.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

const char* kClientId = "urn:korvun:t1:workload:gitlab_idtoken";

std::vector<std::string> environmentSnapshot() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The host's own gRPC log function: it keeps every message it is handed, from
// whichever thread of gRPC's.
std::mutex gHostGrpcLogMutex;
std::vector<std::string> gHostGrpcLog;
void hostGrpcLog(gpr_log_func_args* args) {
  const std::lock_guard<std::mutex> lock(gHostGrpcLogMutex);
  gHostGrpcLog.emplace_back(args->message);
}
std::vector<std::string> hostGrpcLogMessages() {
  const std::lock_guard<std::mutex> lock(gHostGrpcLogMutex);
  return gHostGrpcLog;
}

void hostProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

class HostProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    testbed_ = testsvc::Testbed::start({.credentials = {{"TOKEN", "secret-1"}}});
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "no_grpc_proxy", "grpc_proxy", "SSL_CERT_DIR",
                             "KORVUN_CLIENT_ID", "KORVUN_RESOURCE_SET_ID"}) {
      hostEnv(name, std::nullopt);
    }
    hostEnv("KORVUN_STACK_DOMAIN", "us.korvun.cloud");
    hostEnv("HOST_PROGRAM_SETTING", "kept");
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  void hostEnv(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::move(value)));
  }

  edge::EdgeSdkClientConfig config() const {
    const std::string idToken =
        testbed_->issueIdToken("gitlab", testbed_->audience(), std::chrono::hours(1));
    return edge::NewClientConfig(kClientId, idToken, "1.2.3-host").value();
  }

  std::unique_ptr<testsvc::Testbed> testbed_;

 private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

TEST_F(HostProgramTest, KeepsTheHostsLogHandlersAndEnvironment) {
  hostEnv("SSL_CERT_FILE", testbed_->caFile());
  gpr_set_log_function(hostGrpcLog);
  google::protobuf::SetLogHandler(hostProtobufLog);
  const std::vector<std::string> environmentBefore = environmentSnapshot();

  const edge::Result<edge::EdgeSdkClient> client = config().Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();
  const edge::Result<edge::CredentialMap> credentials =
      client.value().Credentials("db.internal", 5432, "TOKEN");
  ASSERT_TRUE(credentials.ok()) << credentials.error().text();
  EXPECT_EQ(credentials.value().at("TOKEN"), "secret-1");

  EXPECT_EQ(environmentSnapshot(), environmentBefore);
  gpr_log(GPR_ERROR, "%s", "the host's own message");
  EXPECT_THAT(hostGrpcLogMessages(), Contains("the host's own message"));
  EXPECT_EQ(google::protobuf::SetLogHandler(nullptr), &hostProtobufLog);
}

// The HTTPS exchanges and the gRPC channel both verify against the roots that
// SSL_CERT_FILE names at the call, not those of an earlier call.
TEST_F(HostProgramTest, TrustFollowsTheHostsCertificateFile) {
  const std::string otherCaFile = testsvc::TestCa::shared().certificateFile();
  const edge::EdgeSdkClientConfig configuration = config();

  hostEnv("SSL_CERT_FILE", otherCaFile);
  const edge::Result<edge::EdgeSdkClient> refused = configuration.Authenticate();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(),
              HasSubstr("certificate verify failed: unable to get local issuer certificate"));

  hostEnv("SSL_CERT_FILE", testbed_->caFile());
  const edge::Result<edge::EdgeSdkClient> client = configuration.Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();

  hostEnv("SSL_CERT_FILE", otherCaFile);
  const edge::Result<edge::CredentialMap> untrusted =
      client.value().Credentials("db.internal", 5432, "TOKEN");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().text(), StartsWith("rpc error: code = Unavailable desc = "));

  hostEnv("SSL_CERT_FILE", testbed_->caFile());
  const edge::Result<edge::CredentialMap> credentials =
      client.value().Credentials("db.internal", 5432, "TOKEN");
  ASSERT_TRUE(credentials.ok()) << credentials.error().text();
  EXPECT_EQ(credentials.value().at("TOKEN"), "secret-1");
}

}  // namespace
