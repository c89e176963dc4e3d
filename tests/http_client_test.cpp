// The library's HTTP client (edge/internal/http.h) against the test services on their
// real host names inside the private network namespace, on its own and beneath
// Authenticate: redirects and where Authorization goes, header values, proxies and
// NO_PROXY, connection and certificate failures, the bounds of header blocks and
// bodies, and the time limits. The redirect rules alone are tabled in
// redirect_policy_test.cpp.

#include <gtest/gtest.h>

#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "edge/internal/http.h"
#include "edge/internal/korvun_internal.h"
#include "testing/breaking_server.h"
#include "testing/gzip.h"
#include "testing/net.h"
#include "testing/silent_server.h"
#include "testing/tinyproxy.h"
#include "tests/support/identity_services.h"
#include "tests/support/labels.h"
#include "tests/support/text_match.h"

namespace {

using edge::internal::ClientAccess;

using testsupport::accessTokenReply;
using testsupport::kAudienceQuery;
using testsupport::kExchangeUrl;
using testsupport::kIdentityPath;
using testsupport::kIdpHost;
using testsupport::kMetadataHost;
using testsupport::kTokenPath;
using testsupport::kTokenServiceHost;
using testsupport::MatchesTextOrStart;
using testsupport::PrintTo;
using testsvc::RecordedRequest;
using testsvc::Reply;

class HttpClientTest : public testsupport::IdentityServicesTest {};

TEST_F(HttpClientTest, FollowsRedirectsWithTheirMethods) {
  idp_->route(kTokenPath, Reply{302, "", {{"Location", "/moved"}}});
  idp_->route("/moved", Reply{200, accessTokenReply("after-302")});
  ASSERT_EQ(ClientAccess::korvunToken(config("gitlab_idtoken", "t").Authenticate().value()),
            "after-302");
  idp_->route(kTokenPath, Reply{307, "", {{"Location", "/kept"}}});
  idp_->route("/kept", Reply{200, accessTokenReply("after-307")});
  ASSERT_EQ(ClientAccess::korvunToken(config("gitlab_idtoken", "t").Authenticate().value()),
            "after-307");

  const std::vector<RecordedRequest> requests = idp_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/moved");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headerCount("Content-Length"), 0u);
  EXPECT_EQ(requests[1].header("User-Agent"), requests[0].header("User-Agent"));
  EXPECT_EQ(requests[1].header("Content-Type"), requests[0].header("Content-Type"));
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].target, "/kept");
  EXPECT_EQ(requests[3].body, requests[2].body);
}

TEST_F(HttpClientTest, StopsAtTheTenthRedirect) {
  idp_->route(kTokenPath, Reply{302, "", {{"Location", "/again"}}});
  idp_->route("/again", Reply{302, "", {{"Location", "https://t1.id.us.korvun.cloud/again"}}});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            "failed to fetch Korvun token: Post \"https://t1.id.us.korvun.cloud/again\": "
            "stopped after 10 redirects");
  EXPECT_EQ(idp_->requests().size(), 10u);
}

TEST_F(HttpClientTest, RefusesAControlCharacterInAHeaderBeforeSending) {
  for (const char* value : {"a\nX-Injected: 1", "a\rb", "a\x01", "a\x7f"}) {
    setEnv("KORVUN_RESOURCE_SET_ID", value);
    EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
              "failed to fetch Korvun token: Post " + kExchangeUrl +
                  ": invalid header field value for \"X-Korvun-Resourceset\"");
  }
  setEnv("KORVUN_RESOURCE_SET_ID", "tab\tis fine");
  EXPECT_TRUE(config("gitlab_idtoken", "t").Authenticate().ok());
  ASSERT_EQ(idp_->requests().size(), 1u);
  EXPECT_EQ(idp_->requests()[0].header("X-Korvun-Resourceset"), "tab\tis fine");
}

TEST_F(HttpClientTest, ExchangeNeverUsesTheProxyWhileIdentityTokensDo) {
  const auto proxy = testsvc::Tinyproxy::start({});
  useTokenService(Reply{200, R"({"value":"github-jwt"})"});
  useMetadataServer(Reply{200, "gcp-jwt"});
  setEnv("HTTPS_PROXY", proxy->url());
  setEnv("http_proxy", proxy->url());
  ASSERT_TRUE(config("github_idtoken").Authenticate().ok());
  ASSERT_TRUE(config("gcp_idtoken").Authenticate().ok());
  EXPECT_EQ(proxy->requestLines(),
            (std::vector<std::string>{std::string("CONNECT ") + kTokenServiceHost + ":443 HTTP/1.1",
                                      std::string("GET http://") + kMetadataHost + kIdentityPath +
                                          "?format=full&" + kAudienceQuery + " HTTP/1.1"}));
  EXPECT_EQ(idp_->requests().size(), 2u);
}

TEST_F(HttpClientTest, NoProxyExcludesHosts) {
  const auto proxy = testsvc::Tinyproxy::start({});
  useTokenService(Reply{200, R"({"value":"github-jwt"})"});
  setEnv("HTTPS_PROXY", proxy->url());
  setEnv("NO_PROXY", "example.test,githubusercontent.com");
  ASSERT_TRUE(config("github_idtoken").Authenticate().ok());
  EXPECT_TRUE(proxy->requestLines().empty());
}

TEST_F(HttpClientTest, CgiProgramRefusesTheHttpProxy) {
  useMetadataServer(Reply{200, "gcp-jwt"});
  setEnv("HTTP_PROXY", "http://proxy.example.test:3128");
  setEnv("REQUEST_METHOD", "GET");
  EXPECT_EQ(authenticateError(config("gcp_idtoken")),
            std::string("failed to fetch GCP ID Token: Get \"http://") + kMetadataHost +
                kIdentityPath + "?format=full&" + kAudienceQuery +
                "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_TRUE(metadata_->requests().empty());
}

TEST_F(HttpClientTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
  useTokenService(
      Reply{302, "", {{"Location", "https://tokens.pipelines.actions.githubusercontent.com/sub"}}});
  const auto subdomain = httpsService("tokens.pipelines.actions.githubusercontent.com");
  const auto elsewhere = httpsService("elsewhere.example.test");
  subdomain->route("/sub", Reply{302, "", {{"Location", "https://elsewhere.example.test/away"}}});
  elsewhere->route("/away",
                   Reply{307,
                         "",
                         {{"Location", std::string("https://") + kTokenServiceHost + "/back"}}});
  tokenService_->route("/back", Reply{200, R"({"value":"jwt"})"});
  ASSERT_TRUE(config("github_idtoken").Authenticate().ok());

  EXPECT_EQ(subdomain->requests().at(0).header("Authorization"), "Bearer request-token");
  EXPECT_EQ(elsewhere->requests().at(0).headerCount("Authorization"), 0u);
  const std::vector<RecordedRequest> back = tokenService_->requests();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].target, "/back");
  EXPECT_EQ(back[1].headerCount("Authorization"), 0u);
}

// Where a redirect from https://<first host>/start leads: /end on `host`.
struct RedirectTarget {
  std::string host;
  int port;
  bool tls;
};

struct RedirectCase {
  const char* label;
  std::string firstHost;
  std::string method;  // a POST sends a body
  int status;
  std::string location;
  RedirectTarget target;
  // The Authorization header /end received ("(none)" without one), or "!<error>" when
  // the redirect was refused and /end received nothing.
  std::string expected;
};

class RedirectTest : public HttpClientTest, public testing::WithParamInterface<RedirectCase> {
 protected:
  // The service at the redirect's target: the first one itself, or one of its own.
  testsvc::HttpService& target(testsvc::HttpService& first) {
    const RedirectCase& c = GetParam();
    if (c.target.host == c.firstHost && c.target.port == 443) return first;
    std::optional<testsvc::TestCa::Issued> tls;
    if (c.target.tls) tls = testsvc::TestCa::shared().issue({c.target.host});
    other_ =
        testsvc::HttpService::start({.host = c.target.host, .port = c.target.port, .tls = tls});
    return *other_;
  }

 private:
  std::unique_ptr<testsvc::HttpService> other_;
};

TEST_P(RedirectTest, CarriesSecretsOnlyWhereTheyMayGo) {
  const RedirectCase& c = GetParam();
  const auto first = httpsService(c.firstHost);
  first->route("/start", Reply{c.status, "", {{"Location", c.location}}});
  testsvc::HttpService& end = target(*first);
  end.route("/end", Reply{200, "done"});
  edge::Result<edge::internal::http::Request> request =
      edge::internal::http::Request::create(c.method, "https://" + c.firstHost + "/start",
                                            c.method == "POST" ? "form=secret" : "");
  ASSERT_TRUE(request.ok());
  request.value().setHeader("Authorization", "Bearer t");

  const edge::Result<edge::internal::http::Response> response =
      edge::internal::http::send(request.value(), edge::internal::http::kStandardClient, {});
  std::vector<RecordedRequest> ended = end.requests();
  std::erase_if(ended, [](const RecordedRequest& r) { return r.target != "/end"; });
  if (!response.ok()) {
    EXPECT_EQ("!" + response.error().text(), c.expected);
    EXPECT_EQ(ended.size(), 0u);
    return;
  }
  ASSERT_EQ(ended.size(), 1u);
  const bool authorized = ended[0].headerCount("Authorization") > 0;
  EXPECT_EQ(authorized ? ended[0].header("Authorization") : "(none)", c.expected);
}

const std::string kSubdomainHost = std::string("tokens.") + kTokenServiceHost;
const std::string kFirstUrl = std::string("\"https://") + kTokenServiceHost + "/start\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    testing::Values(
        RedirectCase{"same_host_keeps_authorization",
                     kTokenServiceHost,
                     "GET",
                     302,
                     std::string("https://") + kTokenServiceHost + "/end",
                     {kTokenServiceHost, 443, true},
                     "Bearer t"},
        RedirectCase{"subdomain_keeps_authorization",
                     kTokenServiceHost,
                     "GET",
                     302,
                     "https://" + kSubdomainHost + "/end",
                     {kSubdomainHost, 443, true},
                     "Bearer t"},
        RedirectCase{"other_port_drops_authorization",
                     kTokenServiceHost,
                     "GET",
                     302,
                     std::string("https://") + kTokenServiceHost + ":8443/end",
                     {kTokenServiceHost, 8443, true},
                     "(none)"},
        RedirectCase{"other_host_drops_authorization",
                     kTokenServiceHost,
                     "GET",
                     302,
                     "https://elsewhere.example.test/end",
                     {"elsewhere.example.test", 443, true},
                     "(none)"},
        RedirectCase{"parent_domain_drops_authorization",
                     kSubdomainHost,
                     "GET",
                     302,
                     std::string("https://") + kTokenServiceHost + "/end",
                     {kTokenServiceHost, 443, true},
                     "(none)"},
        RedirectCase{"get_after_a_302_may_go_elsewhere",
                     kTokenServiceHost,
                     "POST",
                     302,
                     "https://elsewhere.example.test/end",
                     {"elsewhere.example.test", 443, true},
                     "(none)"},
        RedirectCase{"http_is_refused_with_the_password_masked",
                     kTokenServiceHost,
                     "GET",
                     302,
                     std::string("http://robot:pw-Z7q@") + kTokenServiceHost + ":8080/end",
                     {kTokenServiceHost, 8080, false},
                     "!Get " + kFirstUrl +
                         ": refusing to follow a redirect from https to http: \"http://robot:***@" +
                         kTokenServiceHost + ":8080/end\""},
        RedirectCase{"body_to_another_host_is_refused",
                     kTokenServiceHost,
                     "POST",
                     307,
                     "https://elsewhere.example.test/end",
                     {"elsewhere.example.test", 443, true},
                     "!Post " + kFirstUrl +
                         ": refusing to send the request body to another origin: "
                         "\"https://elsewhere.example.test/end\""},
        RedirectCase{"body_to_another_port_is_refused",
                     kTokenServiceHost,
                     "POST",
                     308,
                     std::string("https://") + kTokenServiceHost + ":8443/end",
                     {kTokenServiceHost, 8443, true},
                     "!Post " + kFirstUrl +
                         ": refusing to send the request body to another origin: \"https://" +
                         kTokenServiceHost + ":8443/end\""},
        RedirectCase{"body_to_a_subdomain_is_refused",
                     kTokenServiceHost,
                     "POST",
                     307,
                     "https://" + kSubdomainHost + "/end",
                     {kSubdomainHost, 443, true},
                     "!Post " + kFirstUrl +
                         ": refusing to send the request body to another origin: \"https://" +
                         kSubdomainHost + "/end\""}),
    [](const testing::TestParamInfo<RedirectCase>& info) { return info.param.label; });

// Reply bodies are bounded at 4 MiB, as received and once inflated; a body of exactly
// 4 MiB arrives whole.
constexpr std::size_t k4MiB = 4 * 1024 * 1024;

struct BodyBoundCase {
  const char* label;
  Reply reply;
  std::string body;       // the whole body, when it arrives whole
  std::string bodyError;  // otherwise
};

class BodyBoundTest : public HttpClientTest, public testing::WithParamInterface<BodyBoundCase> {};

TEST_P(BodyBoundTest, HoldsNoMoreThan4MiB) {
  useMetadataServer(GetParam().reply);
  const edge::Result<edge::internal::http::Request> request =
      edge::internal::http::Request::create("GET",
                                            std::string("http://") + kMetadataHost + kIdentityPath);
  ASSERT_TRUE(request.ok());
  const edge::Result<edge::internal::http::Response> response =
      edge::internal::http::send(request.value(), edge::internal::http::kStandardClient, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  const edge::MaybeError& error = response.value().bodyError;
  EXPECT_EQ(error ? error->text() : "", GetParam().bodyError);
  if (!error) {
    EXPECT_TRUE(response.value().body == GetParam().body) << response.value().body.size();
  }
  EXPECT_LE(response.value().body.size(), k4MiB);
}

const std::string kExactly4MiB(k4MiB, 'x');
const std::string kOneByteOver4MiB(k4MiB + 1, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyBoundTest,
    testing::Values(BodyBoundCase{"exactly_4_mib", Reply{200, kExactly4MiB}, kExactly4MiB, ""},
                    BodyBoundCase{"one_byte_over_4_mib", Reply{200, kOneByteOver4MiB}, "",
                                  "the reply is larger than 4 MiB"},
                    BodyBoundCase{"gzip_inflating_to_exactly_4_mib",
                                  Reply{200, kExactly4MiB, {}, true}, kExactly4MiB, ""},
                    BodyBoundCase{"gzip_inflating_one_byte_past_4_mib",
                                  Reply{200, kOneByteOver4MiB, {}, true}, "",
                                  "the reply inflates to more than 4 MiB"},
                    BodyBoundCase{"two_gzip_members",
                                  Reply{200,
                                        testsvc::gzip("ab") + testsvc::gzip("cd"),
                                        {{"Content-Encoding", "gzip"}}},
                                  "abcd", ""},
                    BodyBoundCase{"gzip_corrupt",
                                  Reply{200, "not gzip at all", {{"Content-Encoding", "gzip"}}}, "",
                                  "the reply's gzip data is corrupt: incorrect header check"},
                    BodyBoundCase{"gzip_cut_short",
                                  Reply{200,
                                        testsvc::gzip("abcdefgh").substr(0, 12),
                                        {{"Content-Encoding", "gzip"}}},
                                  "", "the reply's gzip data ends early"}),
    [](const testing::TestParamInfo<BodyBoundCase>& info) { return info.param.label; });

TEST_F(HttpClientTest, AuthorizationStaysOnTheFirstPort) {
  useTokenService(
      Reply{302, "", {{"Location", std::string("https://") + kTokenServiceHost + ":8443/other"}}});
  const auto otherPort = testsvc::HttpService::start(
      {kTokenServiceHost, 8443, testsvc::TestCa::shared().issue({kTokenServiceHost})});
  otherPort->route("/other", Reply{200, R"({"value":"jwt"})"});
  ASSERT_TRUE(config("github_idtoken").Authenticate().ok());
  ASSERT_EQ(otherPort->requests().size(), 1u);
  EXPECT_EQ(otherPort->requests()[0].headerCount("Authorization"), 0u);
  EXPECT_EQ(otherPort->requests()[0].header("Host"), std::string(kTokenServiceHost) + ":8443");
}

TEST_F(HttpClientTest, SendsPercentDecodedProxyCredentials) {
  const auto proxy = testsvc::Tinyproxy::start({.basicAuth = std::pair{"robot", "s3cret"}});
  useTokenService(Reply{200, R"({"value":"github-jwt"})"});
  useMetadataServer(Reply{200, "gcp-jwt"});
  const std::string escaped = "http://r%6Fbot:s%33cret@proxy.example.test:3128";
  setEnv("HTTPS_PROXY", escaped);
  setEnv("HTTP_PROXY", escaped);
  const edge::Result<edge::EdgeSdkClient> github = config("github_idtoken").Authenticate();
  EXPECT_TRUE(github.ok()) << github.error().text();
  const edge::Result<edge::EdgeSdkClient> gcp = config("gcp_idtoken").Authenticate();
  EXPECT_TRUE(gcp.ok()) << gcp.error().text();
  EXPECT_EQ(proxy->requestLines().size(), 2u);
  EXPECT_EQ(metadata_->requests().size(), 1u);
}

// Where no connection comes about, the cause names the host or address and the step.
TEST_F(HttpClientTest, NamesTheHostThatCannotBeReached) {
  idp_.reset();
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            "failed to fetch Korvun token: Post " + kExchangeUrl +
                ": cannot connect to 127.0.0.11:443: Connection refused");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_URL", "https://nowhere.example.test/token?api-version=2.0");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-token");
  EXPECT_THAT(authenticateError(config("github_idtoken")),
              MatchesTextOrStart("failed to fetch github id token: Get "
                                 "\"https://nowhere.example.test/token?api-version=2.0&" +
                                 std::string(kAudienceQuery) +
                                 "\": could not resolve host \"nowhere.example.test\": …"));
}

TEST_F(HttpClientTest, RefusesAHeaderBlockOver64KiB) {
  const auto server = testsvc::BreakingServer::start(
      {.host = kMetadataHost,
       .port = 80,
       .reply = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n"});
  EXPECT_EQ(authenticateError(config("gcp_idtoken")),
            std::string("failed to fetch GCP ID Token: Get \"http://") + kMetadataHost +
                kIdentityPath + "?format=full&" + kAudienceQuery +
                "\": the reply's header block from " + kMetadataHost + " is larger than 64 KiB");
}

TEST_F(HttpClientTest, ReportsABodyCutShort) {
  // A metadata server that promises more than it sends, then hangs up.
  testsvc::UniqueFd listener = testsvc::listenTcp(kMetadataHost, 80);
  std::thread server([&] {
    testsvc::UniqueFd connection(accept(listener.get(), nullptr, nullptr));
    char request[4096];
    [[maybe_unused]] const ssize_t received = read(connection.get(), request, sizeof request);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    [[maybe_unused]] const ssize_t sent = write(connection.get(), reply.data(), reply.size());
  });
  const std::string error = authenticateError(config("gcp_idtoken"));
  server.join();
  EXPECT_EQ(error, std::string("failed to read response body: reading the reply from ") +
                       kMetadataHost +
                       " failed: the connection was closed with 97 bytes still to come");
}

TEST_F(HttpClientTest, VerifiesTheServerCertificate) {
  idp_.reset();
  idp_ = testsvc::HttpService::start(
      {kIdpHost, 443, testsvc::TestCa::create("another CA").issue({kIdpHost})});
  const std::string handshakeFailed = "failed to fetch Korvun token: Post " + kExchangeUrl +
                                      ": TLS handshake with t1.id.us.korvun.cloud failed: ";
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            handshakeFailed + "certificate verify failed: unable to get local issuer certificate");
  idp_.reset();
  idp_ = testsvc::HttpService::start(
      {kIdpHost, 443, testsvc::TestCa::shared().issue({"elsewhere.example.test"})});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            handshakeFailed + "certificate verify failed: hostname mismatch");
  EXPECT_TRUE(idp_->requests().empty());
  idp_.reset();
  idp_ = testsvc::HttpService::start(
      {kIdpHost, 443,
       testsvc::TestCa::shared().issue({kIdpHost}, testsvc::TestCa::Validity::kExpired)});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            handshakeFailed + "certificate verify failed: certificate has expired");
  EXPECT_TRUE(idp_->requests().empty());
}

using Budgets = edge::internal::limits::Budgets;
using namespace std::chrono_literals;

// A short exchange budget, so that a test of a stalled server ends soon.
const Budgets kStallBudgets{.httpExchange = 1s};
// A test that waits for the TLS handshake budget keeps every other one far beyond it,
// where no busy machine can make one of them come first.
const Budgets kHandshakeBudgets{.httpTlsHandshake = 300ms};

class LimitsTest : public HttpClientTest {};

TEST_F(LimitsTest, ServerThatNeverHandshakesTimesOut) {
  idp_.reset();
  const auto silent = testsvc::SilentServer::start(kIdpHost, 443);
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t"), kHandshakeBudgets),
            "failed to fetch Korvun token: Post " + kExchangeUrl + ": no TLS handshake with " +
                kIdpHost + " within 300 ms");
  EXPECT_EQ(silent->accepted(), 1);
}

TEST_F(LimitsTest, ServerThatNeverAnswersTimesOut) {
  idp_->route(kTokenPath, Reply{200, accessTokenReply("late"), {}, false, std::chrono::minutes(5)});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t"), kStallBudgets),
            "failed to fetch Korvun token: Post " + kExchangeUrl +
                ": gave up after 1 s without a complete reply");
}

// The start of a reply whose Content-Length promises more than follows.
const std::string kHeadersOnly = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

enum class Stage { kTokenService, kMetadataServer, kIdentityProvider };

struct StallCase {
  const char* label;
  Stage stage;
  std::optional<std::string> reply;  // what the server sends before it falls silent
                                     // (nothing at all, not even TLS, when unset)
  std::string expected;
  Budgets budgets = kStallBudgets;
  std::optional<char> endlessByte{};  // `reply` goes on with this byte and never ends
};

class StallTest : public LimitsTest, public testing::WithParamInterface<StallCase> {
 protected:
  // A server in place of the stage's service that sends `reply` and then nothing.
  std::shared_ptr<void> stallingServer(const StallCase& c) {
    const auto [host, port] = where(c.stage);
    if (!c.reply) return testsvc::SilentServer::start(host, port);
    std::optional<testsvc::TestCa::Issued> tls;
    if (port == 443) tls = testsvc::TestCa::shared().issue({host});
    std::optional<testsvc::BreakingServer::Stream> endless;
    if (c.endlessByte) endless = {.bytes = std::uint64_t{1} << 40, .byte = *c.endlessByte};
    return testsvc::BreakingServer::start(
        {.host = host, .port = port, .tls = tls, .reply = *c.reply, .stream = endless});
  }

  edge::EdgeSdkClientConfig configFor(Stage stage) {
    switch (stage) {
      case Stage::kTokenService:
        pointAtTokenService();
        return config("github_idtoken");
      case Stage::kMetadataServer:
        return config("gcp_idtoken");
      case Stage::kIdentityProvider:
        idp_.reset();
        return config("gitlab_idtoken", "t");
    }
    return config("");
  }

 private:
  static std::pair<std::string, int> where(Stage stage) {
    switch (stage) {
      case Stage::kTokenService:
        return {kTokenServiceHost, 443};
      case Stage::kMetadataServer:
        return {kMetadataHost, 80};
      case Stage::kIdentityProvider:
        return {kIdpHost, 443};
    }
    return {};
  }
};

// Each stage gives up within the limits, whichever point the server stops at.
TEST_P(StallTest, GivesUpWithinTheLimits) {
  const edge::EdgeSdkClientConfig stageConfig = configFor(GetParam().stage);
  const std::shared_ptr<void> server = stallingServer(GetParam());
  EXPECT_EQ(authenticateError(stageConfig, GetParam().budgets), GetParam().expected);
}

const std::string kTokenServiceGet =
    std::string("failed to fetch github id token: Get \"https://") + kTokenServiceHost +
    "/token?api-version=2.0&" + kAudienceQuery + "\": ";
const std::string kMetadataGet = std::string("failed to fetch GCP ID Token: Get \"http://") +
                                 kMetadataHost + kIdentityPath + "?format=full&" + kAudienceQuery +
                                 "\": ";
const std::string kBodyStalled =
    "failed to read response body: gave up after 1 s without a complete reply";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string endlessLineFrom(const std::string& host) {
  return "failed to read response body: the reply's chunk line or trailer from " + host +
         " is larger than 64 KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    testing::Values(
        StallCase{"token_service_silent_in_handshake", Stage::kTokenService, std::nullopt,
                  kTokenServiceGet + "no TLS handshake with " + kTokenServiceHost +
                      " within 300 ms",
                  kHandshakeBudgets},
        StallCase{"token_service_silent_before_headers", Stage::kTokenService, "",
                  kTokenServiceGet + "gave up after 1 s without a complete reply"},
        StallCase{"token_service_silent_after_headers", Stage::kTokenService, kHeadersOnly,
                  kBodyStalled},
        StallCase{"token_service_silent_in_body", Stage::kTokenService,
                  kHeadersOnly + R"({"value":"ey)", kBodyStalled},
        StallCase{"metadata_server_silent", Stage::kMetadataServer, std::nullopt,
                  kMetadataGet + "gave up after 1 s without a complete reply"},
        StallCase{"metadata_server_silent_after_headers", Stage::kMetadataServer, kHeadersOnly,
                  kBodyStalled},
        StallCase{"metadata_server_silent_in_body", Stage::kMetadataServer, kHeadersOnly + "ey",
                  kBodyStalled},
        StallCase{"identity_provider_silent_after_headers", Stage::kIdentityProvider, kHeadersOnly,
                  kBodyStalled},
        StallCase{"identity_provider_silent_in_body", Stage::kIdentityProvider,
                  kHeadersOnly + R"({"access_token":"ey)", kBodyStalled},
        StallCase{"metadata_server_endless_chunk_size_line", Stage::kMetadataServer,
                  kChunkedHead + "1", endlessLineFrom(kMetadataHost), kStallBudgets, '0'},
        StallCase{"token_service_endless_chunk_extension", Stage::kTokenService,
                  kChunkedHead + "1;name=", endlessLineFrom(kTokenServiceHost), kStallBudgets, 'x'},
        StallCase{"identity_provider_endless_trailer", Stage::kIdentityProvider,
                  kChunkedHead + "2\r\n{}\r\n0\r\nX-Trailer: ", endlessLineFrom(kIdpHost),
                  kStallBudgets, 'x'}),
    [](const testing::TestParamInfo<StallCase>& info) { return info.param.label; });

}  // namespace
