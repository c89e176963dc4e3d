// Runs the real korvun binary against the test services inside the private network
// namespace: the identity provider, the edge controller, the GitHub-style token
// service and the metadata server all listen on their real host names and ports in
// this process, and the binary sees only the environment each test gives it.
// KORVUN_TEST_BINARY and KORVUN_TEST_LAUNCHER run another build of it
// (testsupport::runKorvun), as scripts/test-arm64.sh does.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "testing/breaking_server.h"
#include "testing/edge_controller.h"
#include "testing/http_service.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/tinyproxy.h"
#include "tests/support/assessment.h"
#include "tests/support/hashed_names.h"
#include "tests/support/hosts.h"
#include "tests/support/invocation.h"
#include "tests/support/labels.h"
#include "tests/support/process.h"
#include "tests/support/text_match.h"

namespace {

using testsupport::assessmentDocument;
using testsupport::invocation;
using testsupport::kControllerHost;
using testsupport::kIdpHost;
using testsupport::kMetadataHost;
using testsupport::kTokenServiceHost;
using testsupport::MatchesTextOrStart;
using testsupport::PrintTo;
using testsupport::ProcessResult;
using testsvc::ControllerReply;
using testsvc::credentialsDocument;
using testsvc::Reply;
using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

const char* kIdentityPath = "/computeMetadata/v1/instance/service-accounts/default/identity";
const char* kExchangePath = "/connect/token";
const char* kTokenServicePath = "/token";

// Every token has a text of its own, so that any of them showing up in the output is
// caught.
const std::string kAccessToken = "access-jwt";
const std::string kGcpToken = "gcp-id-jwt-Q3v";
const std::string kGitHubToken = "github-id-jwt-W8k";
const std::string kGitLabToken = "gitlab-id-jwt-M5p";
const std::string kTerraformToken = "terraform-id-jwt-T2x";
const std::string kActionsRequestToken = "actions-request-token-R9z";
const std::string kCredentialValue = "credential-value-H4n";
const std::string kProxyPassword = "S3cretProxyPass";
const std::string kUrlPassword = "S3cretUrlPass";
const std::vector<std::string> kSecrets{kAccessToken,     kGcpToken,       kGitHubToken,
                                        kGitLabToken,     kTerraformToken, kActionsRequestToken,
                                        kCredentialValue, kProxyPassword,  kUrlPassword};

const Env kGitHubEnv{std::string("ACTIONS_ID_TOKEN_REQUEST_URL=https://") + kTokenServiceHost +
                         "/token?api-version=2.0",
                     "ACTIONS_ID_TOKEN_REQUEST_TOKEN=" + kActionsRequestToken};

// kGitHubEnv and `more`.
Env gitHubEnv(const Env& more) {
  Env env = kGitHubEnv;
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

const std::string kAudienceQuery = "&audience=https%3A%2F%2Ft1.id.us.korvun.cloud";

constexpr std::chrono::seconds kRunLimit{30};

const char* kProxyUrl = "http://proxy.example.test:3128";

// A faulty server in place of one of the services, on its host name and port.
enum class Service { kIdentityProvider, kTokenService, kMetadataServer, kController };
enum class Fault {
  kOtherCa,             // a certificate from an authority the run does not trust
  kOtherName,           // a certificate for another host name
  kExpired,             // an expired certificate
  kOnlyTls11,           // TLS 1.1 and nothing newer
  kNoH2,                // an HTTPS server that selects no ALPN protocol, so no "h2"
  kResetInBody,         // the headers and part of a body holding `secret`, then a reset
  kGzipBomb,            // a chunked gzip body that inflates to 4 GiB
  kEndlessChunkedBody,  // chunks that never end (the server stops after 64 MiB)
  kHundredMiBBody,      // 100 MiB with its Content-Length
  kNoSubjectAltName,    // a certificate naming the host in its Common Name only
};
struct Impostor {
  Service service;
  Fault fault;
  std::string secret{};  // kResetInBody: the secret the body breaks off after
};

enum class ProxyFault {
  kRefusesConnect,      // answers every CONNECT with 403
  kAsksForCredentials,  // tinyproxy demanding a user name and password (407)
  kNone,                // tinyproxy passing every request on
};

// Where a redirect leads: a service that answers any request of `path` with an access
// token and a GitHub identity token, and that must never be asked.
struct RedirectTarget {
  std::string host;
  int port;  // 443: HTTPS, otherwise plain HTTP
  std::string path;
};

const std::string kOver4MiB(5 * 1024 * 1024, 'x');

// The reports' common starts.
const std::string kAuthenticationFailed = "Unable to authenticate to Korvun Cloud: ";
const std::string kTokenServiceGetFailed =
    kAuthenticationFailed +
    "failed to fetch github id token: Get \"https://pipelines.actions.githubusercontent.com/"
    "token?api-version=2.0&audience=https%3A%2F%2Ft1.id.us.korvun.cloud\": ";
const std::string kExchangePostFailed =
    kAuthenticationFailed +
    "failed to fetch Korvun token: Post \"https://t1.id.us.korvun.cloud/connect/token\": ";
const std::string kTokenServiceHandshakeFailed =
    std::string("TLS handshake with ") + kTokenServiceHost + " failed: ";
const std::string kExchangeHandshakeFailed =
    std::string("TLS handshake with ") + kIdpHost + " failed: ";
const std::string kTunnelRefused =
    std::string("proxy \"") + kProxyUrl + "\" refused a tunnel to " + kTokenServiceHost + ":443: ";
const std::string kRetrievalFailed = "unable to retrieve Credentials from Korvun Cloud: ";
const std::string kReplyOver4MiB =
    kAuthenticationFailed + "failed to read response body: the reply is larger than 4 MiB\n";
const std::string kReplyInflatesPast4MiB =
    kAuthenticationFailed + "failed to read response body: the reply inflates to more than 4 MiB\n";
const std::string kTokenServiceOverHttp = std::string("http://") + kTokenServiceHost + ":8080";
const std::string kControllerUnreachable =
    kRetrievalFailed + "rpc error: code = Unavailable desc = ";

Env withProxy(Env env) {
  env.push_back(std::string("HTTPS_PROXY=") + kProxyUrl);
  return env;
}

std::string clientId(const std::string& identityType) {
  return "urn:korvun:t1:identity:" + identityType;
}

Args gitLabInvocation(const Args& extra = {}) {
  Args options{"-id_token", kGitLabToken};
  options.insert(options.end(), extra.begin(), extra.end());
  return invocation(clientId("gitlab_idtoken"), options);
}

std::string clientRequest(int port) {
  return R"({"version":"1.0.0","network":{"targetHost":"db.internal","targetPort":)" +
         std::to_string(port) + R"(,"transportProtocol":"TCP"}})";
}

std::string authorization(const testsvc::ControllerCall& call) {
  const auto entry = call.metadata.find("authorization");
  return entry == call.metadata.end() ? "(none)" : entry->second;
}

// The secrets that occur in `text`.
std::vector<std::string> secretsIn(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& secret : kSecrets) {
    if (text.find(secret) != std::string::npos) found.push_back(secret);
  }
  return found;
}

class KorvunE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    idp_ = httpsService(kIdpHost);
    idp_->route(kExchangePath, Reply{200, R"({"access_token":")" + kAccessToken + "\"}"});
    tokenService_ = httpsService(kTokenServiceHost);
    tokenService_->route(kTokenServicePath, Reply{200, R"({"value":")" + kGitHubToken + "\"}"});
    metadata_ = testsvc::HttpService::start({kMetadataHost, 80, std::nullopt});
    metadata_->route(kIdentityPath, Reply{200, kGcpToken});
    controller_ = testsvc::EdgeController::start(
        {kControllerHost, 443, testsvc::TestCa::shared().issue({kControllerHost})});
    controller_->reply({credentialsDocument({{"TOKEN", kCredentialValue}})});
  }

  static std::unique_ptr<testsvc::HttpService> httpsService(const std::string& host) {
    return testsvc::HttpService::start({host, 443, testsvc::TestCa::shared().issue({host})});
  }

  // Runs korvun with `args` after its name and environment(env).
  static ProcessResult run(const Args& args, const Env& env = {},
                           const testsupport::ChildSetup& setup = {}) {
    Args argv{"korvun"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runKorvun(KORVUN_BINARY, argv, environment(env), kRunLimit, setup);
  }

  // Only the trust roots, the stack domain, PATH and `env`, whose entries replace those
  // of the same name.
  static Env environment(const Env& env) {
    Env fullEnv;
    const Env base{"PATH=/usr/bin:/bin",
                   "SSL_CERT_FILE=" + testsvc::TestCa::shared().certificateFile(),
                   "KORVUN_STACK_DOMAIN=us.korvun.cloud"};
    for (const std::string& entry : base) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& given) { return given.starts_with(name); })) {
        fullEnv.push_back(entry);
      }
    }
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return fullEnv;
  }

  // The one call the controller received; fails the test when there was not exactly one.
  testsvc::ControllerCall onlyCall() const {
    const std::vector<testsvc::ControllerCall> calls = controller_->calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? testsvc::ControllerCall{} : calls.back();
  }

  std::unique_ptr<testsvc::HttpService> idp_;
  std::unique_ptr<testsvc::HttpService> tokenService_;
  std::unique_ptr<testsvc::HttpService> metadata_;
  std::unique_ptr<testsvc::EdgeController> controller_;
};

struct FailureCase {
  const char* label;
  Args args;                                 // after the program name
  Env env{};                                 // besides the base environment
  std::optional<Reply> idpReply{};           // replaces the access-token reply
  std::optional<Reply> tokenServiceReply{};  // replaces the GitHub identity-token reply
  std::optional<Reply> metadataReply{};      // replaces the Google Cloud identity-token reply
  std::optional<ControllerReply> controllerReply{};
  bool controllerDown = false;
  std::optional<Impostor> impostor{};
  std::optional<ProxyFault> proxy{};  // at kProxyUrl, which `env` names
  std::optional<RedirectTarget> redirectTarget{};
  int status = 0;
  std::string err{};  // as MatchesTextOrStart takes it
  std::size_t idpRequests = 0;
  std::size_t controllerCalls = 0;
};

class KorvunE2eFailureTest : public KorvunE2eTest, public testing::WithParamInterface<FailureCase> {
 protected:
  // Stops the real service and starts the impostor in its place; the result keeps it
  // running.
  std::shared_ptr<void> replaceService(const Impostor& impostor) {
    const auto [host, port] = stopService(impostor.service);
    const testsvc::TestCa& ca = testsvc::TestCa::shared();
    std::optional<testsvc::TestCa::Issued> certificate;
    if (port == 443) certificate = ca.issue({host});
    switch (impostor.fault) {
      case Fault::kOtherCa:
        certificate = testsvc::TestCa::create("another CA").issue({host});
        break;
      case Fault::kOtherName:
        certificate = ca.issue({"elsewhere.example.test"});
        break;
      case Fault::kExpired:
        certificate = ca.issue({host}, testsvc::TestCa::Validity::kExpired);
        break;
      case Fault::kNoSubjectAltName:
        certificate = ca.issueWithoutSubjectAltName(host);
        break;
      case Fault::kGzipBomb:
      case Fault::kEndlessChunkedBody:
      case Fault::kHundredMiBBody:
        return startHugeReply(host, port, certificate, impostor.fault);
      case Fault::kOnlyTls11:
        return testsvc::HttpService::start(
            {.host = host, .port = port, .tls = certificate, .onlyTls11 = true});
      case Fault::kNoH2:
        return testsvc::HttpService::start({.host = host, .port = port, .tls = certificate});
      case Fault::kResetInBody:
        return testsvc::BreakingServer::start(
            {.host = host,
             .port = port,
             .tls = certificate,
             .reply =
                 "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"value\":\"" + impostor.secret,
             .ending = testsvc::BreakingServer::Ending::kReset});
    }
    if (impostor.service == Service::kController) {
      return testsvc::EdgeController::start({host, port, *certificate});
    }
    return testsvc::HttpService::start({.host = host, .port = port, .tls = certificate});
  }

  // A reply larger than any client should hold, made as it is sent.
  static std::shared_ptr<void> startHugeReply(const std::string& host, int port,
                                              const std::optional<testsvc::TestCa::Issued>& tls,
                                              Fault fault) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    testsvc::BreakingServer::Stream stream;
    if (fault == Fault::kGzipBomb) {
      head += "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n";
      stream = {.bytes = 4096 * kMiB, .gzip = true, .chunked = true};
    } else if (fault == Fault::kEndlessChunkedBody) {
      head += "Transfer-Encoding: chunked\r\n";
      stream = {.bytes = 64 * kMiB, .chunked = true};
    } else {
      head += "Content-Length: " + std::to_string(100 * kMiB) + "\r\n";
      stream = {.bytes = 100 * kMiB};
    }
    return testsvc::BreakingServer::start(
        {.host = host, .port = port, .tls = tls, .reply = head + "\r\n", .stream = stream});
  }

  static std::unique_ptr<testsvc::HttpService> startRedirectTarget(const RedirectTarget& target) {
    std::optional<testsvc::TestCa::Issued> tls;
    if (target.port == 443) tls = testsvc::TestCa::shared().issue({target.host});
    auto service =
        testsvc::HttpService::start({.host = target.host, .port = target.port, .tls = tls});
    service->route(target.path, Reply{200, R"({"access_token":")" + kAccessToken +
                                               R"(","value":")" + kGitHubToken + "\"}"});
    return service;
  }

  static std::shared_ptr<void> startProxy(ProxyFault fault) {
    if (fault == ProxyFault::kAsksForCredentials) {
      return testsvc::Tinyproxy::start({.basicAuth = std::pair{"robot", "s3cret"}});
    }
    if (fault == ProxyFault::kNone) return testsvc::Tinyproxy::start({});
    return testsvc::BreakingServer::start(
        {.host = "proxy.example.test",
         .port = 3128,
         .reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
  }

 private:
  // Stops `service` and returns where it listened.
  std::pair<std::string, int> stopService(Service service) {
    switch (service) {
      case Service::kIdentityProvider:
        idp_.reset();
        return {kIdpHost, 443};
      case Service::kTokenService:
        tokenService_.reset();
        return {kTokenServiceHost, 443};
      case Service::kMetadataServer:
        metadata_.reset();
        return {kMetadataHost, 80};
      case Service::kController:
        controller_.reset();
        return {kControllerHost, 443};
    }
    return {};
  }
};

TEST_P(KorvunE2eFailureTest, ExitsWithItsStatusAndReportOnly) {
  const FailureCase& c = GetParam();
  if (c.idpReply) idp_->route(kExchangePath, *c.idpReply);
  if (c.tokenServiceReply) tokenService_->route(kTokenServicePath, *c.tokenServiceReply);
  if (c.metadataReply) metadata_->route(kIdentityPath, *c.metadataReply);
  if (c.controllerReply) controller_->reply(*c.controllerReply);
  if (c.controllerDown) controller_.reset();
  const std::shared_ptr<void> impostor = c.impostor ? replaceService(*c.impostor) : nullptr;
  const std::shared_ptr<void> proxy = c.proxy ? startProxy(*c.proxy) : nullptr;
  const auto redirectTarget = c.redirectTarget ? startRedirectTarget(*c.redirectTarget) : nullptr;

  const ProcessResult result = run(c.args, c.env);
  EXPECT_EQ(result.exitStatus, c.status);
  EXPECT_THAT(result.err, MatchesTextOrStart(c.err));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(secretsIn(result.err), std::vector<std::string>{}) << result.err;
  EXPECT_EQ(secretsIn(result.out), std::vector<std::string>{}) << result.out;
  if (idp_) {
    EXPECT_EQ(idp_->requests().size(), c.idpRequests);
  }
  if (controller_) {
    EXPECT_EQ(controller_->calls().size(), c.controllerCalls);
  }
  if (redirectTarget) {
    EXPECT_EQ(redirectTarget->requests().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvunE2eFailureTest,
    testing::Values(
        FailureCase{.label = "github_without_token_service_url",
                    .args = invocation(clientId("github_idtoken")),
                    .env = {"ACTIONS_ID_TOKEN_REQUEST_TOKEN=" + kActionsRequestToken},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: github action not "
                           "configured for id_token access\n"},
        // The report says what came back, not the body, which echoes the request token.
        FailureCase{.label = "token_service_refuses_the_request_token",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply = Reply{401, R"({"message":"Bad credentials: )" +
                                                        kActionsRequestToken + "\"}"},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: github token service "
                           "answered 401 Unauthorized without a text \"value\"\n"},
        FailureCase{.label = "unsupported_identity_type",
                    .args = invocation(clientId("GitLab_idtoken"), {"-id_token", kGitLabToken}),
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: invalid or unsupported "
                           "Korvun ClientID identity type\n"},
        FailureCase{.label = "identity_provider_reply_not_json",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .idpReply = Reply{502, "<html>bad gateway</html>"},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: failed to unmarshal "
                           "response: …",
                    .idpRequests = 1},
        // Replies that break off inside a secret: the report names what is wrong, never
        // the secret.
        FailureCase{.label = "identity_provider_reply_breaks_inside_the_token",
                    .args = gitLabInvocation(),
                    .idpReply = Reply{200, R"({"access_token":")" + kAccessToken + "\n\"}"},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: failed to unmarshal "
                           "response: …",
                    .idpRequests = 1},
        FailureCase{.label = "token_service_reply_breaks_inside_the_token",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply = Reply{200, R"({"value":")" + kGitHubToken + "\n\"}"},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: failed to parse response "
                           "body: …"},
        FailureCase{.label = "controller_reply_breaks_inside_a_value",
                    .args = gitLabInvocation(),
                    .controllerReply =
                        ControllerReply{
                            R"({"version":"1.0.0","credentials":[{"name":"TOKEN","value":")" +
                            kCredentialValue + "\n\"}]}"},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: unreadable "
                           "credentials document from the edge controller: …",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "controller_denies",
                    .args = invocation(clientId("gcp_idtoken")),
                    .controllerReply = ControllerReply{"", grpc::StatusCode::PERMISSION_DENIED,
                                                       "denied"},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: rpc error: code = "
                           "PermissionDenied desc = denied\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        // Passwords in proxy settings and URLs never reach a message, whoever wrote it.
        FailureCase{.label = "proxy_password_with_an_https_proxy",
                    .args = gitLabInvocation(),
                    .env = {"HTTPS_PROXY=https://robot:" + kProxyPassword +
                            "@proxy.example.test:3128"},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: proxy "
                           "\"https://robot:***@proxy.example.test:3128\": only http:// proxies "
                           "can carry the edge controller connection, not https://\n",
                    .idpRequests = 1},
        FailureCase{.label = "proxy_password_with_a_port_out_of_range",
                    .args = gitLabInvocation(),
                    .env = {"HTTPS_PROXY=http://robot:" + kProxyPassword +
                            "@proxy.example.test:99999"},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: invalid proxy "
                           "address \"http://***@proxy.example.test:99999\": Port number was not "
                           "a decimal number between 0 and 65535\n",
                    .idpRequests = 1},
        FailureCase{.label = "token_service_proxy_password_with_a_port_out_of_range",
                    .args = invocation(clientId("github_idtoken")),
                    .env = gitHubEnv({"HTTPS_PROXY=http://robot:" + kProxyPassword +
                                      "@proxy.example.test:99999"}),
                    .status = 101,
                    .err = std::string("Unable to authenticate to Korvun Cloud: failed to fetch "
                                       "github id token: Get \"https://") +
                           kTokenServiceHost + "/token?api-version=2.0" + kAudienceQuery +
                           "\": invalid proxy address \"http://***@proxy.example.test:99999\": "
                           "Port number was not a decimal number between 0 and 65535\n"},
        FailureCase{.label = "token_service_proxy_password_with_an_ftp_proxy",
                    .args = invocation(clientId("github_idtoken")),
                    .env = gitHubEnv({"HTTPS_PROXY=ftp://robot:" + kProxyPassword +
                                      "@proxy.example.test:3128"}),
                    .status = 101,
                    .err = std::string("Unable to authenticate to Korvun Cloud: failed to fetch "
                                       "github id token: Get \"https://") +
                           kTokenServiceHost + "/token?api-version=2.0" + kAudienceQuery +
                           "\": proxy \"ftp://robot:***@proxy.example.test:3128\": only http:// "
                           "proxies are supported, not ftp://\n"},
        FailureCase{.label = "proxy_password_when_no_proxy_disagrees",
                    .args = gitLabInvocation(),
                    .env = {"HTTPS_PROXY=http://robot:" + kProxyPassword +
                                "@proxy.example.test:3128",
                            "NO_PROXY=example.test", "no_proxy=korvun.cloud"},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: proxy "
                           "\"http://robot:***@proxy.example.test:3128\" chosen for "
                           "t1.ec.us.korvun.cloud would be bypassed because of the no_proxy entry "
                           "korvun.cloud; make NO_PROXY and no_proxy agree\n",
                    .idpRequests = 1},
        FailureCase{.label = "token_service_url_password_after_three_slashes",
                    .args = invocation(clientId("github_idtoken")),
                    .env = {"ACTIONS_ID_TOKEN_REQUEST_URL=https:///robot:" + kUrlPassword +
                                "@elsewhere.example.test/token?api-version=2.0",
                            "ACTIONS_ID_TOKEN_REQUEST_TOKEN=" + kActionsRequestToken},
                    .status = 101,
                    .err = "Unable to authenticate to Korvun Cloud: failed to fetch github id "
                           "token: Get \"https:///robot:***@elsewhere.example.test/"
                           "token?api-version=2.0" +
                           kAudienceQuery + "\": …"},
        // Credentials that no export line can carry: nothing is written.
        FailureCase{.label = "credential_name_read_as_an_option",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{credentialsDocument(
                        {{"A", "fine"}, {"-p", kCredentialValue}})},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: credential \"-p\" "
                           "cannot be exported: its name begins with \"-\"\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "credential_name_with_an_equals_sign",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{credentialsDocument({{"A=B",
                                                                             kCredentialValue}})},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: credential \"A=B\" "
                           "cannot be exported: its name contains \"=\"\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "credential_value_with_a_nul_byte",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{credentialsDocument(
                        {{"TOKEN", kCredentialValue + std::string(1, '\0') + "cd"}})},
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: credential "
                           "\"TOKEN\" cannot be exported: its value holds a NUL byte\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "controller_not_listening",
                    .args = gitLabInvocation(),
                    .controllerDown = true,
                    .status = 200,
                    .err = "unable to retrieve Credentials from Korvun Cloud: rpc error: code = "
                           "Unavailable desc = …",
                    .idpRequests = 1},
        FailureCase{.label = "token_service_untrusted_ca",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kOtherCa},
                    .status = 101,
                    .err = kTokenServiceGetFailed + kTokenServiceHandshakeFailed +
                           "certificate verify failed: unable to get local issuer certificate\n"},
        FailureCase{.label = "token_service_wrong_host_name",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kOtherName},
                    .status = 101,
                    .err = kTokenServiceGetFailed + kTokenServiceHandshakeFailed +
                           "certificate verify failed: hostname mismatch\n"},
        FailureCase{.label = "token_service_expired_certificate",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kExpired},
                    .status = 101,
                    .err = kTokenServiceGetFailed + kTokenServiceHandshakeFailed +
                           "certificate verify failed: certificate has expired\n"},
        FailureCase{.label = "token_service_only_tls11",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kOnlyTls11},
                    .status = 101,
                    .err = kTokenServiceGetFailed + "…tlsv1 alert protocol version\n"},
        FailureCase{.label = "token_service_resets_in_body",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kResetInBody, kGitHubToken},
                    .status = 101,
                    .err = kAuthenticationFailed +
                           "failed to read response body: reading the reply from " +
                           kTokenServiceHost + " failed: Connection reset by peer\n"},
        FailureCase{.label = "token_service_reply_over_4_mib",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply = Reply{200, kOver4MiB},
                    .status = 101,
                    .err = kReplyOver4MiB},
        FailureCase{.label = "token_service_reply_not_json",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply = Reply{502, "<html>bad gateway</html>"},
                    .status = 101,
                    .err = kAuthenticationFailed + "failed to parse response body: …"},
        FailureCase{.label = "token_service_reply_invalid_utf8",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply = Reply{200, R"({"value":")" + kGitHubToken + "\xff\"}"},
                    .status = 101,
                    .err = kAuthenticationFailed + "failed to parse response body: …"},
        FailureCase{.label = "token_service_request_token_injects_header",
                    .args = invocation(clientId("github_idtoken")),
                    .env = {kGitHubEnv[0], "ACTIONS_ID_TOKEN_REQUEST_TOKEN=" +
                                               kActionsRequestToken + "\r\nX-Injected: 1"},
                    .status = 101,
                    .err = kTokenServiceGetFailed +
                           "invalid header field value for \"Authorization\"\n"},
        FailureCase{.label = "token_service_proxy_refuses_connect",
                    .args = invocation(clientId("github_idtoken")),
                    .env = withProxy(kGitHubEnv),
                    .proxy = ProxyFault::kRefusesConnect,
                    .status = 101,
                    .err = kTokenServiceGetFailed + kTunnelRefused + "403 Forbidden\n"},
        FailureCase{.label = "token_service_proxy_asks_for_credentials",
                    .args = invocation(clientId("github_idtoken")),
                    .env = withProxy(kGitHubEnv),
                    .proxy = ProxyFault::kAsksForCredentials,
                    .status = 101,
                    .err = kTokenServiceGetFailed + kTunnelRefused +
                           "407 Proxy Authentication Required\n"},
        FailureCase{.label = "metadata_server_resets_in_body",
                    .args = invocation(clientId("gcp_idtoken")),
                    .impostor = Impostor{Service::kMetadataServer, Fault::kResetInBody, kGcpToken},
                    .status = 101,
                    .err = kAuthenticationFailed +
                           "failed to read response body: reading the reply from " + kMetadataHost +
                           " failed: Connection reset by peer\n"},
        FailureCase{.label = "metadata_server_reply_over_4_mib",
                    .args = invocation(clientId("gcp_idtoken")),
                    .metadataReply = Reply{200, kOver4MiB},
                    .status = 101,
                    .err = kReplyOver4MiB},
        FailureCase{.label = "identity_provider_untrusted_ca",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kOtherCa},
                    .status = 101,
                    .err = kExchangePostFailed + kExchangeHandshakeFailed +
                           "certificate verify failed: unable to get local issuer certificate\n"},
        FailureCase{.label = "identity_provider_wrong_host_name",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kOtherName},
                    .status = 101,
                    .err = kExchangePostFailed + kExchangeHandshakeFailed +
                           "certificate verify failed: hostname mismatch\n"},
        FailureCase{.label = "identity_provider_expired_certificate",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kExpired},
                    .status = 101,
                    .err = kExchangePostFailed + kExchangeHandshakeFailed +
                           "certificate verify failed: certificate has expired\n"},
        FailureCase{.label = "identity_provider_only_tls11",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kOnlyTls11},
                    .status = 101,
                    .err = kExchangePostFailed + "…tlsv1 alert protocol version\n"},
        FailureCase{.label = "identity_provider_resets_in_body",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kResetInBody,
                                         kAccessToken},
                    .status = 101,
                    .err = kAuthenticationFailed +
                           "failed to read response body: reading the reply from " + kIdpHost +
                           " failed: Connection reset by peer\n"},
        FailureCase{.label = "identity_provider_reply_over_4_mib",
                    .args = gitLabInvocation(),
                    .idpReply = Reply{200, kOver4MiB},
                    .status = 101,
                    .err = kReplyOver4MiB,
                    .idpRequests = 1},
        FailureCase{.label = "identity_provider_reply_invalid_utf8",
                    .args = gitLabInvocation(),
                    .idpReply = Reply{200, R"({"access_token":")" + kAccessToken + "\xff\"}"},
                    .status = 101,
                    .err = kAuthenticationFailed + "failed to unmarshal response: …",
                    .idpRequests = 1},
        FailureCase{.label = "identity_provider_resource_set_injects_header",
                    .args = gitLabInvocation(),
                    .env = {"KORVUN_RESOURCE_SET_ID=rs\r\nX-Injected: 1"},
                    .status = 101,
                    .err = kExchangePostFailed +
                           "invalid header field value for \"X-Korvun-Resourceset\"\n"},
        FailureCase{.label = "controller_untrusted_ca",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kOtherCa},
                    .status = 200,
                    .err = kControllerUnreachable +
                           "…certificate verify failed: unable to get local issuer certificate\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_wrong_host_name",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kOtherName},
                    .status = 200,
                    .err = kControllerUnreachable +
                           "…certificate verify failed: hostname mismatch\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_expired_certificate",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kExpired},
                    .status = 200,
                    .err = kControllerUnreachable +
                           "…certificate verify failed: certificate has expired\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_only_tls11",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kOnlyTls11},
                    .status = 200,
                    .err = kControllerUnreachable + "…tlsv1 alert protocol version\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_without_h2",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kNoH2},
                    .status = 200,
                    .err = kControllerUnreachable +
                           "…the server selected no application protocol, h2 offered\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_reply_over_4_mib",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{kOver4MiB},
                    .status = 200,
                    .err = kRetrievalFailed +
                           "rpc error: code = ResourceExhausted desc = Received message larger "
                           "than max (5242885 vs. 4194304)\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "controller_reply_not_json",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{"<html>" + kCredentialValue},
                    .status = 200,
                    .err = kRetrievalFailed +
                           "unreadable credentials document from the edge controller: …",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{
            .label = "controller_reply_invalid_utf8",
            .args = gitLabInvocation(),
            .controllerReply =
                ControllerReply{R"({"version":"1.0.0","credentials":[{"name":"TOKEN","value":")" +
                                kCredentialValue + "\xff\"}]}"},
            .status = 200,
            .err = kRetrievalFailed +
                   "rpc error: code = Unimplemented desc = No message returned for unary request\n",
            .idpRequests = 1,
            .controllerCalls = 1},
        FailureCase{.label = "controller_access_token_injects_header",
                    .args = gitLabInvocation(),
                    .idpReply = Reply{200, R"({"access_token":")" + kAccessToken +
                                               R"(\r\nX-Injected: 1"})"},
                    .status = 200,
                    .err = kRetrievalFailed +
                           "rpc error: code = Unavailable desc = Illegal metadata\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_proxy_refuses_connect",
                    .args = gitLabInvocation(),
                    .env = withProxy({}),
                    .proxy = ProxyFault::kRefusesConnect,
                    .status = 200,
                    .err = kControllerUnreachable + "…refused a tunnel to " + kControllerHost +
                           ":443: 403 Forbidden\n",
                    .idpRequests = 1},
        FailureCase{.label = "controller_proxy_asks_for_credentials",
                    .args = gitLabInvocation(),
                    .env = withProxy({}),
                    .proxy = ProxyFault::kAsksForCredentials,
                    .status = 200,
                    .err = kControllerUnreachable + "…refused a tunnel to " + kControllerHost +
                           ":443: 407 Proxy Authentication Required\n",
                    .idpRequests = 1},
        // A name that is not a shell variable name: a shell would refuse the line and
        // show the value in its complaint.
        FailureCase{.label = "credential_name_not_a_shell_variable_name",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{credentialsDocument(
                        {{"A", "fine"}, {"db-password", kCredentialValue}})},
                    .status = 200,
                    .err = kRetrievalFailed + "credential \"db-password\" cannot be exported: "
                                              "its name is not a shell variable name\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        // A server's text can forge no line and no terminal control in the job log.
        FailureCase{.label = "controller_status_message_with_controls",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{"", grpc::StatusCode::PERMISSION_DENIED,
                                                       "denied\n::error::forged\n\x1b[2J\r"},
                    .status = 200,
                    .err = kRetrievalFailed + "rpc error: code = PermissionDenied desc = "
                                              "denied\\n::error::forged\\n\\x1b[2J\\r\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        // gRPC sends the message percent-encoded: denied %9B%FF%C2%9B[2J. Decoded, it
        // holds the 8-bit CSI, a byte UTF-8 never holds, and the CSI validly encoded; the
        // report line stays valid UTF-8 without a control.
        FailureCase{.label = "controller_status_message_not_utf8",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{"", grpc::StatusCode::PERMISSION_DENIED,
                                                       "denied \x9b\xff\xc2\x9b[2J"},
                    .status = 200,
                    .err = kRetrievalFailed + "rpc error: code = PermissionDenied desc = "
                                              "denied \\x9b\\xff\\u009b[2J\n",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        FailureCase{.label = "identity_provider_redirect_with_controls",
                    .args = gitLabInvocation(),
                    .idpReply =
                        Reply{307, "", {{"Location", "https://t1\xc2\x9b[2J.example.test/"}}},
                    .status = 101,
                    .err = kExchangePostFailed + "failed to parse Location header "
                                                 "\"https://t1\\u009b[2J.example.test/\": …",
                    .idpRequests = 1},
        // The tenant and the stack domain name hosts: nothing may turn them into
        // another host of an attacker's choosing. No request leaves.
        FailureCase{.label = "tenant_naming_another_host",
                    .args = invocation(
                        "korvun:x:t1.id.example.test@evil.example.test#:identity:github_idtoken:u"),
                    .env = kGitHubEnv,
                    .status = 100,
                    .err = kAuthenticationFailed +
                           "invalid Korvun Client ID value: the tenant "
                           "\"t1.id.example.test@evil.example.test#\" holds \"@\"\n"},
        FailureCase{.label = "stack_domain_with_a_path",
                    .args = gitLabInvocation(),
                    .env = {"KORVUN_STACK_DOMAIN=evil.example.test/x"},
                    .status = 100,
                    .err = kAuthenticationFailed + "invalid KORVUN_STACK_DOMAIN value: "
                                                   "\"evil.example.test/x\" holds \"/\"\n"},
        // Replies larger than anything a run should hold: each stage stops reading at
        // 4 MiB, as received or once inflated, and never holds more.
        FailureCase{.label = "metadata_server_gzip_bomb",
                    .args = invocation(clientId("gcp_idtoken")),
                    .impostor = Impostor{Service::kMetadataServer, Fault::kGzipBomb},
                    .status = 101,
                    .err = kReplyInflatesPast4MiB},
        FailureCase{.label = "metadata_server_gzip_bomb_through_http_proxy",
                    .args = invocation(clientId("gcp_idtoken")),
                    .env = {std::string("HTTP_PROXY=") + kProxyUrl},
                    .impostor = Impostor{Service::kMetadataServer, Fault::kGzipBomb},
                    .proxy = ProxyFault::kNone,
                    .status = 101,
                    .err = kReplyInflatesPast4MiB},
        FailureCase{.label = "metadata_server_endless_chunked_body",
                    .args = invocation(clientId("gcp_idtoken")),
                    .impostor = Impostor{Service::kMetadataServer, Fault::kEndlessChunkedBody},
                    .status = 101,
                    .err = kReplyOver4MiB},
        FailureCase{.label = "metadata_server_100_mib_body",
                    .args = invocation(clientId("gcp_idtoken")),
                    .impostor = Impostor{Service::kMetadataServer, Fault::kHundredMiBBody},
                    .status = 101,
                    .err = kReplyOver4MiB},
        FailureCase{.label = "token_service_gzip_bomb",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kGzipBomb},
                    .status = 101,
                    .err = kReplyInflatesPast4MiB},
        FailureCase{.label = "token_service_endless_chunked_body",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .impostor = Impostor{Service::kTokenService, Fault::kEndlessChunkedBody},
                    .status = 101,
                    .err = kReplyOver4MiB},
        FailureCase{.label = "identity_provider_gzip_bomb",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kGzipBomb},
                    .status = 101,
                    .err = kReplyInflatesPast4MiB},
        FailureCase{.label = "identity_provider_endless_chunked_body",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kEndlessChunkedBody},
                    .status = 101,
                    .err = kReplyOver4MiB},
        // The call offers no compression and inflates nothing: a compressed message is
        // refused as its prefix arrives, whatever its size.
        FailureCase{.label = "controller_gzip_reply",
                    .args = gitLabInvocation(),
                    .controllerReply = ControllerReply{.credentials = kOver4MiB, .gzip = true},
                    .status = 200,
                    .err = kRetrievalFailed + "rpc error: code = Unimplemented desc = …",
                    .idpRequests = 1,
                    .controllerCalls = 1},
        // Redirects that would carry a secret in the clear or to another origin: the
        // request token, the attestation.
        FailureCase{.label = "token_service_redirects_to_http",
                    .args = invocation(clientId("github_idtoken")),
                    .env = kGitHubEnv,
                    .tokenServiceReply =
                        Reply{302, "", {{"Location", kTokenServiceOverHttp + "/token"}}},
                    .redirectTarget = RedirectTarget{kTokenServiceHost, 8080, "/token"},
                    .status = 101,
                    .err = kTokenServiceGetFailed +
                           "refusing to follow a redirect from https to http: \"" +
                           kTokenServiceOverHttp + "/token\"\n"},
        FailureCase{.label = "identity_provider_redirects_to_http",
                    .args = gitLabInvocation(),
                    .idpReply =
                        Reply{307, "", {{"Location", "http://elsewhere.example.test:8080/"}}},
                    .redirectTarget = RedirectTarget{"elsewhere.example.test", 8080, "/"},
                    .status = 101,
                    .err = kExchangePostFailed +
                           "refusing to follow a redirect from https to http: "
                           "\"http://elsewhere.example.test:8080/\"\n",
                    .idpRequests = 1},
        FailureCase{.label = "identity_provider_redirects_the_body_to_another_host",
                    .args = gitLabInvocation(),
                    .idpReply = Reply{307,
                                      "",
                                      {{"Location",
                                        "https://elsewhere.example.test/connect/token"}}},
                    .redirectTarget = RedirectTarget{"elsewhere.example.test", 443,
                                                     "/connect/token"},
                    .status = 101,
                    .err = kExchangePostFailed +
                           "refusing to send the request body to another origin: "
                           "\"https://elsewhere.example.test/connect/token\"\n",
                    .idpRequests = 1},
        // Only subjectAltName names a server, never the Common Name.
        FailureCase{.label = "identity_provider_certificate_without_subject_alt_name",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kIdentityProvider, Fault::kNoSubjectAltName},
                    .status = 101,
                    .err = kExchangePostFailed + kExchangeHandshakeFailed +
                           "certificate verify failed: hostname mismatch\n"},
        FailureCase{.label = "controller_certificate_without_subject_alt_name",
                    .args = gitLabInvocation(),
                    .impostor = Impostor{Service::kController, Fault::kNoSubjectAltName},
                    .status = 200,
                    .err = kControllerUnreachable +
                           "…certificate verify failed: hostname mismatch\n",
                    .idpRequests = 1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

struct IdentityCase {
  const char* label;  // the identity type
  Args options;       // besides client ID and workload
  Env env;
  std::string member;  // provider key in the workload assessment
  std::string identityToken;
};

class KorvunE2eIdentityTypeTest : public KorvunE2eTest,
                                  public testing::WithParamInterface<IdentityCase> {};

TEST_P(KorvunE2eIdentityTypeTest, RetrievesWithTheWorkloadIdentityToken) {
  const IdentityCase& c = GetParam();
  const ProcessResult result = run(invocation(clientId(c.label), c.options), c.env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
  EXPECT_EQ(result.err, "");

  ASSERT_EQ(idp_->requests().size(), 1u);
  EXPECT_EQ(idp_->requests()[0].target, kExchangePath);
  const testsvc::ControllerCall call = onlyCall();
  EXPECT_EQ(authorization(call), "Bearer " + kAccessToken);
  EXPECT_EQ(call.workloadAssessment, assessmentDocument(c.member, c.identityToken));
  EXPECT_EQ(call.agentAssessment, call.workloadAssessment);
  EXPECT_EQ(tokenService_->requests().size(), c.member == "github" ? 1u : 0u);
  EXPECT_EQ(metadata_->requests().size(), c.member == "gcp" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Types, KorvunE2eIdentityTypeTest,
    testing::Values(
        IdentityCase{"gcp_idtoken", {}, {}, "gcp", kGcpToken},
        IdentityCase{"github_idtoken", {}, kGitHubEnv, "github", kGitHubToken},
        IdentityCase{"gitlab_idtoken", {"-id_token", kGitLabToken}, {}, "gitlab", kGitLabToken},
        IdentityCase{"terraform_idtoken",
                     {"-id_token", kTerraformToken},
                     {},
                     "terraform",
                     kTerraformToken}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return info.param.label; });

// Where the trust roots come from: the test services' certificates are issued by the
// shared test CA, which is in the bundle, in the hashed directory, or in neither.
struct TrustCase {
  const char* label;
  Env env;
  int status;
};

const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// bundle.pem: the system's roots and the test CA; hashed/: the test CA under its hash.
const testsvc::TempDir& trustSources() {
  static const testsvc::TempDir directory("korvun-e2e-trust");
  static const bool written = [] {
    std::ifstream system(kSystemBundle);
    const std::string systemPem((std::istreambuf_iterator<char>(system)),
                                std::istreambuf_iterator<char>());
    const std::string ca = testsvc::TestCa::shared().certificatePem();
    directory.write("bundle.pem", systemPem + ca);
    std::filesystem::create_directory(directory.path() / "hashed");
    directory.write("hashed/" + testsupport::hashedCertificateName(ca), ca);
    return true;
  }();
  (void)written;
  return directory;
}

class KorvunE2eTrustTest : public KorvunE2eTest, public testing::WithParamInterface<TrustCase> {};

// `text` with each "SOURCES" replaced by `sources`.
std::string atSources(const std::string& text, const testsvc::TempDir& sources) {
  return std::regex_replace(text, std::regex("SOURCES"), sources.path().string());
}

Env atSources(const Env& env, const testsvc::TempDir& sources) {
  Env replaced;
  for (const std::string& entry : env) replaced.push_back(atSources(entry, sources));
  return replaced;
}

TEST_P(KorvunE2eTrustTest, TrustsTheRootsOfEachSource) {
  const Env env = atSources(GetParam().env, trustSources());
  const ProcessResult result = run(gitLabInvocation(), env);
  EXPECT_EQ(result.exitStatus, GetParam().status) << result.err;
  if (GetParam().status == 0) {
    EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
    EXPECT_EQ(controller_->calls().size(), 1u);
  } else {
    EXPECT_NE(result.err.find(kExchangeHandshakeFailed +
                              "certificate verify failed: unable to get local issuer certificate"),
              std::string::npos)
        << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, KorvunE2eTrustTest,
    testing::Values(
        TrustCase{"BundleWithTheTestCa", {"SSL_CERT_FILE=SOURCES/bundle.pem"}, 0},
        TrustCase{"HashedDirectory", {"SSL_CERT_FILE=", "SSL_CERT_DIR=SOURCES/hashed"}, 0},
        TrustCase{"SystemBundleAndHashedDirectory",
                  {std::string("SSL_CERT_FILE=") + kSystemBundle, "SSL_CERT_DIR=SOURCES/hashed"},
                  0},
        TrustCase{"SystemBundleOnly", {std::string("SSL_CERT_FILE=") + kSystemBundle}, 101}),
    [](const testing::TestParamInfo<TrustCase>& info) { return info.param.label; });

// SSL_CERT_FILE=<(cat ca.pem), as a shell sets it: a pipe, read to its end.
TEST_F(KorvunE2eTest, ReadsTrustedRootsFromAPipe) {
  Args argv{"bash", "-c", R"(SSL_CERT_FILE=<(cat "$1") exec "$0" "${@:2}")", KORVUN_BINARY,
            testsvc::TestCa::shared().certificateFile()};
  const Args args = gitLabInvocation();
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result =
      testsupport::runProcess("/bin/bash", argv, environment({}), kRunLimit);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
  EXPECT_EQ(controller_->calls().size(), 1u);
}

// Trust sources that would never deliver: the run fails at once, naming the file.
struct TrustFileCase {
  const char* label;
  Env env;          // "SOURCES" stands for trustFileSources()
  std::string err;  // likewise
};

// writerless.fifo: a FIFO that no one writes; fifo-hashed/: one under a hashed name.
const testsvc::TempDir& trustFileSources() {
  static const testsvc::TempDir directory("korvun-e2e-trust-files");
  static const bool made = [] {
    std::filesystem::create_directory(directory.path() / "fifo-hashed");
    for (const char* fifo : {"writerless.fifo", "fifo-hashed/0a1b2c3d.0"}) {
      if (mkfifo((directory.path() / fifo).c_str(), 0600) != 0) {
        throw std::runtime_error(std::string("mkfifo failed for ") + fifo);
      }
    }
    return true;
  }();
  (void)made;
  return directory;
}

class KorvunE2eTrustFileTest : public KorvunE2eTest,
                               public testing::WithParamInterface<TrustFileCase> {};

TEST_P(KorvunE2eTrustFileTest, FailsAtOnceNamingTheFile) {
  const ProcessResult result =
      run(gitLabInvocation(), atSources(GetParam().env, trustFileSources()));
  EXPECT_EQ(result.exitStatus, 101);
  EXPECT_EQ(result.err, atSources(GetParam().err, trustFileSources()));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(idp_->requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, KorvunE2eTrustFileTest,
    testing::Values(
        TrustFileCase{"FifoWithoutWriter",
                      {"SSL_CERT_FILE=SOURCES/writerless.fifo"},
                      kExchangePostFailed +
                          "cannot read trusted certificates from SSL_CERT_FILE "
                          "\"SOURCES/writerless.fifo\": the pipe has no writer\n"},
        TrustFileCase{"FifoUnderAHashedName",
                      {"SSL_CERT_FILE=", "SSL_CERT_DIR=SOURCES/fifo-hashed"},
                      kExchangePostFailed +
                          "cannot read trusted certificates from SSL_CERT_DIR "
                          "\"SOURCES/fifo-hashed\": \"SOURCES/fifo-hashed/0a1b2c3d.0\" is not a "
                          "regular file\n"}),
    [](const testing::TestParamInfo<TrustFileCase>& info) { return info.param.label; });

TEST_F(KorvunE2eTest, GitHubTokenServiceGetsTheRequestToken) {
  ASSERT_EQ(run(invocation(clientId("github_idtoken")), kGitHubEnv).exitStatus, 0);
  const std::vector<testsvc::RecordedRequest> requests = tokenService_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/token?api-version=2.0&audience=https%3A%2F%2Ft1.id.us.korvun.cloud");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kActionsRequestToken);
}

TEST_F(KorvunE2eTest, PassesWorkloadAndNamesThroughAndExportsEveryCredential) {
  controller_->reply({credentialsDocument({{"TOKEN", "t-1"}, {"PASSWORD", "p-2"}})});
  const ProcessResult result = run(gitLabInvocation({"-credential_names", "TOKEN,PASSWORD"}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "export PASSWORD=p-2\nexport TOKEN=t-1\n");
  EXPECT_EQ(result.err, "");
  const testsvc::ControllerCall call = onlyCall();
  EXPECT_EQ(call.clientRequest, clientRequest(5432));
  EXPECT_EQ(call.credentialsRequest,
            R"({"version":"1.0.0","directiveId":"","credentials":["TOKEN","PASSWORD"]})");
}

TEST_F(KorvunE2eTest, ResourceSetGoesToIdentityProviderAndAssessment) {
  const ProcessResult result = run(gitLabInvocation(), {"KORVUN_RESOURCE_SET_ID=rs-77"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_EQ(idp_->requests().size(), 1u);
  EXPECT_EQ(idp_->requests()[0].header("X-Korvun-Resourceset"), "rs-77");
  EXPECT_EQ(onlyCall().workloadAssessment,
            assessmentDocument("gitlab", kGitLabToken, R"({"KORVUN_RESOURCE_SET_ID":"rs-77"})"));
}

TEST_F(KorvunE2eTest, WorkloadPortIsTheLowSixteenBits) {
  const struct {
    std::string option;
    int port;
  } cases[] = {{"70000", 4464}, {"65536", 0}, {"-1", 65535}, {"0x1F90", 8080}};
  for (const auto& c : cases) {
    // The later value of an option replaces the earlier one.
    const ProcessResult result = run(gitLabInvocation({"-server_workload_port", c.option}));
    ASSERT_EQ(result.exitStatus, 0) << c.option << ": " << result.err;
    EXPECT_EQ(controller_->calls().back().clientRequest, clientRequest(c.port)) << c.option;
  }
  EXPECT_EQ(controller_->calls().size(), std::size(cases));
}

struct OutputCase {
  const char* label;
  Args options;             // besides client ID, identity token and workload
  std::string credentials;  // the controller's credentials document
  std::string out;
};

class KorvunE2eOutputTest : public KorvunE2eTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(KorvunE2eOutputTest, PrintsExportLinesOnlyForEnv) {
  controller_->reply({GetParam().credentials});
  const ProcessResult result = run(gitLabInvocation(GetParam().options));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(controller_->calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvunE2eOutputTest,
    testing::Values(
        OutputCase{"json_format", {"-o", "json"}, credentialsDocument({{"TOKEN", "t"}}), ""},
        OutputCase{"capitalised_env", {"-o", "ENV"}, credentialsDocument({{"TOKEN", "t"}}), ""},
        OutputCase{"explicit_env",
                   {"-o", "env"},
                   credentialsDocument({{"TOKEN", "t"}}),
                   "export TOKEN=t\n"},
        OutputCase{"no_credentials", {}, credentialsDocument({}), ""},
        OutputCase{"later_duplicate_wins",
                   {},
                   credentialsDocument({{"TOKEN", "first"}, {"TOKEN", "second"}}),
                   "export TOKEN=second\n"},
        OutputCase{"ascending_names",
                   {"-credential_names", "ZETA,ALPHA,MID"},
                   credentialsDocument({{"ZETA", "z"}, {"ALPHA", "a"}, {"MID", "m"}}),
                   "export ALPHA=a\nexport MID=m\nexport ZETA=z\n"},
        OutputCase{"quoted_value",
                   {},
                   R"({"version":"1.0.0","credentials":[)"
                   R"({"name":"TOKEN","value":"it's a \"key\""}]})",
                   "export TOKEN='it'\\''s a \"key\"'\n"},
        OutputCase{"empty_value", {}, credentialsDocument({{"TOKEN", ""}}), "export TOKEN=''\n"}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.label; });

// The identity token and the controller call go through HTTPS_PROXY; the token
// exchange with the identity provider never does.
TEST_F(KorvunE2eTest, OnlyIdentityTokenAndControllerTrafficUsesTheProxy) {
  const auto proxy = testsvc::Tinyproxy::start({});
  Env env = kGitHubEnv;
  env.push_back("HTTPS_PROXY=" + proxy->url());
  const ProcessResult result = run(invocation(clientId("github_idtoken")), env);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
  EXPECT_EQ(proxy->requestLines(),
            (std::vector<std::string>{std::string("CONNECT ") + kTokenServiceHost + ":443 HTTP/1.1",
                                      std::string("CONNECT ") + kControllerHost +
                                          ":443 HTTP/1.1"}));
  EXPECT_EQ(idp_->requests().size(), 1u);
  EXPECT_EQ(controller_->calls().size(), 1u);
}

// Export lines that do not reach standard output whole fail the run, so a pipeline
// never takes a missing or cut line for its credentials; with nothing to write,
// nothing can fail.
struct WriteCase {
  const char* label;
  testsupport::ChildSetup setup;  // a kFile without a file: one in a fresh directory
  std::string credentials;        // the controller's credentials document
  Args options{};                 // besides client ID, identity token and workload
  int status = 200;
  std::string err{};
};

class KorvunE2eWriteTest : public KorvunE2eTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(KorvunE2eWriteTest, FailsWhenTheLinesAreNotWrittenWhole) {
  const WriteCase& c = GetParam();
  const testsvc::TempDir directory("korvun-e2e-write");
  testsupport::ChildSetup setup = c.setup;
  if (setup.stdoutTo == testsupport::ChildStdout::kFile && setup.file.empty()) {
    setup.file = (directory.path() / "lines").string();
  }
  controller_->reply({c.credentials});
  const ProcessResult result = run(gitLabInvocation(c.options), {}, setup);
  EXPECT_EQ(result.exitStatus, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(secretsIn(result.err), std::vector<std::string>{}) << result.err;
  EXPECT_EQ(controller_->calls().size(), 1u);
}

using testsupport::ChildSetup;
using testsupport::ChildStdout;
const std::string kOneCredential = credentialsDocument({{"TOKEN", kCredentialValue}});
const std::string kCannotWrite = kRetrievalFailed + "cannot write the export lines: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvunE2eWriteTest,
    testing::Values(WriteCase{"full_device",
                              {ChildStdout::kFile, "/dev/full"},
                              kOneCredential,
                              {},
                              200,
                              kCannotWrite + "No space left on device\n"},
                    WriteCase{"closed_stdout",
                              {ChildStdout::kClosed},
                              kOneCredential,
                              {},
                              200,
                              kCannotWrite + "standard output is closed\n"},
                    WriteCase{"reader_gone_with_sigpipe_ignored",
                              {.stdoutTo = ChildStdout::kReaderGone, .ignoreSigpipe = true},
                              kOneCredential,
                              {},
                              200,
                              kCannotWrite + "Broken pipe\n"},
                    // A file that may grow by 10 bytes: a stand-in for a file system that fills
                    // up in the middle of the lines.
                    WriteCase{"file_size_limit_within_the_line",
                              {.stdoutTo = ChildStdout::kFile, .fileSizeLimit = 10},
                              kOneCredential,
                              {},
                              200,
                              kCannotWrite + "File too large\n"},
                    WriteCase{"closed_stdout_and_no_credentials",
                              {ChildStdout::kClosed},
                              credentialsDocument({}),
                              {},
                              0,
                              ""},
                    WriteCase{"full_device_and_json_format",
                              {ChildStdout::kFile, "/dev/full"},
                              kOneCredential,
                              {"-o", "json"},
                              0,
                              ""}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.label; });

}  // namespace
