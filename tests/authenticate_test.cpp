// Authenticate against the test services on their real host names inside the private
// network namespace: the identity provider, the GitHub-style token service and the
// metadata server. What the requests carry and how each reply is read; the HTTP client
// beneath (redirects, proxies, bounds, time limits) is tested in http_client_test.cpp.

#include <boost/beast/version.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "edge/authenticate.h"
#include "edge/internal/korvun_internal.h"
#include "edge/internal/split.h"
#include "testing/breaking_server.h"
#include "tests/support/identity_services.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"
#include "tests/support/text_match.h"

namespace {

using edge::internal::ClientAccess;

using testsupport::accessTokenReply;
using testsupport::kAudienceQuery;
using testsupport::kIdentityPath;
using testsupport::kIdpHost;
using testsupport::kTokenPath;
using testsupport::MatchesTextOrStart;
using testsupport::PrintTo;
using testsvc::RecordedRequest;
using testsvc::Reply;

const char* kJwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ3b3JrbG9hZCJ9.c2ln-_";

// Header names as received, lower-cased and sorted.
std::vector<std::string> headerNames(const RecordedRequest& request) {
  // Lower-casing makes the comparison ignore the case the client sent, and sorting makes it ignore
  // header order.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike headerNames, this compares case exactly, to check the spelling that was sent.
bool hasHeaderNamed(const RecordedRequest& request, const std::string& exactName) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& header) { return header.first == exactName; });
}

// The base fixture supplies idp_, tokenService_, metadata_, config, setEnv and the other helpers
// used here.
class AuthenticateTest : public testsupport::IdentityServicesTest {};

TEST_F(AuthenticateTest, PostsTheExactFormAndHeaders) {
  setEnv("KORVUN_RESOURCE_SET_ID", "rs-42");
  const edge::Result<edge::EdgeSdkClient> client = config("terraform_idtoken", kJwt).Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(ClientAccess::oidcToken(client.value()), kJwt);
  // access-1 is the token that the fixture's identity provider hands out.
  EXPECT_EQ(ClientAccess::korvunToken(client.value()), "access-1");

  // requests() holds everything the identity provider has received, so a single entry shows
  // Authenticate made exactly one call.
  const std::vector<RecordedRequest> requests = idp_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kTokenPath);
  EXPECT_EQ(request.version, "HTTP/1.1");
  // The TLS handshake must have offered http/1.1 through ALPN.
  EXPECT_EQ(request.alpnOffered, "http/1.1");
  // The token sits raw between encoded parts, so its dots, '-' and '_' must pass form encoding
  // unchanged. The whole form is compared byte for byte, so the order of its three fields and
  // every escape count.
  EXPECT_EQ(request.body,
            std::string("attestation=%7B%22terraform%22%3A%7B%22identityToken%22%3A%22") + kJwt +
                "%22%7D%2C%22version%22%3A%221.0.0%22%7D"
                "&client_id=urn%3Akorvun%3At1%3Aidentity%3Aterraform_idtoken"
                "&grant_type=client_credentials");
  // Exactly these six names are expected; any header added or dropped fails the test.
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
  // An empty value is treated like an unset variable.
  setEnv("KORVUN_RESOURCE_SET_ID", "");
  ASSERT_TRUE(config("gitlab_idtoken", "t").Authenticate().ok());
  EXPECT_EQ(idp_->requests().at(0).headerCount("X-Korvun-Resourceset"), 0u);
}

// The lines of a request head as sent (without their CR LF) that name the resource
// set, in any case.
std::vector<std::string> resourceSetLines(const std::string& head) {
  std::vector<std::string> lines;
  for (std::string line : edge::internal::split(head, '\n')) {
    // Header lines end in CR LF, and splitting at LF leaves the CR behind.
    if (line.ends_with('\r')) line.pop_back();
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Matching the lower-cased line catches the header in any case.
    if (lower.find("resourceset") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The request head exactly as sent, where a header with an empty value would show as
// well: only a variable that holds a value sends the header.
TEST_F(AuthenticateTest, ResourceSetHeaderLineOnlyWithAValue) {
  // Drops the fixture's identity provider so that a BreakingServer can take its host and port 443
  // and keep each request head as sent.
  idp_.reset();
  const std::string body = accessTokenReply("access-1");
  const auto idp = testsvc::BreakingServer::start(
      {.host = kIdpHost,
       .port = 443,
       .tls = testsvc::TestCa::shared().issue({kIdpHost}),
       .reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body});
  // A set value gives one header line; an empty or unset variable gives none.
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> lines;
  } cases[] = {
      {"rs-42", {"X-Korvun-Resourceset: rs-42"}},
      {"", {}},
      {std::nullopt, {}},
  };
  // Each Authenticate sends a fresh request to the same BreakingServer.
  for (const auto& c : cases) {
    setEnv("KORVUN_RESOURCE_SET_ID", c.value);
    ASSERT_TRUE(config("gitlab_idtoken", "t").Authenticate().ok()) << c.value.value_or("(unset)");
    // back() is the head of the request just made, so each case checks only its own request.
    ASSERT_FALSE(idp->heads().empty());
    EXPECT_EQ(resourceSetLines(idp->heads().back()), c.lines) << c.value.value_or("(unset)");
  }
}

TEST_F(AuthenticateTest, EveryIdentityTypeAuthenticates) {
  // Replies for the GitHub-style token service and the metadata server; their tokens must reach
  // the attestation unchanged.
  useTokenService(Reply{200, R"({"count":1,"value":"github-jwt"})"});
  useMetadataServer(Reply{200, "gcp-jwt\n"});
  // The metadata body's trailing newline stays in the token and shows escaped as %5Cn in the
  // attestation. Terraform takes the configured token as it is, so an empty one still
  // authenticates.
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
    // Only the start is compared, because the attestation goes on with further fields after the
    // token.
    EXPECT_TRUE(
        idp_->requests().back().body.starts_with(std::string("attestation=") + c.attestationStart))
        << idp_->requests().back().body;
  }
  // Only github_idtoken calls the token service and only gcp_idtoken calls the metadata server,
  // each once across all four cases.
  ASSERT_EQ(tokenService_->requests().size(), 1u);
  const RecordedRequest github = tokenService_->requests()[0];
  EXPECT_EQ(github.method, "GET");
  EXPECT_EQ(github.target, std::string("/token?api-version=2.0&") + kAudienceQuery);
  EXPECT_EQ(github.header("Authorization"), "Bearer request-token");
  EXPECT_EQ(headerNames(github),
            (std::vector<std::string>{"accept-encoding", "authorization", "host", "user-agent"}));
  // The token service sees Beast's default User-Agent, not the SDK's own one that goes to the
  // identity provider.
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

// Runs DecodesTheReplyWhateverItsStatus once for each ReplyCase, named by its label.
class TokenReplyTest : public AuthenticateTest, public testing::WithParamInterface<ReplyCase> {};

// The status is not checked: a 401 body without a token yields an empty token, not an error.
TEST_P(TokenReplyTest, DecodesTheReplyWhateverItsStatus) {
  idp_->route(kTokenPath, GetParam().reply);
  const edge::Result<edge::EdgeSdkClient> client = config("gitlab_idtoken", "t").Authenticate();
  // outcome turns the result into a text such as =<token> or !<error>, which MatchesTextOrStart
  // compares with the expected string.
  EXPECT_THAT(testsupport::outcome(client,
                                   [](const edge::EdgeSdkClient& value) {
                                     return ClientAccess::korvunToken(value);
                                   }),
              MatchesTextOrStart(GetParam().expected));
}

// Member names match in any case, and a later match replaces an earlier one: A, B, C yields C. A
// number beyond double range in another member is ignored.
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

constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// {"value":"jwt"} and blanks after it, `size` bytes in all.
std::string paddedValueReply(std::size_t size) {
  // The JSON is 15 bytes, so size must be at least 15; kFourMiB gives the object plus 4194289
  // blanks.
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
  // The client is built without authenticating, and its token is set to "stale" so that a token
  // left unchanged would show.
  edge::EdgeSdkClient client = ClientAccess::client(config("github_idtoken"));
  ClientAccess::oidcToken(client) = "stale";
  const edge::MaybeError error = ClientAccess::getGitHubIdentityToken(client);
  // outcome joins the error or, when there is none, the token into one text such as =jwt.
  EXPECT_EQ(testsupport::outcome(error, ClientAccess::oidcToken(client)), GetParam().expected);
  // For replies without a text value, the token must be emptied rather than left stale.
  if (error && GetParam().expected.find("without a text") != std::string::npos) {
    EXPECT_EQ(ClientAccess::oidcToken(client), "");
  }
}

// Column 16 in the NUL case is the byte right after the 15-byte object. paddedValueReply keeps the
// JSON and adds only blanks, so in the size cases the byte count alone decides.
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
  // An empty request token counts as not configured, as does the unset request URL below.
  setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "");
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "github action not configured for id_token access");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t");
  setEnv("ACTIONS_ID_TOKEN_REQUEST_URL", std::nullopt);
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "github action not configured for id_token access");
  // Neither missing variable led to a request.
  EXPECT_TRUE(tokenService_->requests().empty());
  // The error quotes the URL with the audience query already appended.
  setEnv("ACTIONS_ID_TOKEN_REQUEST_URL", "https://bad host/token?x=1");
  EXPECT_EQ(authenticateError(config("github_idtoken")),
            "failed to create http request: parse \"https://bad host/token?x=1&" +
                std::string(kAudienceQuery) + "\": Bad hostname");
}

TEST_F(AuthenticateTest, MetadataBodyIsTheTokenWhateverTheStatus) {
  // The body of a 404 reply is still taken as the token, newline included.
  useMetadataServer(Reply{404, "not-a-token\n"});
  const edge::Result<edge::EdgeSdkClient> client = config("gcp_idtoken").Authenticate();
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ(ClientAccess::oidcToken(client.value()), "not-a-token\n");
  EXPECT_TRUE(idp_->requests().at(0).body.starts_with(
      "attestation=%7B%22gcp%22%3A%7B%22identityToken%22%3A%22not-a-token%5Cn%22"));
}

TEST_F(AuthenticateTest, KeepsTokensThatStayValid) {
  // bogus_type never matters here, because tokens that stay valid cause no identity request and
  // updateIdentityToken reports no update.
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
  // The identity type is matched with its case, so GitLab_idtoken is refused.
  EXPECT_EQ(authenticateError(config("GitLab_idtoken", "t")),
            "invalid or unsupported Korvun ClientID identity type");
  // A URN that stops after the tenant is refused.
  EXPECT_EQ(authenticateError(edge::NewClientConfig("urn:korvun:t1", "t", "v").value()),
            "invalid Korvun ClientID URN");
  // A tenant that cannot be part of a host name never gets as far as a request.
  EXPECT_EQ(edge::NewClientConfig("urn:korvun:a b:i:gitlab_idtoken", "t", "v").error().text(),
            "invalid Korvun Client ID value: the tenant \"a b\" holds \" \"");
  // None of these errors reached the identity provider.
  EXPECT_TRUE(idp_->requests().empty());
}

}  // namespace
