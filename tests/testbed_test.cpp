// korvun-testbed's services as users meet them: the real korvun binary run against
// testsvc::Testbed with the environment the test bed prints, its token endpoint asked
// directly, and the korvun-testbed binary itself. Runs inside the private network
// namespace, where acme.id.example.test and acme.ec.example.test resolve too.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "edge/internal/base64url.h"
#include "testing/temp_dir.h"
#include "testing/testbed.h"
#include "tests/support/invocation.h"
#include "tests/support/labels.h"
#include "tests/support/process.h"

namespace {

using testsupport::invocation;
using testsupport::PrintTo;
using testsupport::ProcessResult;
using testsvc::Testbed;
using Args = std::vector<std::string>;

// The one credential every test bed here serves, as TOKEN; a successful run prints exactly export
// TOKEN= and this value.
const std::string kCredentialValue = "credential-value-Z7q";
// Each child process started below is killed once this time has passed.
constexpr std::chrono::seconds kRunLimit{30};

// Runs korvun after evaluating `environment` (export lines, as the test bed prints
// them) in a shell, the way a user sources its env file.
ProcessResult runKorvun(const std::string& environment, const Args& args) {
  // The shell's $0 is the korvun binary and the remaining words are its arguments. After eval,
  // exec replaces the shell, so the result's status and output are korvun's own. Besides the
  // sanitizer settings, only PATH and TESTBED_ENV reach the shell; everything else comes from the
  // test bed's lines.
  Args argv{"sh", "-c", "eval \"$TESTBED_ENV\" && exec \"$0\" \"$@\"", KORVUN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess("/bin/sh", argv,
                                 {"PATH=/usr/bin:/bin", "TESTBED_ENV=" + environment}, kRunLimit);
}

// Example: clientId("gitlab_idtoken") gives urn:korvun:t1:workload:gitlab_idtoken; the T1 case
// changes only the tenant part.
std::string clientId(const std::string& identityType, const std::string& tenant = "t1") {
  return "urn:korvun:" + tenant + ":workload:" + identityType;
}

class TestbedTest : public testing::Test {
 protected:
  // Every test gets a fresh test bed, so it never sees tokens or state from an earlier test.
  void SetUp() override { bed_ = Testbed::start({.credentials = {{"TOKEN", kCredentialValue}}}); }

  std::unique_ptr<Testbed> bed_;
};

// A run as korvun makes it: the identity token comes from the test bed's token
// service, its metadata server or the -id_token option.
struct RunCase {
  // Names the case in test names and, through PrintTo, in failure reports.
  const char* label;
  std::string identityType;
  // The -id_token value, made from the test bed; none when empty.
  std::function<std::string(const Testbed&)> idToken{};
  Args extra{};
  std::string tenant = "t1";
  std::string environmentAfter{};  // shell text evaluated after the test bed's lines
  // The expected exit status. With 0, the run must print only the export line and write nothing to
  // standard error.
  int status = 0;
  std::string errStart{};  // the report starts with this…
  std::string cause{};     // …and holds this
};

class TestbedRunTest : public TestbedTest, public testing::WithParamInterface<RunCase> {};

TEST_P(TestbedRunTest, ExitsAndReportsAsTheRealServicesMakeIt) {
  const RunCase& c = GetParam();
  Args extra = c.extra;
  // The token is made here, not in the table, because each test's test bed starts in SetUp and
  // issues its own tokens.
  if (c.idToken) {
    extra.push_back("-id_token");
    extra.push_back(c.idToken(*bed_));
  }
  // environmentAfter is evaluated after the test bed's lines, so an assignment there overrides a
  // value the test bed set. This is why wrong_request_token starts its text with a newline.
  const ProcessResult result = runKorvun(bed_->environment() + c.environmentAfter,
                                         invocation(clientId(c.identityType, c.tenant), extra));
  EXPECT_EQ(result.exitStatus, c.status) << result.err;
  if (c.status == 0) {
    EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
    EXPECT_EQ(result.err, "");
    return;
  }
  // A failed run prints nothing on standard output. Its report must start with errStart, contain
  // cause and end with a newline, so a cause that ends in a newline must stand at the very end.
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(c.errStart)) << result.err;
  EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
}

std::string printedToken(const Testbed& bed, const std::string& providerKey) {
  // Issued for the test bed's own audience, with the lifetime the test bed gives the tokens it
  // prints.
  return bed.issueIdToken(providerKey, bed.audience(), Testbed::kPrintedTokenLifetime);
}

// The kind of token an unchecking identity provider would take: unsigned, otherwise
// as the test bed's own.
std::string unsignedToken(const Testbed& bed) {
  // Keeps the signed token's payload and drops its signature. Example: for a token H.P.S, the
  // first dot is at 1 and the last at 3, so substr takes 3+1-1 = 3 characters, ".P.". The result
  // is the encoded none header followed by .P. and an empty signature.
  const std::string signedToken = printedToken(bed, "gitlab");
  return edge::internal::encodeBase64Url(R"({"alg":"none","typ":"JWT"})") +
         signedToken.substr(signedToken.find('.'),
                            signedToken.rfind('.') + 1 - signedToken.find('.'));
}

// The start of korvun's report whenever the identity provider refuses the exchange; each case's
// cause then gives the reason.
const std::string kNoAccessToken =
    "unable to retrieve Credentials from Korvun Cloud: rpc error: code = Unauthenticated desc = "
    "no access token; the identity provider refused the token exchange: ";

// The last argument names each instantiated test by its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestbedRunTest,
    testing::Values(
        RunCase{.label = "gcp", .identityType = "gcp_idtoken"},
        RunCase{.label = "github", .identityType = "github_idtoken"},
        RunCase{.label = "gitlab_printed_token",
                .identityType = "gitlab_idtoken",
                .idToken = [](const Testbed& bed) { return printedToken(bed, "gitlab"); }},
        RunCase{.label = "terraform_printed_token",
                .identityType = "terraform_idtoken",
                .idToken = [](const Testbed& bed) { return printedToken(bed, "terraform"); }},
        RunCase{.label = "gitlab_without_id_token",
                .identityType = "gitlab_idtoken",
                .extra = {"-id_token", ""},
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "invalid_grant: the gitlab identity token is empty; pass -id_token with "
                         "the token korvun-testbed prints as KORVUN_TESTBED_GITLAB_ID_TOKEN\n"},
        RunCase{.label = "terraform_with_a_gitlab_token",
                .identityType = "terraform_idtoken",
                .idToken = [](const Testbed& bed) { return printedToken(bed, "gitlab"); },
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "the terraform identity token was issued by \"korvun-testbed/gitlab\", "
                         "not \"korvun-testbed/terraform\""},
        RunCase{.label = "expired_token",
                .identityType = "gitlab_idtoken",
                .idToken =
                    [](const Testbed& bed) {
                      // A negative lifetime gives a token that expired two minutes before it was
                      // issued.
                      return bed.issueIdToken("gitlab", bed.audience(), std::chrono::seconds(-120));
                    },
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "invalid_grant: the gitlab identity token expired at "},
        RunCase{.label = "token_for_another_audience",
                .identityType = "gitlab_idtoken",
                .idToken =
                    [](const Testbed& bed) {
                      // Issued for tenant t2's audience while the test bed serves t1, as the
                      // expected cause spells out.
                      return bed.issueIdToken("gitlab", "https://t2.id.us.korvun.cloud",
                                              std::chrono::hours(1));
                    },
                .status = 200,
                .errStart = kNoAccessToken,
                .cause =
                    "the gitlab identity token is for the audience "
                    "\"https://t2.id.us.korvun.cloud\", not \"https://t1.id.us.korvun.cloud\""},
        RunCase{.label = "unsigned_token",
                .identityType = "gitlab_idtoken",
                .idToken = unsignedToken,
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "the gitlab identity token was not issued by this korvun-testbed"},
        RunCase{.label = "not_a_token",
                .identityType = "terraform_idtoken",
                .idToken = [](const Testbed&) { return std::string("my-terraform-token"); },
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "the terraform identity token is not a JSON Web Token"},
        // Host names ignore letter case, tenants do not.
        RunCase{.label = "client_id_of_another_tenant",
                .identityType = "gitlab_idtoken",
                .idToken = [](const Testbed& bed) { return printedToken(bed, "gitlab"); },
                .tenant = "T1",
                .status = 200,
                .errStart = kNoAccessToken,
                .cause = "invalid_client: client_id \"urn:korvun:T1:workload:gitlab_idtoken\" "
                         "names the tenant \"T1\"; this identity provider serves \"t1\"\n"},
        RunCase{.label = "wrong_request_token",
                .identityType = "github_idtoken",
                .environmentAfter = "\nACTIONS_ID_TOKEN_REQUEST_TOKEN=wrong",
                .status = 101,
                .errStart = "Unable to authenticate to Korvun Cloud: ",
                .cause = "github token service answered 401 Unauthorized without a text "
                         "\"value\"\n"},
        RunCase{.label = "credential_it_does_not_hold",
                .identityType = "gcp_idtoken",
                .extra = {"-credential_names", "TOKEN,NOPE"},
                .status = 200,
                .errStart = "unable to retrieve Credentials from Korvun Cloud: ",
                .cause = "rpc error: code = NotFound desc = no credential named \"NOPE\"\n"}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.label; });

// The token endpoint asked directly: refusals as RFC 6749, section 5.2 has them.
struct ExchangeCase {
  const char* label;
  // "GET" sends a GET without a body; any other value sends a POST with body and contentType.
  std::string method = "POST";
  std::string contentType = "application/x-www-form-urlencoded";
  // The form; "<token>" stands for a gitlab identity token the test bed issued.
  std::string body{};
  // The expected HTTP status; error is the expected "error" member of the JSON reply, and empty
  // means success.
  int status = 200;
  std::string error{};  // "" for success
};

class TestbedExchangeTest : public TestbedTest, public testing::WithParamInterface<ExchangeCase> {};

// A form the endpoint accepts once <token> is replaced. It holds a URL-encoded JSON attestation
// for gitlab with version 1.0.0, a client_id and the client_credentials grant; the cases below
// change one part each with replaced.
const std::string kGitLabForm =
    "attestation=%7B%22gitlab%22%3A%7B%22identityToken%22%3A%22<token>%22%7D%2C%22version%22%3A%"
    "221.0.0%22%7D&client_id=urn%3Akorvun%3At1%3Aw%3Agitlab_idtoken&grant_type=client_credentials";

// Replaces only the first occurrence, and returns the text unchanged when `from` is absent.
// Example: replaced(kGitLabForm, "client_id=", "client=") renames the parameter but keeps its
// value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_P(TestbedExchangeTest, AnswersAsAnOAuthTokenEndpoint) {
  const ExchangeCase& c = GetParam();
  // Speaks HTTPS to the identity provider's host and trusts the test bed's CA file for its
  // certificate.
  httplib::Client client("https://" + bed_->idpHost());
  client.set_ca_cert_path(bed_->caFile().c_str());
  // A body that no longer holds <token>, such as token_not_issued_here, whose table entry already
  // put a.b.c there, is sent as it stands.
  const std::string body = replaced(c.body, "<token>", printedToken(*bed_, "gitlab"));
  const httplib::Result result = c.method == "GET"
                                     ? client.Get("/connect/token")
                                     : client.Post("/connect/token", body, c.contentType.c_str());
  // ASSERT stops the test when no HTTP reply came, since every check below reads that reply.
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, c.status);
  // Success and refusal alike must come back as JSON.
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  const nlohmann::json reply = nlohmann::json::parse(result->body);
  if (c.error.empty()) {
    EXPECT_TRUE(reply.at("access_token").is_string());
    EXPECT_EQ(reply.at("token_type"), "Bearer");
  } else {
    EXPECT_EQ(reply.at("error"), c.error) << result->body;
    EXPECT_TRUE(reply.at("error_description").is_string()) << result->body;
  }
}

// parameter_twice appends a second grant_type; every other refusal differs from the accepted form
// by one replaced part.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestbedExchangeTest,
    testing::Values(
        ExchangeCase{.label = "accepted", .body = kGitLabForm, .status = 200},
        ExchangeCase{.label = "get", .method = "GET", .status = 400, .error = "invalid_request"},
        ExchangeCase{.label = "json_body",
                     .contentType = "application/json",
                     .body = "{}",
                     .status = 400,
                     .error = "invalid_request"},
        ExchangeCase{.label = "parameter_twice",
                     .body = kGitLabForm + "&grant_type=client_credentials",
                     .status = 400,
                     .error = "invalid_request"},
        ExchangeCase{.label = "password_grant",
                     .body = replaced(kGitLabForm, "client_credentials", "password"),
                     .status = 400,
                     .error = "unsupported_grant_type"},
        ExchangeCase{.label = "no_client_id",
                     .body = replaced(kGitLabForm, "client_id=", "client="),
                     .status = 401,
                     .error = "invalid_client"},
        ExchangeCase{.label = "unknown_identity_type",
                     .body = replaced(kGitLabForm, "gitlab_idtoken", "gitlab"),
                     .status = 401,
                     .error = "invalid_client"},
        ExchangeCase{.label = "no_attestation",
                     .body = replaced(kGitLabForm, "attestation=", "evidence="),
                     .status = 401,
                     .error = "invalid_client"},
        ExchangeCase{.label = "attestation_for_another_provider",
                     .body = replaced(kGitLabForm, "%22gitlab%22", "%22github%22"),
                     .status = 400,
                     .error = "invalid_request"},
        ExchangeCase{.label = "attestation_of_another_version",
                     .body = replaced(kGitLabForm, "1.0.0", "2.0.0"),
                     .status = 400,
                     .error = "invalid_request"},
        ExchangeCase{.label = "token_not_issued_here",
                     .body = replaced(kGitLabForm, "<token>", "a.b.c"),
                     .status = 400,
                     .error = "invalid_grant"}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.label; });

// Every option the test bed offers works inside the namespace the runner makes, here
// with the two names the test's runner adds.
TEST(TestbedOptionsTest, ServesAnotherTenantAndStackDomain) {
  // Tenant acme and stack domain example.test give the host names that this file's header says
  // resolve inside the namespace.
  const auto bed = Testbed::start({.credentials = {{"TOKEN", kCredentialValue}},
                                   .tenant = "acme",
                                   .stackDomain = "example.test"});
  // The client ID names tenant acme, and the token comes from this test bed, since no fixture bed
  // runs here.
  const ProcessResult result =
      runKorvun(bed->environment(), invocation(clientId("terraform_idtoken", "acme"),
                                               {"-id_token", printedToken(*bed, "terraform")}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "export TOKEN=" + kCredentialValue + "\n");
}

// A fault injected into a service fails exactly the first calls it names, with the
// report korvun makes of that fault, and the service serves as usual afterwards.
struct FaultCase {
  const char* label;
  std::string fault;  // as --fail takes it
  std::string cause;  // what korvun's report of each failed run holds
};

// Not a TestbedTest: each case starts its own test bed carrying its fault.
class TestbedFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(TestbedFaultTest, FailsTheFirstCallsThenServes) {
  const FaultCase& c = GetParam();
  // The parser yields either the InjectedFault or the text saying why it refused.
  auto fault = testsvc::parseInjectedFault(c.fault);
  ASSERT_TRUE(std::holds_alternative<testsvc::InjectedFault>(fault))
      << std::get<std::string>(fault);
  // std::get<0> is the InjectedFault alternative, checked just above.
  const auto bed = Testbed::start(
      {.credentials = {{"TOKEN", kCredentialValue}}, .faults = {std::get<0>(fault)}});
  // Each fault text here carries a count of 2, so the first two runs must fail.
  for (int run = 0; run < 2; ++run) {
    const ProcessResult result =
        runKorvun(bed->environment(), invocation(clientId("github_idtoken")));
    EXPECT_NE(result.exitStatus, 0) << "run " << run;
    EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
  }
  // The third run finds the fault used up and must get the credential as usual.
  const ProcessResult served =
      runKorvun(bed->environment(), invocation(clientId("github_idtoken")));
  EXPECT_EQ(served.exitStatus, 0) << served.err;
  EXPECT_EQ(served.out, "export TOKEN=" + kCredentialValue + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestbedFaultTest,
    testing::Values(
        FaultCase{"controller_unavailable", "controller:2:Unavailable",
                  "rpc error: code = Unavailable desc = korvun-testbed: an injected fault"},
        FaultCase{"controller_permission_denied", "controller:2:PermissionDenied",
                  "rpc error: code = PermissionDenied desc = korvun-testbed: an injected fault"},
        FaultCase{"token_service_503", "token-service:2:503",
                  "github token service answered 503 Service Unavailable"},
        // korvun reads only access_token from the identity provider's reply.
        FaultCase{"identity_provider_503", "idp:2:503",
                  "rpc error: code = Unauthenticated desc = no access token"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

// Every text here must be refused with an error text. Each departs from the service:count:code
// form of the accepted faults, for example a missing code, a count of 0 or x, or a code of the
// wrong kind for the service.
TEST(TestbedFaultTest, RefusesAFaultItCannotServe) {
  for (const std::string text : {"controller:1", "proxy:1:503", "idp:0:503", "idp:x:503",
                                 "idp:1:200", "idp:1:Unavailable", "controller:1:503"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(testsvc::parseInjectedFault(text))) << text;
  }
}

// Runs the korvun-testbed binary with its name as argv[0] and only PATH set.
ProcessResult runTestbed(const Args& args) {
  Args argv{"korvun-testbed"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runProcess(KORVUN_TESTBED_BINARY, argv, {"PATH=/usr/bin:/bin"}, kRunLimit);
}

TEST(TestbedBinaryTest, WritesItsBannerAndEnvironmentOutsideStandardOutput) {
  const testsvc::TempDir dir("testbed-test");
  const std::string envFile = (dir.path() / "tb.env").string();
  // The shell starts the test bed in the background and checks for the env file every 0.1 s, up to
  // 100 times. It then stops the test bed and copies the file to standard error, so standard
  // output holds only what the test bed wrote there itself.
  const ProcessResult result =
      testsupport::runProcess("/bin/sh",
                              {"sh", "-c",
                               "\"$0\" --credential TOKEN=v --env-file \"$1\" & "
                               "for i in $(seq 100); do [ -f \"$1\" ] && break; sleep 0.1; done; "
                               "kill $!; wait $!; cat \"$1\" >&2",
                               KORVUN_TESTBED_BINARY, envFile},
                              {"PATH=/usr/bin:/bin"}, kRunLimit);
  EXPECT_EQ(result.out, "");
  // The banner comes from the test bed's standard error, and the export lines come from the copied
  // env file.
  EXPECT_TRUE(result.err.starts_with("korvun-testbed is serving:\n")) << result.err;
  EXPECT_NE(result.err.find("\nexport KORVUN_TESTBED_GITLAB_ID_TOKEN="), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("\nexport KORVUN_TESTBED_TERRAFORM_ID_TOKEN="), std::string::npos)
      << result.err;
}

TEST(TestbedBinaryTest, NamesTheRunnerWhenANameDoesNotResolve) {
  // The tenant nowhere gives host names that do not resolve here. The expected report names the
  // runner script and the --host options those names would need.
  const ProcessResult result = runTestbed({"--tenant", "nowhere"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.err.starts_with("korvun-testbed: cannot resolve nowhere.id.us.korvun.cloud: "))
      << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "; run it inside scripts/netns-run.sh, whose hosts file maps the service names to loopback "
      "addresses, and name this tenant's hosts to it: scripts/netns-run.sh --host "
      "nowhere.id.us.korvun.cloud --host nowhere.ec.us.korvun.cloud …\n"))
      << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(TestbedBinaryTest, SaysWhyAFaultIsRefused) {
  // This fault text is refused while options are read, with exit status 2, unlike the exit status
  // 1 of the run-time failures in the neighbouring tests.
  const ProcessResult result = runTestbed({"--fail", "controller:1:503"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_TRUE(
      result.err.starts_with("korvun-testbed: the controller's fault is a gRPC code such "
                             "as Unavailable, not \"503\"\n"))
      << result.err;
}

// TEST_F, so the fixture's test bed already listens on t1.id.us.korvun.cloud:443, and the binary,
// started with default options, finds the address taken.
TEST_F(TestbedTest, BinarySaysWhatToDoWhenTheAddressIsTaken) {
  const ProcessResult result = runTestbed({});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "korvun-testbed: bind t1.id.us.korvun.cloud:443: Address already in use; another "
            "korvun-testbed (or another server) listens there already: stop it, or run it "
            "inside scripts/netns-run.sh to get a private network of its own\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
