// Credentials against the test edge controller on its real host name and port 443
// inside the private network namespace, directly and through tinyproxy, and against an
// edge controller that gets HTTP/2 wrong on purpose.

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "edge/internal/channel.h"
#include "edge/internal/korvun_internal.h"
#include "edge/korvun.pb.h"
#include "testing/edge_controller.h"
#include "testing/h2_fault_server.h"
#include "testing/net.h"
#include "testing/silent_server.h"
#include "testing/tinyproxy.h"
#include "tests/support/network_fixture.h"
#include "tests/support/outcome.h"

namespace {

using edge::internal::ClientAccess;

using testsupport::kControllerHost;
using testsupport::kIdpHost;
using testsvc::ControllerReply;
using testsvc::credentialsDocument;

const char* kAssessmentWithToken =
    R"({"version":"1.0.0","gcp":{"identityToken":""},"github":{"identityToken":""},)"
    R"("gitlab":{"identityToken":"id-jwt"},"terraform":{"identityToken":""},)"
    R"("os":{"environment":{}}})";

// The lines of an HTTP request head, without their line ends and the empty last line.
std::vector<std::string> headLines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    if (end == start) break;
    lines.push_back(head.substr(start, end - start));
  }
  return lines;
}

std::string outcome(const edge::Result<edge::CredentialMap>& result) {
  return testsupport::outcome(result, [](const edge::CredentialMap& credentials) {
    std::string text;
    for (const auto& [name, value] : credentials) text += name + ":" + value + ";";
    return text;
  });
}

class CredentialsTest : public testsupport::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    controller_ = startController(testsvc::TestCa::shared());
    controller_->reply({credentialsDocument({{"TOKEN", "secret-1"}})});
  }

  static std::unique_ptr<testsvc::EdgeController> startController(const testsvc::TestCa& ca) {
    return testsvc::EdgeController::start({kControllerHost, 443, ca.issue({kControllerHost})});
  }

  // An authenticated GitLab workload, as Authenticate leaves it.
  static edge::EdgeSdkClient client(const std::string& identityType = "gitlab_idtoken") {
    edge::EdgeSdkClient client = ClientAccess::client(config(identityType, "id-jwt"));
    ClientAccess::oidcToken(client) = "id-jwt";
    ClientAccess::korvunToken(client) = "access-1";
    return client;
  }

  std::string fetch(const std::string& names = "TOKEN") {
    return outcome(client().Credentials("db.internal", 5432, names));
  }
  // The same within a call budget shorter than the library's own.
  std::string fetchWithin(std::chrono::milliseconds call) {
    return outcome(
        ClientAccess::credentials(client(), "db.internal", 5432, "TOKEN", {.call = call}));
  }

  std::unique_ptr<testsvc::EdgeController> controller_;
};

TEST_F(CredentialsTest, FetchesAfterAuthenticate) {
  const auto idp = httpsService(kIdpHost);
  idp->route("/connect/token", testsvc::Reply{200, R"({"access_token":"access-9"})"});
  const edge::Result<edge::EdgeSdkClient> authenticated =
      config("gitlab_idtoken", "id-jwt").Authenticate();
  ASSERT_TRUE(authenticated.ok()) << authenticated.error().text();
  controller_->reply({credentialsDocument({{"TOKEN", "secret-1"}, {"PASSWORD", "p w"}})});

  const edge::SdkClient& sdkClient = authenticated.value();
  EXPECT_EQ(outcome(sdkClient.Credentials("db.internal", 5432, "TOKEN,PASSWORD")),
            "=PASSWORD:p w;TOKEN:secret-1;");
  const std::vector<testsvc::ControllerCall> calls = controller_->calls();
  ASSERT_EQ(calls.size(), 1u);
  const testsvc::ControllerCall& call = calls[0];
  EXPECT_EQ(call.clientRequest,
            R"({"version":"1.0.0","network":{"targetHost":"db.internal","targetPort":5432,)"
            R"("transportProtocol":"TCP"}})");
  EXPECT_EQ(call.agentAssessment, kAssessmentWithToken);
  EXPECT_EQ(call.workloadAssessment, kAssessmentWithToken);
  EXPECT_EQ(call.credentialsRequest,
            R"({"version":"1.0.0","directiveId":"","credentials":["TOKEN","PASSWORD"]})");
  ASSERT_EQ(call.metadata.count("authorization"), 1u);
  EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer access-9");
  const std::string userAgent = call.metadata.find("user-agent")->second;
  EXPECT_TRUE(
      userAgent.starts_with(std::string("KorvunEdgeSdk/") + testsupport::kVersion + " nghttp2/"))
      << userAgent;
}

TEST_F(CredentialsTest, WritesTheRequestDocumentsExactly) {
  setEnv("KORVUN_RESOURCE_SET_ID", "rs&1");
  const struct {
    std::string host;
    std::uint16_t port;
    std::string names;
    std::string clientRequest;
    std::string credentialsRequest;
  } cases[] = {
      {"a&b\"c", 0, "",
       R"({"version":"1.0.0","network":{"targetHost":"a\u0026b\"c","targetPort":0,"transportProtocol":"TCP"}})",
       R"({"version":"1.0.0","directiveId":"","credentials":[""]})"},
      {"\x01<\xff>", 65535, "A, B,,",
       R"({"version":"1.0.0","network":{"targetHost":"\u0001\u003c\ufffd\u003e","targetPort":65535,"transportProtocol":"TCP"}})",
       R"({"version":"1.0.0","directiveId":"","credentials":["A"," B","",""]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client().Credentials(c.host, c.port, c.names).ok());
    const testsvc::ControllerCall call = controller_->calls().back();
    EXPECT_EQ(call.clientRequest, c.clientRequest);
    EXPECT_EQ(call.credentialsRequest, c.credentialsRequest);
    EXPECT_TRUE(call.workloadAssessment.ends_with(
        R"("os":{"environment":{"KORVUN_RESOURCE_SET_ID":"rs\u00261"}}})"))
        << call.workloadAssessment;
  }
}

TEST_F(CredentialsTest, BuildsTheMapFromTheListInOrder) {
  const struct {
    std::string document;
    std::string expected;
  } cases[] = {
      {credentialsDocument({{"TOKEN", "first"}, {"TOKEN", "second"}}), "=TOKEN:second;"},
      {credentialsDocument({{"TOKEN", "t"}, {"UNASKED", "u"}}), "=TOKEN:t;UNASKED:u;"},
      {credentialsDocument({}), "="},
      {R"({"Credentials":[{"Name":"TOKEN","VALUE":"caps","extra":{"deep":[1]}}]})", "=TOKEN:caps;"},
      {"null", "="},
  };
  for (const auto& c : cases) {
    controller_->reply({c.document});
    EXPECT_EQ(fetch(), c.expected) << c.document;
  }
}

TEST_F(CredentialsTest, EmptyAccessTokenStillGoesOut) {
  edge::EdgeSdkClient anonymous = client();
  ClientAccess::korvunToken(anonymous) = "";
  controller_->reply({"", grpc::StatusCode::UNAUTHENTICATED, "no token"});
  EXPECT_EQ(outcome(anonymous.Credentials("h", 1, "TOKEN")),
            "!rpc error: code = Unauthenticated desc = no token");
  EXPECT_EQ(controller_->calls().at(0).metadata.find("authorization")->second, "Bearer ");
}

TEST_F(CredentialsTest, PassesControllerStatusesThrough) {
  const struct {
    grpc::StatusCode code;
    std::string name;
  } cases[] = {
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
  };
  for (const auto& c : cases) {
    controller_->reply({"", c.code, "because: " + c.name});
    EXPECT_EQ(fetch(), "!rpc error: code = " + c.name + " desc = because: " + c.name);
  }
}

TEST_F(CredentialsTest, FailsOnReplyItCannotUse) {
  const struct {
    std::string credentials;
    std::string expectedStart;
  } cases[] = {
      {"", "!unreadable credentials document from the edge controller: parse error"},
      {"not json", "!unreadable credentials document from the edge controller: parse error"},
      {R"({"credentials":"TOKEN"})",
       "!unreadable credentials document from the edge controller: cannot unmarshal string "
       "into field \"credentials\" of type array"},
      // gRPC reports a reply it cannot decode as a reply without a message.
      {"\xff\xfe", "!rpc error: code = Unimplemented desc = No message returned for unary request"},
      {std::string(5 * 1024 * 1024, 'x'), "!rpc error: code = ResourceExhausted desc = "},
  };
  for (const auto& c : cases) {
    controller_->reply({c.credentials});
    const std::string result = fetch();
    EXPECT_TRUE(result.starts_with(c.expectedStart))
        << c.credentials.substr(0, 20) << " gave " << result.substr(0, 200);
  }
}

TEST_F(CredentialsTest, SilentControllerHitsTheDeadline) {
  controller_->reply({credentialsDocument({}), grpc::StatusCode::OK, "", std::chrono::minutes(5)});
  EXPECT_EQ(fetchWithin(std::chrono::milliseconds(500)),
            "!rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

TEST_F(CredentialsTest, ControllerSilentInTheHandshakeHitsTheDeadline) {
  controller_.reset();
  const auto silent = testsvc::SilentServer::start(kControllerHost, 443);
  EXPECT_EQ(fetchWithin(std::chrono::milliseconds(500)),
            "!rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_GE(silent->accepted(), 1);
}

// TCP, tunnel and TLS handshake share the call's connection budget: a controller that
// accepts and never answers the handshake fails the call as Unavailable once that
// budget is spent, quoting it, though the call's own budget is far from spent.
TEST_F(CredentialsTest, ConnectionBudgetBoundsTheHandshake) {
  controller_.reset();
  const auto silent = testsvc::SilentServer::start(kControllerHost, 443);
  EXPECT_EQ(outcome(ClientAccess::credentials(client(), "db.internal", 5432, "TOKEN",
                                              {.call = std::chrono::seconds(10),
                                               .callConnect = std::chrono::milliseconds(300)})),
            std::string("!rpc error: code = Unavailable desc = no connection to ") +
                kControllerHost + ":443 within 300 ms");
  EXPECT_GE(silent->accepted(), 1);
}

TEST_F(CredentialsTest, UnreachableOrUntrustedControllerIsUnavailable) {
  controller_.reset();
  EXPECT_TRUE(fetch().starts_with("!rpc error: code = Unavailable desc = ")) << fetch();

  controller_ = startController(testsvc::TestCa::create("another CA"));
  EXPECT_TRUE(fetch().starts_with("!rpc error: code = Unavailable desc = ")) << fetch();
  EXPECT_TRUE(controller_->calls().empty());
  controller_.reset();

  // A TLS server that selects no application protocol (no "h2").
  const auto http = httpsService(kControllerHost);
  EXPECT_TRUE(fetch().starts_with("!rpc error: code = Unavailable desc = ")) << fetch();
}

// The channel has no transport but TLS: a controller that speaks plain HTTP/2 gets a
// TLS handshake, never the call and its token.
TEST_F(CredentialsTest, TokenNeverTravelsWithoutTls) {
  controller_.reset();
  testsvc::UniqueFd listener = testsvc::listenTcp(kControllerHost, 443);
  std::string received;
  std::thread plaintextController([&] {
    testsvc::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
    char buffer[4096];
    const ssize_t n = read(connection.get(), buffer, sizeof buffer);
    if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
  });
  const std::string result = fetch();
  plaintextController.join();
  EXPECT_TRUE(result.starts_with("!rpc error: code = Unavailable desc = ")) << result;
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.substr(0, 2), "\x16\x03");  // a TLS handshake record
  EXPECT_EQ(received.find("access-1"), std::string::npos);
}

// A controller serving `tls` instead of a certificate of the shared CA for its name.
struct ControllerTlsCase {
  const char* label;
  std::function<testsvc::TestCa::Issued()> tls;
  std::string expected;  // the start of the outcome, and for a refusal the reason in it
};

class ControllerTlsTest : public CredentialsTest,
                          public testing::WithParamInterface<ControllerTlsCase> {};

TEST_P(ControllerTlsTest, VerifiesTheChainAndName) {
  controller_ = testsvc::EdgeController::start({kControllerHost, 443, GetParam().tls()});
  controller_->reply({credentialsDocument({{"TOKEN", "secret-1"}})});
  const std::string result = fetch();
  const std::string& expected = GetParam().expected;
  if (expected.starts_with("=")) {
    EXPECT_EQ(result, expected);
    return;
  }
  EXPECT_TRUE(result.starts_with("!rpc error: code = Unavailable desc = ")) << result;
  EXPECT_NE(result.find(expected), std::string::npos) << result;
  EXPECT_TRUE(controller_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ControllerTlsTest,
    testing::Values(
        ControllerTlsCase{"IntermediateSentAlong",
                          [] {
                            const testsvc::TestCa intermediate =
                                testsvc::TestCa::shared().intermediate("controller intermediate");
                            testsvc::TestCa::Issued issued = intermediate.issue({kControllerHost});
                            issued.certificatePem += intermediate.certificatePem();
                            return issued;
                          },
                          "=TOKEN:secret-1;"},
        ControllerTlsCase{"WrongCa",
                          [] {
                            return testsvc::TestCa::create("another CA").issue({kControllerHost});
                          },
                          "unable to get local issuer certificate"},
        ControllerTlsCase{"WrongHostName",
                          [] { return testsvc::TestCa::shared().issue({kIdpHost}); },
                          "hostname mismatch"},
        ControllerTlsCase{"Expired",
                          [] {
                            return testsvc::TestCa::shared()
                                .issue({kControllerHost}, testsvc::TestCa::Validity::kExpired);
                          },
                          "certificate has expired"}),
    [](const testing::TestParamInfo<ControllerTlsCase>& info) { return info.param.label; });

TEST_F(CredentialsTest, AssessmentErrorsComeBackUnchanged) {
  EXPECT_EQ(outcome(client("GitLab_idtoken").Credentials("h", 1, "TOKEN")),
            "!invalid korvun client id");
  EXPECT_TRUE(controller_->calls().empty());
}

TEST_F(CredentialsTest, TunnelsThroughTheProxy) {
  const auto proxy = testsvc::Tinyproxy::start({});
  setEnv("HTTPS_PROXY", proxy->url());
  EXPECT_EQ(fetch(), "=TOKEN:secret-1;");
  EXPECT_EQ(proxy->requestLines(),
            std::vector<std::string>{std::string("CONNECT ") + kControllerHost + ":443 HTTP/1.1"});

  setEnv("NO_PROXY", "korvun.cloud");
  EXPECT_EQ(fetch(), "=TOKEN:secret-1;");
  EXPECT_EQ(proxy->requestLines().size(), 1u);
}

TEST_F(CredentialsTest, AuthenticatesToTheProxy) {
  const auto proxy = testsvc::Tinyproxy::start({.basicAuth = std::pair{"robot", "s3cret"}});
  setEnv("https_proxy", "http://robot:s3cret@proxy.example.test:3128");
  EXPECT_EQ(fetch(), "=TOKEN:secret-1;");
  EXPECT_EQ(proxy->requestLines().size(), 1u);
  setEnv("https_proxy", "http://robot:wrong@proxy.example.test:3128");
  EXPECT_TRUE(fetch().starts_with("!rpc error: code = Unavailable desc = ")) << fetch();
}

TEST_F(CredentialsTest, ConnectCarriesUserAgentAndDecodedCredentials) {
  // A stand-in proxy that reads one request head and refuses it.
  testsvc::UniqueFd listener = testsvc::listenTcp("proxy.example.test", 3128);
  std::string head;
  std::thread proxy([&] {
    testsvc::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(connection.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = write(connection.get(), refusal.data(), refusal.size());
  });
  setEnv("HTTPS_PROXY", "robot%40ci:p%40ss:w@proxy.example.test:3128");
  const std::string result = fetch();
  proxy.join();
  EXPECT_TRUE(result.starts_with("!rpc error: code = Unavailable desc = ")) << result;
  // Every line of the head, in order: one User-Agent, the channel's.
  EXPECT_EQ(headLines(head), (std::vector<std::string>{
                                 std::string("CONNECT ") + kControllerHost + ":443 HTTP/1.1",
                                 std::string("Host: ") + kControllerHost + ":443",
                                 std::string("User-Agent: KorvunEdgeSdk/") + testsupport::kVersion,
                                 // base64 of "robot@ci:p@ss:w"
                                 "Proxy-Authorization: Basic cm9ib3RAY2k6cEBzczp3",
                             }));
}

TEST_F(CredentialsTest, RefusesProxySettingsItCannotHonour) {
  setEnv("HTTPS_PROXY", "https://proxy.example.test:3128");
  EXPECT_EQ(fetch(),
            "!proxy \"https://proxy.example.test:3128\": only http:// proxies can carry the "
            "edge controller connection, not https://");
  setEnv("HTTPS_PROXY", "http://proxy.example.test:3128");
  setEnv("NO_PROXY", "example.test");
  setEnv("no_proxy", "korvun.cloud");
  EXPECT_EQ(fetch(),
            "!proxy \"http://proxy.example.test:3128\" chosen for t1.ec.us.korvun.cloud would be "
            "bypassed because of the no_proxy entry korvun.cloud; make NO_PROXY and no_proxy "
            "agree");
  EXPECT_TRUE(controller_->calls().empty());
}

using Fault = testsvc::H2FaultServer::Fault;

// With TLS 1.2 the call offers the ECDHE suites with AES-GCM or ChaCha20-Poly1305 only:
// a server that has nothing else gets no handshake, and never the call.
TEST_F(CredentialsTest, OffersOnlyTheAeadSuitesOfTls12) {
  // What the server's trailers-only refusal makes of a call it took.
  const std::string kCallTaken = "!rpc error: code = PermissionDenied desc = denied for %you%zz";
  controller_.reset();
  const struct {
    const char* ciphers;
    std::string expected;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", kCallTaken},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", kCallTaken},
      {"ECDHE-ECDSA-AES128-SHA",
       std::string("!rpc error: code = Unavailable desc = TLS handshake with ") + kControllerHost +
           " failed: sslv3 alert handshake failure"},
  };
  for (const auto& c : cases) {
    const auto server =
        testsvc::H2FaultServer::start({.host = kControllerHost,
                                       .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                       .fault = Fault::kTrailersOnly,
                                       .onlyTls12Ciphers = c.ciphers});
    EXPECT_EQ(fetch(), c.expected) << c.ciphers;
  }
}

// The whole list of suites the call offers, as a server sees it: besides TLS 1.3's own
// suites and the signal of secure renegotiation, the six ECDHE suites with AES-GCM or
// ChaCha20-Poly1305, and nothing else of TLS 1.2.
TEST_F(CredentialsTest, OffersTheSixAeadSuitesOfTls12AndNoOther) {
  controller_.reset();
  const auto server =
      testsvc::H2FaultServer::start({.host = kControllerHost,
                                     .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                     .fault = Fault::kTrailersOnly,
                                     .onlyTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"});
  EXPECT_EQ(fetch(), "!rpc error: code = PermissionDenied desc = denied for %you%zz");
  std::vector<std::string> tls12;
  for (const std::string& suite : server->offeredSuites()) {
    const bool tls13 = suite == "TLS_AES_128_GCM_SHA256" || suite == "TLS_AES_256_GCM_SHA384" ||
                       suite == "TLS_CHACHA20_POLY1305_SHA256";
    if (!tls13 && suite != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV") tls12.push_back(suite);
  }
  std::sort(tls12.begin(), tls12.end());
  EXPECT_EQ(tls12,
            (std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256",
                                      "ECDHE-ECDSA-AES256-GCM-SHA384",
                                      "ECDHE-ECDSA-CHACHA20-POLY1305",
                                      "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                                      "ECDHE-RSA-CHACHA20-POLY1305"}));
}

// The call's first ClientHello carries a key share for P-256, the one group every TLS 1.3
// server must take: a server that takes no other (the test bed's edge controller is
// one) needs no HelloRetryRequest, which would cost the handshake a round trip.
TEST_F(CredentialsTest, KeyShareNeedsNoRetryFromAServerOfP256Alone) {
  controller_.reset();
  const auto server =
      testsvc::H2FaultServer::start({.host = kControllerHost,
                                     .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                     .fault = Fault::kTrailersOnly,
                                     .onlyGroups = "P-256"});
  EXPECT_EQ(fetch(), "!rpc error: code = PermissionDenied desc = denied for %you%zz");
  EXPECT_EQ(server->clientHellos(), 1);
}

// A unary call takes one reply message: a second one in the same reply ends the call.
TEST_F(CredentialsTest, RefusesASecondReplyMessage) {
  controller_.reset();
  korvun::CredentialsResponse response;
  response.set_credentials(credentialsDocument({{"TOKEN", "secret-1"}}));
  const auto server =
      testsvc::H2FaultServer::start({.host = kControllerHost,
                                     .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                     .fault = Fault::kTwoReplyMessages,
                                     .message = response.SerializeAsString()});
  EXPECT_EQ(fetch(),
            "!rpc error: code = Internal desc = more than one reply message for a unary call");
  EXPECT_EQ(server->calls(), 1);
}

// A TLS 1.2 server that asks for renegotiation once the call has arrived, and answers
// only after it: the call refuses, so it never gets the answer.
TEST_F(CredentialsTest, RefusesRenegotiationInTheCall) {
  controller_.reset();
  const auto server =
      testsvc::H2FaultServer::start({.host = kControllerHost,
                                     .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                     .fault = Fault::kRenegotiation});
  EXPECT_EQ(fetchWithin(std::chrono::seconds(10)),
            "!rpc error: code = Unavailable desc = sslv3 alert handshake failure");
  EXPECT_EQ(server->calls(), 1);
  EXPECT_EQ(server->renegotiations(), 0);
}

// The reply message of exactly 4 MiB, more than any flow-control window the call
// starts with, and the outcome it makes.
struct LargestReply {
  std::string message;
  std::string outcome;
};
const LargestReply& largestReply() {
  static const LargestReply reply = [] {
    const std::size_t framing = credentialsDocument({{"TOKEN", ""}}).size() + 5;  // tag, length
    const std::string value(4 * 1024 * 1024 - framing, 'v');
    korvun::CredentialsResponse response;
    response.set_credentials(credentialsDocument({{"TOKEN", value}}));
    return LargestReply{response.SerializeAsString(), "=TOKEN:" + value + ";"};
  }();
  return reply;
}

struct H2FaultCase {
  const char* label;
  Fault fault;
  std::string expected;
  std::uint32_t resetCode = 0;
  std::chrono::milliseconds callDeadline = std::chrono::seconds(30);
};

const std::string kFloodEnded =
    "!rpc error: code = ResourceExhausted desc = the server sent more than 1000 frames that "
    "carry nothing toward the reply";

// Each fault of an edge controller that speaks HTTP/2 and gRPC wrongly ends the call
// with the code gRPC gives it.
class H2FaultTest : public CredentialsTest, public testing::WithParamInterface<H2FaultCase> {};

TEST_P(H2FaultTest, EndsTheCallAsGrpcDoes) {
  controller_.reset();
  const auto server =
      testsvc::H2FaultServer::start({.host = kControllerHost,
                                     .tls = testsvc::TestCa::shared().issue({kControllerHost}),
                                     .fault = GetParam().fault,
                                     .resetCode = GetParam().resetCode,
                                     .message = largestReply().message});
  const std::string result = fetchWithin(GetParam().callDeadline);
  EXPECT_EQ(result.size(), GetParam().expected.size());
  EXPECT_TRUE(result == GetParam().expected) << result.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, H2FaultTest,
    testing::Values(
        H2FaultCase{"GoawayBeforeTheReply", Fault::kGoawayBeforeReply,
                    "!rpc error: code = Unavailable desc = the server sent GOAWAY (NO_ERROR) "
                    "before it took the call"},
        H2FaultCase{"ResetRefusedStream", Fault::kResetStream,
                    "!rpc error: code = Unavailable desc = stream terminated by RST_STREAM with "
                    "error code: REFUSED_STREAM",
                    NGHTTP2_REFUSED_STREAM},
        H2FaultCase{"ResetInternalError", Fault::kResetStream,
                    "!rpc error: code = Internal desc = stream terminated by RST_STREAM with "
                    "error code: INTERNAL_ERROR",
                    NGHTTP2_INTERNAL_ERROR},
        H2FaultCase{"ResetCancel", Fault::kResetStream,
                    "!rpc error: code = Canceled desc = stream terminated by RST_STREAM with "
                    "error code: CANCEL",
                    NGHTTP2_CANCEL},
        H2FaultCase{"ResetEnhanceYourCalm", Fault::kResetStream,
                    "!rpc error: code = ResourceExhausted desc = stream terminated by RST_STREAM "
                    "with error code: ENHANCE_YOUR_CALM",
                    NGHTTP2_ENHANCE_YOUR_CALM},
        H2FaultCase{"TrailersOnlyError", Fault::kTrailersOnly,
                    "!rpc error: code = PermissionDenied desc = denied for %you%zz"},
        H2FaultCase{"NoGrpcStatus", Fault::kNoGrpcStatus,
                    "!rpc error: code = Unknown desc = the reply's trailers carry no grpc-status"},
        H2FaultCase{"Http503", Fault::kHttp503,
                    "!rpc error: code = Unavailable desc = unexpected HTTP status code received "
                    "from server: 503"},
        H2FaultCase{"CompressedMessage", Fault::kCompressedMessage,
                    "!rpc error: code = Unimplemented desc = the reply message is compressed with "
                    "\"gzip\", and the call offers no compression"},
        H2FaultCase{"CompressedFlagWithoutEncoding", Fault::kCompressedFlagOnly,
                    "!rpc error: code = Internal desc = the reply message is marked compressed "
                    "without an encoding"},
        H2FaultCase{"PrefixAnnouncing5MiB", Fault::kPrefixAnnouncing5MiB,
                    "!rpc error: code = ResourceExhausted desc = Received message larger than max "
                    "(5242880 vs. 4194304)"},
        H2FaultCase{"ReplyOf4MiBPastTheWindow", Fault::kReplyOf4MiB, largestReply().outcome},
        H2FaultCase{"SettingsNeverSent", Fault::kNoSettings,
                    "!rpc error: code = Unavailable desc = the HTTP/2 connection ended before "
                    "the call did: Remote peer returned unexpected data while we expected "
                    "SETTINGS frame.  Perhaps, peer does not support HTTP/2 properly."},
        H2FaultCase{"HeaderBlockPastTheLimit", Fault::kHeaderBlockPastTheLimit,
                    "!rpc error: code = ResourceExhausted desc = the reply's header block is "
                    "larger than 64 KiB"},
        // Well within the call's budget, though the server never stops.
        H2FaultCase{"PingFlood", Fault::kPingFlood, kFloodEnded},
        H2FaultCase{"EmptyDataFlood", Fault::kEmptyDataFlood, kFloodEnded},
        H2FaultCase{"StallAfterTheHandshake", Fault::kStallAfterHandshake,
                    "!rpc error: code = DeadlineExceeded desc = Deadline Exceeded", 0,
                    std::chrono::milliseconds(500)}),
    [](const testing::TestParamInfo<H2FaultCase>& info) { return info.param.label; });

}  // namespace
