// Authenticate against the test services on their real host names inside the private
// network namespace: the identity provider, the GitHub-style token service and the
// metadata server.

#include <boost/beast/version.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "edge/authenticate.h"
#include "edge/internal/http.h"
#include "edge/internal/korvun_internal.h"
#include "testing/breaking_server.h"
#include "testing/gzip.h"
#include "testing/net.h"
#include "testing/silent_server.h"
#include "testing/tinyproxy.h"
#include "tests/support/labels.h"
#include "tests/support/network_fixture.h"
#include "tests/support/outcome.h"
#include "tests/support/text_match.h"

namespace {

using edge::internal::ClientAccess;

using testsupport::kIdpHost;
using testsupport::kMetadataHost;
using testsupport::kTokenServiceHost;
using testsupport::MatchesTextOrStart;
using testsupport::PrintTo;
using testsvc::RecordedRequest;
using testsvc::Reply;

const char* kTokenPath = "/connect/token";
const char* kIdentityPath = "/computeMetadata/v1/instance/service-accounts/default/identity";
const char* kAudienceQuery = "audience=https%3A%2F%2Ft1.id.us.korvun.cloud";
const std::string kExchangeUrl = "\"https://t1.id.us.korvun.cloud/connect/token\"";
const char* kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3b3JrbG9hZCJ9.c2ln-_";

std::string accessTokenReply(const std::string& token) {
  return R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":3600})";
}

// Header names as received, lower-cased and sorted.
std::vector<std::string> headerNames(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool hasHeaderNamed(const RecordedRequest& request, const std::string& exactName) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return header.first == exactName; });
}

class AuthenticateTest : public testsupport::NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    idp_ = httpsService(kIdpHost);
    idp_->route(kTokenPath, Reply{200, accessTokenReply("access-1")});
  }

  void useTokenService(Reply reply) {
    tokenService_ = httpsService(kTokenServiceHost);
    tokenService_->route("/token", std::move(reply));
    pointAtTokenService();
  }

  void pointAtTokenService() {
    setEnv("ACTIONS_ID_TOKEN_REQUEST_URL",
           std::string("https://") + kTokenServiceHost + "/token?api-version=2.0");
    setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-token");
  }

  void useMetadataServer(Reply reply) {
    metadata_ = testsvc::HttpService::start({kMetadataHost, 80, std::nullopt});
    metadata_->route(kIdentityPath, std::move(reply));
  }

  static std::string authenticateError(const edge::EdgeSdkClientConfig& config) {
    const edge::Result<edge::EdgeSdkClient> client = config.Authenticate();
    return client.ok() ? "(no error)" : client.error().text();
  }

  std::unique_ptr<testsvc::HttpService> idp_;
  std::unique_ptr<testsvc::HttpService> tokenService_;
  std::unique_ptr<testsvc::HttpService> metadata_;
};

TEST_F(AuthenticateTest, PostsTheExactFormAndHeaders) {
  setEnv("KORVUN_RESOURCE_SET_ID", "rs-42");
  const edge::Result<edge::EdgeSdkClient> client = config("terraform_idtoken", kJwt).Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(ClientAccess::oidcToken(client.value()), kJwt);
  EXPECT_EQ(ClientAccess::korvunToken(client.value()), "access-1");

  const std::vector<RecordedRequest> requests = idp_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kTokenPath);
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.alpnOffered, "http/1.1");
  EXPECT_EQ(request.body,
            std::string("attestation=%7B%22terraform%22%3A%7B%22identityToken%22%3A%22") + kJwt +
                "%22%7D%2C%22version%22%3A%221.0.0%22%7D"
                "&client_id=urn%3Akorvun%3At1%3Aidentity%3Aterraform_idtoken"
                "&grant_type=client_credentials");
  EXPECT_EQ(headerNames(request),
            (std::vector<std::string>{"accept-encoding", "content-length", "content-type", "host",
                                      "user-agent", "x-korvun-resourceset"}));
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded;charset=UTF-8");
  EXPECT_EQ(request.header("User-Agent"), std::string("KorvunEdgeSdk/") + testsupport::kVersion);
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("Host"), kIdpHost);
  EXPECT_TRUE(hasHeaderNamed(request, "X-Korvun-Resourceset"));
  EXPECT_EQ(request.header("X-Korvun-Resourceset"), "rs-42");
}

TEST_F(AuthenticateTest, EmptyResourceSetAddsNoHeader) {
  setEnv("KORVUN_RESOURCE_SET_ID", "");
  ASSERT_TRUE(config("gitlab_idtoken", "t").Authenticate().ok());
  EXPECT_EQ(idp_->requests().at(0).headerCount("X-Korvun-Resourceset"), 0u);
}

TEST_F(AuthenticateTest, EveryIdentityTypeAuthenticates) {
  useTokenService(Reply{200, R"({"count":1,"value":"github-jwt"})"});
  useMetadataServer(Reply{200, "gcp-jwt\n"});
  const struct {
    const char* identityType;
    const char* idToken;
    const char* expectedIdentityToken;
    const char* attestationStart;
  } cases[] = {
      {"gcp_idtoken", "", "gcp-jwt\n", "%7B%22gcp%22%3A%7B%22identityToken%22%3A%22gcp-jwt%5Cn%22"},
      {"github_idtoken", "", "github-jwt",
       "%7B%22github%22%3A%7B%22identityToken%22%3A%22github-jwt%22"},
      {"gitlab_idtoken", "gitlab-jwt", "gitlab-jwt",
       "%7B%22gitlab%22%3A%7B%22identityToken%22%3A%22gitlab-jwt%22"},
      {"terraform_idtoken", "", "", "%7B%22terraform%22%3A%7B%22identityToken%22%3A%22%22"},
  };
  for (const auto& c : cases) {
    const edge::Result<edge::EdgeSdkClient> client =
        config(c.identityType, c.idToken).Authenticate();
    ASSERT_TRUE(client.ok()) << c.identityType << ": " << client.error().text();
    EXPECT_EQ(ClientAccess::oidcToken(client.value()), c.expectedIdentityToken) << c.identityType;
    EXPECT_EQ(ClientAccess::korvunToken(client.value()), "access-1") << c.identityType;
    EXPECT_TRUE(
        idp_->requests().back().body.starts_with(std::string("attestation=") + c.attestationStart))
        << idp_->requests().back().body;
  }
  ASSERT_EQ(tokenService_->requests().size(), 1u);
  const RecordedRequest github = tokenService_->requests()[0];
  EXPECT_EQ(github.method, "GET");
  EXPECT_EQ(github.target, std::string("/token?api-version=2.0&") + kAudienceQuery);
  EXPECT_EQ(github.header("Authorization"), "Bearer request-token");
  EXPECT_EQ(headerNames(github),
            (std::vector<std::string>{"accept-encoding", "authorization", "host", "user-agent"}));
  EXPECT_EQ(github.header("User-Agent"), BOOST_BEAST_VERSION_STRING);
  ASSERT_EQ(metadata_->requests().size(), 1u);
  const RecordedRequest gcp = metadata_->requests()[0];
  EXPECT_EQ(gcp.target, std::string(kIdentityPath) + "?format=full&" + kAudienceQuery);
  EXPECT_EQ(gcp.header("Metadata-Flavor"), "Google");
  EXPECT_EQ(headerNames(gcp),
            (std::vector<std::string>{"accept-encoding", "host", "metadata-flavor", "user-agent"}));
}

struct ReplyCase {
  const char* label;
  Reply reply;
  std::string expected;  // "=<access token>" or "!<error>", as MatchesTextOrStart takes it
};

class TokenReplyTest : public AuthenticateTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TokenReplyTest, DecodesTheReplyWhateverItsStatus) {
  idp_->route(kTokenPath, GetParam().reply);
  const edge::Result<edge::EdgeSdkClient> client = config("gitlab_idtoken", "t").Authenticate();
  EXPECT_THAT(testsupport::outcome(client,
                                   [](const edge::EdgeSdkClient& value) {
                                     return ClientAccess::korvunToken(value);
                                   }),
              MatchesTextOrStart(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenReplyTest,
    testing::Values(
        ReplyCase{"ok", Reply{200, accessTokenReply("a.b.c")}, "=a.b.c"},
        ReplyCase{"unauthorized_without_token", Reply{401, R"({"error":"invalid_client"})"}, "="},
        ReplyCase{"null_token", Reply{200, R"({"access_token":null})"}, "="},
        ReplyCase{"capital_member", Reply{200, R"({"ACCESS_TOKEN":"caps"})"}, "=caps"},
        ReplyCase{"later_member_wins", Reply{200, R"({"access_token":"1","Access_Token":"2"})"},
                  "=2"},
        ReplyCase{"null_document", Reply{200, "null"}, "="},
        ReplyCase{"members_in_document_order",
                  Reply{200, R"({"access_token":"A","ACCESS_TOKEN":"B","access_token":"C"})"},
                  "=C"},
        ReplyCase{"ignored_huge_number", Reply{200, R"({"access_token":"A","expires_in":1e999})"},
                  "=A"},
        ReplyCase{"gzip", Reply{200, accessTokenReply("zipped"), {}, true}, "=zipped"},
        ReplyCase{"empty_body", Reply{200, ""}, "!failed to unmarshal response: …"},
        ReplyCase{"html", Reply{502, "<html>bad gateway</html>"},
                  "!failed to unmarshal response: …"},
        ReplyCase{"number_token", Reply{200, R"({"access_token":5})"},
                  "!failed to unmarshal response: cannot unmarshal number into field "
                  "\"access_token\" of type string"},
        ReplyCase{"array_document", Reply{200, R"(["x"])"},
                  "!failed to unmarshal response: cannot unmarshal array into field "
                  "\"token reply\" of type object"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

TEST_F(AuthenticateTest, FollowsRedirectsWithTheirMethods) {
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

TEST_F(AuthenticateTest, StopsAtTheTenthRedirect) {
  idp_->route(kTokenPath, Reply{302, "", {{"Location", "/again"}}});
  idp_->route("/again", Reply{302, "", {{"Location", "https://t1.id.us.korvun.cloud/again"}}});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            "failed to fetch Korvun token: Post \"https://t1.id.us.korvun.cloud/again\": "
            "stopped after 10 redirects");
  EXPECT_EQ(idp_->requests().size(), 10u);
}

TEST_F(AuthenticateTest, RefusesAControlCharacterInAHeaderBeforeSending) {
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

TEST_F(AuthenticateTest, ExchangeNeverUsesTheProxyWhileIdentityTokensDo) {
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

TEST_F(AuthenticateTest, NoProxyExcludesHosts) {
  const auto proxy = testsvc::Tinyproxy::start({});
  useTokenService(Reply{200, R"({"value":"github-jwt"})"});
  setEnv("HTTPS_PROXY", proxy->url());
  setEnv("NO_PROXY", "example.test,githubusercontent.com");
  ASSERT_TRUE(config("github_idtoken").Authenticate().ok());
  EXPECT_TRUE(proxy->requestLines().empty());
}

TEST_F(AuthenticateTest, CgiProgramRefusesTheHttpProxy) {
  useMetadataServer(Reply{200, "gcp-jwt"});
  setEnv("HTTP_PROXY", "http://proxy.example.test:3128");
  setEnv("REQUEST_METHOD", "GET");
  EXPECT_EQ(authenticateError(config("gcp_idtoken")),
            std::string("failed to fetch GCP ID Token: Get \"http://") + kMetadataHost +
                kIdentityPath + "?format=full&" + kAudienceQuery +
                "\": refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_TRUE(metadata_->requests().empty());
}

constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// {"value":"jwt"} and blanks after it, `size` bytes in all.
std::string paddedValueReply(std::size_t size) {
  const std::string reply = R"({"value":"jwt"})";
  return reply + std::string(size - reply.size(), ' ');
}

struct GitHubCase {
  const char* label;
  Reply reply;
  std::string expected;  // "=<identity token>" or "!<error>"
};

class GitHubTokenTest : public AuthenticateTest, public testing::WithParamInterface<GitHubCase> {};

TEST_P(GitHubTokenTest, TakesTheTextValue) {
  useTokenService(GetParam().reply);
  edge::EdgeSdkClient client = ClientAccess::client(config("github_idtoken"));
  ClientAccess::oidcToken(client) = "stale";
  const edge::MaybeError error = ClientAccess::getGitHubIdentityToken(client);
  EXPECT_EQ(testsupport::outcome(error, ClientAccess::oidcToken(client)), GetParam().expected);
  if (error && GetParam().expected.find("without a text") != std::string::npos) {
    EXPECT_EQ(ClientAccess::oidcToken(client), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitHubTokenTest,
    testing::Values(
        GitHubCase{"value", Reply{200, R"({"value":"jwt"})"}, "=jwt"},
        GitHubCase{"server_error_with_value", Reply{500, R"({"value":"jwt-500"})"}, "=jwt-500"},
        GitHubCase{"gzip", Reply{200, R"({"value":"zipped"})", {}, true}, "=zipped"},
        GitHubCase{"last_value_counts", Reply{200, R"({"value":"old","value":"jwt"})"}, "=jwt"},
        GitHubCase{"garbage_after_nul", Reply{200, std::string(R"({"value":"jwt"})") + '\0' + "x"},
                   "!failed to parse response body: parse error at line 1, column 16: syntax "
                   "error while parsing value - unexpected NUL byte"},
        GitHubCase{"number_value", Reply{200, R"({"value":5})"},
                   "!github token service answered 200 OK without a text \"value\""},
        GitHubCase{"null_value", Reply{200, R"({"value":null})"},
                   "!github token service answered 200 OK without a text \"value\""},
        GitHubCase{"capitalised_value", Reply{200, R"({"Value":"jwt"})"},
                   "!github token service answered 200 OK without a text \"value\""},
        GitHubCase{"null_document", Reply{200, "null"},
                   "!github token service answered 200 OK without a text \"value\""},
        // The status and its reason phrase; never the body, which may echo a credential.
        GitHubCase{"unauthorized",
                   Reply{401, R"({"message":"Bad credentials for request token rt-1"})"},
                   "!github token service answered 401 Unauthorized without a text \"value\""},
        GitHubCase{"array_document", Reply{200, R"(["jwt"])"},
                   "!failed to parse response body: cannot unmarshal array into field "
                   "\"response\" of type object"},
        GitHubCase{"not_json", Reply{404, "Not Found"},
                   "!failed to parse response body: parse error at line 1, column 1: syntax "
                   "error while parsing value - invalid literal"},
        // Bodies are read up to 4 MiB as received and, gzip-encoded, once inflated.
        GitHubCase{"reply_of_4_mib", Reply{200, paddedValueReply(kFourMiB)}, "=jwt"},
        GitHubCase{"reply_over_4_mib", Reply{200, paddedValueReply(kFourMiB + 1)},
                   "!failed to read response body: the reply is larger than 4 MiB"},
        GitHubCase{"gzip_inflating_to_4_mib", Reply{200, paddedValueReply(kFourMiB), {}, true},
                   "=jwt"},
        GitHubCase{"gzip_inflating_over_4_mib",
                   Reply{200, paddedValueReply(kFourMiB + 1), {}, true},
                   "!failed to read response body: the reply inflates to more than 4 MiB"}),
    [](const testing::TestParamInfo<GitHubCase>& info) { return info.param.label; });

TEST_F(AuthenticateTest, GitHubNeedsBothVariables) {
  useTokenService(Reply{200, R"({"value":"jwt"})"});
  setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "");
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "github action not configured for id_token access");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_URL", std::nullopt);
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "github action not configured for id_token access");
  EXPECT_TRUE(tokenService_->requests().empty());
  setEnv("ACTIONS_ID_TOKEN_REQUEST_URL", "https://bad host/token?x=1");
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "failed to create http request: parse \"https://bad host/token?x=1&" +
                std::string(kAudienceQuery) + "\": Bad hostname");
}

TEST_F(AuthenticateTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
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

class RedirectTest : public AuthenticateTest, public testing::WithParamInterface<RedirectCase> {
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
      edge::internal::http::send(request.value(), edge::internal::http::kStandardClient);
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

class BodyBoundTest : public AuthenticateTest, public testing::WithParamInterface<BodyBoundCase> {};

TEST_P(BodyBoundTest, HoldsNoMoreThan4MiB) {
  useMetadataServer(GetParam().reply);
  const edge::Result<edge::internal::http::Request> request =
      edge::internal::http::Request::create("GET",
                                            std::string("http://") + kMetadataHost + kIdentityPath);
  ASSERT_TRUE(request.ok());
  const edge::Result<edge::internal::http::Response> response =
      edge::internal::http::send(request.value(), edge::internal::http::kStandardClient);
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

TEST_F(AuthenticateTest, AuthorizationStaysOnTheFirstPort) {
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

TEST_F(AuthenticateTest, SendsPercentDecodedProxyCredentials) {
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
TEST_F(AuthenticateTest, NamesTheHostThatCannotBeReached) {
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

TEST_F(AuthenticateTest, RefusesAHeaderBlockOver64KiB) {
  const auto server = testsvc::BreakingServer::start(
      {.host = kMetadataHost,
       .port = 80,
       .reply = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(64 * 1024, 'a') + "\r\n\r\n"});
  EXPECT_EQ(authenticateError(config("gcp_idtoken")),
            std::string("failed to fetch GCP ID Token: Get \"http://") + kMetadataHost +
                kIdentityPath + "?format=full&" + kAudienceQuery +
                "\": the reply's header block from " + kMetadataHost + " is larger than 64 KiB");
}

TEST_F(AuthenticateTest, MetadataBodyIsTheTokenWhateverTheStatus) {
  useMetadataServer(Reply{404, "not-a-token\n"});
  const edge::Result<edge::EdgeSdkClient> client = config("gcp_idtoken").Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(ClientAccess::oidcToken(client.value()), "not-a-token\n");
  EXPECT_TRUE(idp_->requests().at(0).body.starts_with(
      "attestation=%7B%22gcp%22%3A%7B%22identityToken%22%3A%22not-a-token%5Cn%22"));
}

TEST_F(AuthenticateTest, ReportsABodyCutShort) {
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

TEST_F(AuthenticateTest, VerifiesTheServerCertificate) {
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

// Short time limits, so that a test of a stalled server ends soon.
const edge::internal::http::Limits kStallLimits{std::chrono::seconds(30), std::chrono::seconds(1),
                                                std::chrono::seconds(3)};
// A test that waits for the TLS handshake limit keeps every other limit far beyond it,
// where no busy machine can make one of them come first.
const edge::internal::http::Limits kHandshakeLimits{std::chrono::seconds(30),
                                                    std::chrono::seconds(1),
                                                    std::chrono::seconds(30)};

class LimitsTest : public AuthenticateTest {
 protected:
  void SetUp() override {
    AuthenticateTest::SetUp();
    edge::internal::http::setLimitsForTesting(kStallLimits);
  }
  void TearDown() override {
    edge::internal::http::setLimitsForTesting({});
    AuthenticateTest::TearDown();
  }
};

TEST_F(LimitsTest, ServerThatNeverHandshakesTimesOut) {
  edge::internal::http::setLimitsForTesting(kHandshakeLimits);
  idp_.reset();
  const auto silent = testsvc::SilentServer::start(kIdpHost, 443);
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            "failed to fetch Korvun token: Post " + kExchangeUrl + ": TLS handshake timeout");
  EXPECT_EQ(silent->accepted(), 1);
}

TEST_F(LimitsTest, ServerThatNeverAnswersTimesOut) {
  idp_->route(kTokenPath, Reply{200, accessTokenReply("late"), {}, false, std::chrono::minutes(5)});
  EXPECT_EQ(authenticateError(config("gitlab_idtoken", "t")),
            "failed to fetch Korvun token: Post " + kExchangeUrl +
                ": gave up after 3 s without a complete reply");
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
  edge::internal::http::Limits limits = kStallLimits;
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
  edge::internal::http::setLimitsForTesting(GetParam().limits);
  const edge::EdgeSdkClientConfig stageConfig = configFor(GetParam().stage);
  const std::shared_ptr<void> server = stallingServer(GetParam());
  EXPECT_EQ(authenticateError(stageConfig), GetParam().expected);
}

const std::string kTokenServiceGet =
    std::string("failed to fetch github id token: Get \"https://") + kTokenServiceHost +
    "/token?api-version=2.0&" + kAudienceQuery + "\": ";
const std::string kMetadataGet = std::string("failed to fetch GCP ID Token: Get \"http://") +
                                 kMetadataHost + kIdentityPath + "?format=full&" + kAudienceQuery +
                                 "\": ";
const std::string kBodyStalled =
    "failed to read response body: gave up after 3 s without a complete reply";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
std::string endlessLineFrom(const std::string& host) {
  return "failed to read response body: the reply's chunk line or trailer from " + host +
         " is larger than 64 KiB";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    testing::Values(
        StallCase{"token_service_silent_in_handshake", Stage::kTokenService, std::nullopt,
                  kTokenServiceGet + "TLS handshake timeout", kHandshakeLimits},
        StallCase{"token_service_silent_before_headers", Stage::kTokenService, "",
                  kTokenServiceGet + "gave up after 3 s without a complete reply"},
        StallCase{"token_service_silent_after_headers", Stage::kTokenService, kHeadersOnly,
                  kBodyStalled},
        StallCase{"token_service_silent_in_body", Stage::kTokenService,
                  kHeadersOnly + R"({"value":"ey)", kBodyStalled},
        StallCase{"metadata_server_silent", Stage::kMetadataServer, std::nullopt,
                  kMetadataGet + "gave up after 3 s without a complete reply"},
        StallCase{"metadata_server_silent_after_headers", Stage::kMetadataServer, kHeadersOnly,
                  kBodyStalled},
        StallCase{"metadata_server_silent_in_body", Stage::kMetadataServer, kHeadersOnly + "ey",
                  kBodyStalled},
        StallCase{"identity_provider_silent_after_headers", Stage::kIdentityProvider, kHeadersOnly,
                  kBodyStalled},
        StallCase{"identity_provider_silent_in_body", Stage::kIdentityProvider,
                  kHeadersOnly + R"({"access_token":"ey)", kBodyStalled},
        StallCase{"metadata_server_endless_chunk_size_line", Stage::kMetadataServer,
                  kChunkedHead + "1", endlessLineFrom(kMetadataHost), kStallLimits, '0'},
        StallCase{"token_service_endless_chunk_extension", Stage::kTokenService,
                  kChunkedHead + "1;name=", endlessLineFrom(kTokenServiceHost), kStallLimits, 'x'},
        StallCase{"identity_provider_endless_trailer", Stage::kIdentityProvider,
                  kChunkedHead + "2\r\n{}\r\n0\r\nX-Trailer: ", endlessLineFrom(kIdpHost),
                  kStallLimits, 'x'}),
    [](const testing::TestParamInfo<StallCase>& info) { return info.param.label; });

TEST_F(AuthenticateTest, KeepsTokensThatStayValid) {
  edge::EdgeSdkClient client = ClientAccess::client(config("bogus_type"));
  const std::string valid = "x.eyJleHAiOjk5OTk5OTk5OTl9.y";  // exp 9999999999
  ClientAccess::oidcToken(client) = valid;
  ClientAccess::korvunToken(client) = valid;
  EXPECT_FALSE(ClientAccess::updateIdentityToken(client));
  EXPECT_EQ(ClientAccess::oidcToken(client), valid);
  EXPECT_EQ(ClientAccess::getKorvunToken(client).value(), valid);
  EXPECT_TRUE(idp_->requests().empty());
}

TEST_F(AuthenticateTest, IdentityTypeErrors) {
  EXPECT_EQ(authenticateError(config("GitLab_idtoken", "t")),
            "invalid or unsupported Korvun ClientID identity type");
  EXPECT_EQ(authenticateError(edge::NewClientConfig("urn:korvun:t1", "t", "v").value()),
            "invalid Korvun ClientID URN");
  // A tenant that cannot be part of a host name never gets as far as a request.
  EXPECT_EQ(edge::NewClientConfig("urn:korvun:a b:i:gitlab_idtoken", "t", "v").error().text(),
            "invalid Korvun Client ID value: the tenant \"a b\" holds \" \"");
  EXPECT_TRUE(idp_->requests().empty());
}

}  // namespace
