/*
 * Checks the edge client's JSON documents byte for byte, then checks how they are read. Three
 * writers are compared against exact expected text: the client request, the workload assessment
 * and the credentials-requested document. The cases cover escaping of `&`, `<` and `>`, quotation
 * marks, control bytes, U+2028 and U+2029, and invalid UTF-8, which is written as U+FFFD. The
 * assessment is also built through a client, whose client-ID URN must end in an identity type that
 * picks the member receiving the token. The read tests cover readWorkloadCredentials and the two
 * reply readers, including case-insensitive member names, duplicates applied in document order,
 * nulls and the exact error wording. Each case label becomes its test's name.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "edge/internal/documents.h"
#include "edge/internal/json.h"
#include "edge/internal/korvun_internal.h"
#include "edge/internal/split.h"
#include "edge/korvun.h"
#include "tests/support/assessment.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace edge::internal {

// Readable failure messages for the records.
void PrintTo(const WorkloadCredential& credential, std::ostream* out) {
  *out << "{" << json::quoteString(credential.Name) << ": " << json::quoteString(credential.Value)
       << "}";
}

}  // namespace edge::internal

namespace {

using edge::internal::ClientAccess;

using testsupport::PrintTo;
using testsupport::ScopedEnv;

// ---------------------------------------------------------------------------------
// Writers: exact bytes.

struct ClientRequestCase {
  // Used as the gtest name by the lambda at the end of the instantiation, so each label must be
  // unique in the suite and made only of letters, digits and underscores.
  const char* label;
  // Brace-initialised as {version, {targetHost, targetPort, transportProtocol}}, the same order in
  // which the expected JSON lists the members.
  edge::internal::ClientRequest request;
  std::string expected;
};

// Each case runs the writer once and compares the whole output.
class ClientRequestWriterTest : public testing::TestWithParam<ClientRequestCase> {};

// The whole string is compared, so member order, the absence of any whitespace and the exact form
// of each escape all count.
TEST_P(ClientRequestWriterTest, WritesExactBytes) {
  EXPECT_EQ(edge::internal::writeClientRequest(GetParam().request), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientRequestWriterTest,
    testing::Values(
        ClientRequestCase{
            "plain",
            {"1.0.0", {"db.example.com", 443, "TCP"}},
            R"({"version":"1.0.0","network":{"targetHost":"db.example.com","targetPort":443,"transportProtocol":"TCP"}})"},
        ClientRequestCase{
            "all_empty_port_0",
            {},
            R"({"version":"","network":{"targetHost":"","targetPort":0,"transportProtocol":""}})"},
        ClientRequestCase{
            "port_65535",
            {"v", {"h", 65535, "udp"}},
            R"({"version":"v","network":{"targetHost":"h","targetPort":65535,"transportProtocol":"udp"}})"},
        ClientRequestCase{
            "ampersand_and_angles",
            {"v", {"a&b<c>", 1, "t"}},
            R"({"version":"v","network":{"targetHost":"a\u0026b\u003cc\u003e","targetPort":1,"transportProtocol":"t"}})"},
        ClientRequestCase{
            "quotation_mark_and_backslash",
            {"v", {"a\"b\\c", 1, "t"}},
            R"({"version":"v","network":{"targetHost":"a\"b\\c","targetPort":1,"transportProtocol":"t"}})"},
        ClientRequestCase{
            "control_bytes",
            {"v", {std::string("\0\x01\n\t\x1f", 5), 1, "t"}},
            R"({"version":"v","network":{"targetHost":"\u0000\u0001\n\t\u001f","targetPort":1,"transportProtocol":"t"}})"},
        ClientRequestCase{
            "invalid_utf8",
            {"v", {"a\xff\xc3z", 1, "t"}},
            R"({"version":"v","network":{"targetHost":"a\ufffd\ufffdz","targetPort":1,"transportProtocol":"t"}})"},
        ClientRequestCase{"line_separator_and_valid_utf8",
                          {"v", {"x\xe2\x80\xa8y\xc3\xa9", 1, "t"}},
                          "{\"version\":\"v\",\"network\":{\"targetHost\":\"x\\u2028y\xc3\xa9\","
                          "\"targetPort\":1,\"transportProtocol\":\"t\"}}"}),
    [](const testing::TestParamInfo<ClientRequestCase>& info) { return info.param.label; });

// Builds an assessment with the version fixed at "1.0.0", one identity token per provider member
// and the resource set; the arguments are taken by value and moved in.
edge::internal::WorkloadAssessment assessment(std::string gcp, std::string github,
                                              std::string gitlab, std::string terraform,
                                              std::string resourceSet) {
  edge::internal::WorkloadAssessment result;
  result.Version = "1.0.0";
  result.GCP.IdentityToken = std::move(gcp);
  result.GitHub.IdentityToken = std::move(github);
  result.GitLab.IdentityToken = std::move(gitlab);
  result.Terraform.IdentityToken = std::move(terraform);
  // An empty resource set is written as an empty "environment" object rather than as a member with
  // an empty value, as the "github_without_resource_set" case shows.
  result.OS.Environment.ResourceSet = std::move(resourceSet);
  return result;
}

struct AssessmentCase {
  const char* label;
  edge::internal::WorkloadAssessment assessment;
  std::string expected;
};

// Pins the member order gcp, github, gitlab, terraform, os for every assessment.
class WorkloadAssessmentWriterTest : public testing::TestWithParam<AssessmentCase> {};

TEST_P(WorkloadAssessmentWriterTest, WritesExactBytes) {
  EXPECT_EQ(edge::internal::writeWorkloadAssessment(GetParam().assessment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkloadAssessmentWriterTest,
    testing::Values(
        AssessmentCase{
            "empty_record",
            {},
            R"({"version":"","gcp":{"identityToken":""},"github":{"identityToken":""},"gitlab":{"identityToken":""},"terraform":{"identityToken":""},"os":{"environment":{}}})"},
        AssessmentCase{
            "github_without_resource_set", assessment("", "<token>", "", "", ""),
            R"({"version":"1.0.0","gcp":{"identityToken":""},"github":{"identityToken":"\u003ctoken\u003e"},"gitlab":{"identityToken":""},"terraform":{"identityToken":""},"os":{"environment":{}}})"},
        AssessmentCase{
            "all_members_and_resource_set", assessment("g", "h", "l", "t", "R&1"),
            R"({"version":"1.0.0","gcp":{"identityToken":"g"},"github":{"identityToken":"h"},"gitlab":{"identityToken":"l"},"terraform":{"identityToken":"t"},"os":{"environment":{"KORVUN_RESOURCE_SET_ID":"R\u00261"}}})"},
        AssessmentCase{
            "escaped_token", assessment("a\"\n\xe2\x80\xa9\x80", "", "", "", ""),
            R"({"version":"1.0.0","gcp":{"identityToken":"a\"\n\u2029\ufffd"},"github":{"identityToken":""},"gitlab":{"identityToken":""},"terraform":{"identityToken":""},"os":{"environment":{}}})"}),
    [](const testing::TestParamInfo<AssessmentCase>& info) { return info.param.label; });

struct RequestedCase {
  const char* label;
  edge::internal::CredentialsRequested requested;
  std::string expected;
};

// The names list comes from split, so its rules for blank and empty fields show through in the
// output.
class CredentialsRequestedWriterTest : public testing::TestWithParam<RequestedCase> {};

TEST_P(CredentialsRequestedWriterTest, WritesExactBytes) {
  EXPECT_EQ(edge::internal::writeCredentialsRequested(GetParam().requested), GetParam().expected);
}

// split("A, B,,", ',') keeps the blank before B and both trailing empty fields, giving four names.
// split("") gives one empty name, while a default-built request writes an empty array.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsRequestedWriterTest,
    testing::Values(
        RequestedCase{"default_name",
                      {"1.0.0", "d-1", edge::internal::split("TOKEN", ',')},
                      R"({"version":"1.0.0","directiveId":"d-1","credentials":["TOKEN"]})"},
        RequestedCase{"blanks_and_empty_names",
                      {"1.0.0", "", edge::internal::split("A, B,,", ',')},
                      R"({"version":"1.0.0","directiveId":"","credentials":["A"," B","",""]})"},
        RequestedCase{"empty_text_one_empty_name",
                      {"1.0.0", "", edge::internal::split("", ',')},
                      R"({"version":"1.0.0","directiveId":"","credentials":[""]})"},
        RequestedCase{"no_names", {}, R"({"version":"","directiveId":"","credentials":[]})"},
        RequestedCase{
            "escaped_names",
            {"v", "<d>", {"a&b", "q\"", "\x01", "\xe2\x80\xa8"}},
            R"({"version":"v","directiveId":"\u003cd\u003e","credentials":["a\u0026b","q\"","\u0001","\u2028"]})"}),
    [](const testing::TestParamInfo<RequestedCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------
// EdgeSdkClient::workloadAssessment.

// testsupport::outcome, and an error here wraps no cause.
std::string describe(const edge::Result<std::string>& result) {
  // A success string passes straight through; only a failure is checked for a wrapped cause, and
  // that cause must be null.
  if (!result.ok()) {
    EXPECT_EQ(result.error().cause(), nullptr);
  }
  // The returned string is "=" plus the value or "!" plus the error text, as the expected strings
  // of the cases show.
  return testsupport::outcome(result);
}

struct WorkloadCase {
  std::string label;
  // The last colon-separated field of this URN selects the identity type.
  std::string clientID;
  // std::nullopt is used by the "unset" cases, and "" by the "empty" ones.
  std::optional<std::string> resourceSet;
  // Either "=" and the whole document, or "!" and the error text.
  std::string expected;
};

// Covers each identity type against each resource-set state, plus client IDs that must be
// rejected.
class WorkloadAssessmentTest : public testing::TestWithParam<WorkloadCase> {};

// The OIDC token is fixed to "tok.en-1" so that the expected document is fully known in advance.
TEST_P(WorkloadAssessmentTest, WritesTokenUnderIdentityTypeMember) {
  const WorkloadCase& c = GetParam();
  // Held for the whole test, so the environment variable is in place when the assessment reads it.
  ScopedEnv resourceSet("KORVUN_RESOURCE_SET_ID", c.resourceSet);
  edge::EdgeSdkClient client =
      ClientAccess::client(ClientAccess::config(c.clientID, "", "v", "t1", "D"));
  // oidcToken hands back something assignable, and this assignment overwrites the client's token
  // before the assessment is written.
  ClientAccess::oidcToken(client) = "tok.en-1";
  EXPECT_EQ(describe(ClientAccess::workloadAssessment(client)), c.expected);
}

// Produces 4 identity types × 3 resource-set states = 12 success cases, then 5 rejected client
// IDs, 17 in all.
std::vector<WorkloadCase> workloadCases() {
  std::vector<WorkloadCase> cases;
  // `type` is the URN suffix; `member` is the JSON member that must then hold the token.
  const struct {
    const char* type;
    const char* member;
  } types[] = {{"gcp_idtoken", "gcp"},
               {"github_idtoken", "github"},
               {"gitlab_idtoken", "gitlab"},
               {"terraform_idtoken", "terraform"}};
  // The "unset" and "empty" states both expect an empty environment object, so an empty variable
  // counts the same as an absent one.
  const struct {
    const char* label;
    std::optional<std::string> value;
    const char* environment;
  } resourceSets[] = {{"unset", std::nullopt, "{}"},
                      {"empty", "", "{}"},
                      {"R", "R", R"({"KORVUN_RESOURCE_SET_ID":"R"})"}};
  for (const auto& type : types) {
    for (const auto& resourceSet : resourceSets) {
      // Labels come out like "github_resource_set_R"; the expected text is "=" plus the document
      // that assessmentDocument builds for that member, token and environment.
      cases.push_back({std::string(type.member) + "_resource_set_" + resourceSet.label,
                       std::string("urn:korvun:t1:client:") + type.type, resourceSet.value,
                       "=" + testsupport::assessmentDocument(type.member, "tok.en-1",
                                                             resourceSet.environment)});
    }
  }
  // The identity type is matched with its exact case, so "GitHub_idtoken" is refused.
  cases.push_back({"case_variant_identity_type", "urn:korvun:t1:client:GitHub_idtoken", "R",
                   "!invalid korvun client id"});
  // A URN with the right number of fields but an empty last field fails on the identity type, not
  // on the URN shape.
  cases.push_back(
      {"empty_identity_type", "urn:korvun:t1:client:", std::nullopt, "!invalid korvun client id"});
  // The bare provider key "github" is not an identity type; only the forms ending in "_idtoken"
  // are accepted.
  cases.push_back({"provider_key_as_identity_type", "urn:korvun:t1:client:github", std::nullopt,
                   "!invalid korvun client id"});
  // Four fields, and three in the next case, fail with the URN-shape error; so the field count is
  // checked before the identity type is looked at.
  cases.push_back(
      {"four_fields", "urn:korvun:t1:client", std::nullopt, "!invalid Korvun ClientID URN"});
  cases.push_back({"three_fields", "urn:korvun:t1", "R", "!invalid Korvun ClientID URN"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkloadAssessmentTest, testing::ValuesIn(workloadCases()),
                         [](const testing::TestParamInfo<WorkloadCase>& info) {
                           return info.param.label;
                         });

// ---------------------------------------------------------------------------------
// readWorkloadCredentials.

using Credentials = std::vector<edge::internal::WorkloadCredential>;

struct ReadCase {
  const char* label;
  std::string text;
  // The document read, or (when `error` is set) the error.
  std::string version;
  // Compared as a whole vector with ==, and the PrintTo overload at the top of this file prints it
  // on a mismatch.
  Credentials credentials;
  // When set, the case expects failure; version and credentials are then not checked.
  std::optional<std::string> error;
};

ReadCase reads(const char* label, std::string text, std::string version, Credentials credentials) {
  // A success case: error stays std::nullopt.
  return {label, std::move(text), std::move(version), std::move(credentials), std::nullopt};
}

// An empty `error` only asks for some error (the parser's own wording).
ReadCase fails(const char* label, std::string text, std::string error) {
  // Version and credentials are left empty because the error path never looks at them.
  return {label, std::move(text), "", {}, std::move(error)};
}

// Member names match in any case ("Version", "NAME", "vAlUe"), but type errors name the field in
// lower case, as "value_boolean" shows. Members not looked for are only checked for syntax: huge
// numbers and 100000 nested arrays pass.
class ReadWorkloadCredentialsTest : public testing::TestWithParam<ReadCase> {};

// A failure must carry no wrapped cause. An empty expected error only asks for some non-empty
// message.
TEST_P(ReadWorkloadCredentialsTest, ReadsOrFails) {
  const ReadCase& c = GetParam();
  const edge::Result<edge::internal::WorkloadCredentials> result =
      edge::internal::readWorkloadCredentials(c.text);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().cause(), nullptr);
    if (c.error->empty()) {
      EXPECT_NE(result.error().text(), "");
    } else {
      EXPECT_EQ(result.error().text(), *c.error);
    }
    return;
  }
  // Printing the error text makes an unexpected parse failure explain itself.
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value().Version, c.version);
  EXPECT_EQ(result.value().Credentials, c.credentials);
}

// Within an entry a later member overwrites an earlier one, and a later "credentials" member
// replaces the whole list. A null document, entry or member reads as empty. A type error on an
// earlier duplicate still fails even when a later copy is valid. A syntax error anywhere wins over
// an earlier type error. The NUL column counts from 1: `{"credentials":[]}` is 18 bytes, so the
// NUL is reported at column 19. A wrong top-level type is reported against "WorkloadCredentials".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadWorkloadCredentialsTest,
    testing::Values(
        reads("lower_case", R"({"version":"1.0.0","credentials":[{"name":"A","value":"1"}]})",
              "1.0.0", {{"A", "1"}}),
        reads(
            "capitalised",
            R"({"Version":"2","Credentials":[{"Name":"A","Value":"1"},{"NAME":"B","vAlUe":"2"}]})",
            "2", {{"A", "1"}, {"B", "2"}}),
        reads(
            "extra_members_at_any_depth",
            R"({"x":1,"credentials":[{"name":"A","extra":{"name":"no","value":[1,{}]},"value":"1"}],)"
            R"("nested":{"credentials":"not read"},"list":[null,true]})",
            "", {{"A", "1"}}),
        reads(
            "null_members",
            R"({"version":null,"credentials":[{"name":null,"value":"1"},{"name":"B","value":null}]})",
            "", {{"", "1"}, {"B", ""}}),
        reads("null_entry", R"({"credentials":[null,{"name":"A"}]})", "", {{"", ""}, {"A", ""}}),
        reads("empty_entry", R"({"credentials":[{}]})", "", {{"", ""}}),
        reads("empty_list", R"({"version":"1","credentials":[]})", "1", {}),
        reads("missing_credentials", R"({"version":"1"})", "1", {}),
        reads("null_credentials", R"({"credentials":null})", "", {}),
        reads("empty_object", "{}", "", {}), reads("null_document", "null", "", {}),
        reads("blanks_around", " \n\t{\"credentials\" : [ ] }\r\n", "", {}),
        reads(
            "duplicates_kept_in_order",
            R"({"credentials":[{"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"A","value":"3"}]})",
            "", {{"A", "1"}, {"B", "2"}, {"A", "3"}}),
        reads("later_member_wins_within_entry", R"({"credentials":[{"name":"A","Name":"B"}]})", "",
              {{"B", ""}}),
        reads("later_credentials_member_replaces",
              R"({"credentials":[{"name":"A"}],"Credentials":[{"name":"B"}]})", "", {{"B", ""}}),
        reads("unicode_escapes", R"({"credentials":[{"name":"\u00e9\u0026","value":"a\nb"}]})", "",
              {{"\xc3\xa9&", "a\nb"}}),
        fails("credentials_string", R"({"credentials":"A"})",
              R"(cannot unmarshal string into field "credentials" of type array)"),
        fails("credentials_object", R"({"credentials":{"name":"A"}})",
              R"(cannot unmarshal object into field "credentials" of type array)"),
        fails("entry_number", R"({"credentials":[1]})",
              R"(cannot unmarshal number into field "credentials" of type object)"),
        fails("entry_string", R"({"credentials":[{"name":"A"},"B"]})",
              R"(cannot unmarshal string into field "credentials" of type object)"),
        fails("name_number", R"({"credentials":[{"name":1,"value":"1"}]})",
              R"(cannot unmarshal number into field "name" of type string)"),
        fails("value_boolean", R"({"credentials":[{"name":"A","Value":true}]})",
              R"(cannot unmarshal boolean into field "value" of type string)"),
        fails("version_array", R"({"version":[]})",
              R"(cannot unmarshal array into field "version" of type string)"),
        fails("top_level_array", R"([{"name":"A"}])",
              R"(cannot unmarshal array into field "WorkloadCredentials" of type object)"),
        fails("top_level_string", R"("x")",
              R"(cannot unmarshal string into field "WorkloadCredentials" of type object)"),
        fails("not_json", "credentials", ""), fails("empty_text", "", ""),
        fails("blanks_only", " \n", ""), fails("trailing_garbage", R"({"credentials":[]}x)", ""),
        fails("two_values", "{} {}", ""),
        fails("unterminated", R"({"credentials":[{"name":"A")", ""),
        // Members apply in document order, duplicates and case variants alike.
        reads("duplicates_in_document_order",
              R"({"credentials":[{"name":"TOKEN","value":"real","VALUE":"decoy",)"
              R"("value":"real2"}]})",
              "", {{"TOKEN", "real2"}}),
        reads("null_credentials_between_lists",
              R"({"credentials":[{"name":"A"}],"Credentials":null,"credentials":[{"name":"B"}]})",
              "", {{"B", ""}}),
        fails("wrong_type_before_a_duplicate",
              R"({"version":1,"version":"1.0.0","credentials":[]})",
              R"(cannot unmarshal number into field "version" of type string)"),
        // Ignored members are checked for syntax only.
        reads("huge_numbers_in_ignored_members",
              R"({"credentials":[{"name":"A","n":1e999}],"x":-1e999,)"
              R"("y":[123456789012345678901234567890]})",
              "", {{"A", ""}}),
        reads("deep_ignored_member",
              R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                  R"(,"credentials":[]})",
              "", {}),
        fails("nul_after_the_document", std::string(R"({"credentials":[]})") + '\0' + "garbage",
              "parse error at line 1, column 19: syntax error while parsing value - unexpected NUL "
              "byte"),
        fails("nul_inside_a_string",
              std::string(R"({"credentials":[{"name":"A)") + '\0' + R"("}]})",
              "parse error at line 1, column 27: syntax error while parsing string - unexpected "
              "NUL byte"),
        fails("syntax_error_after_a_type_error", R"({"version":1,"credentials":[}x)",
              "parse error at line 1, column 29: syntax error while parsing value - invalid "
              "literal"),
        fails("leading_zero", R"({"x":01})", ""), fails("lone_surrogate", R"({"x":"\ud800"})", ""),
        fails("invalid_utf8", "{\"x\":\"\xc0\xaf\"}", "")),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------
// The identity provider's and the GitHub token service's replies.

struct ReplyCase {
  const char* label;
  // Both reply readers fit this signature; the token-service reader fits it only through the
  // kTokenService adapter below.
  edge::Result<std::string> (*read)(std::string_view body);
  std::string body;
  // Compared against the string that testsupport::outcome makes from the result.
  std::string expected;  // "=<text>" or "!<error>"
};

class ReadReplyTest : public testing::TestWithParam<ReplyCase> {};

// The cases differ only in the reader and the body, so one check serves both services.
TEST_P(ReadReplyTest, ReadsInDocumentOrder) {
  const edge::Result<std::string> result = GetParam().read(GetParam().body);
  EXPECT_EQ(testsupport::outcome(result), GetParam().expected);
}

// A constant pointer to the identity provider's reader, passed in the cases just like
// kTokenService.
constexpr auto kIdP = edge::internal::readAccessTokenReply;
// The token service's reply without a text "value" shows as "!(no text)".
edge::Result<std::string> kTokenService(std::string_view body) {
  // This reader yields an optional text; an empty optional means the reply parsed but gave no text
  // "value".
  edge::Result<std::optional<std::string>> token = edge::internal::readTokenServiceReply(body);
  if (!token.ok()) return token.error();
  // Turns the empty optional into an error, so that the case can say "!(no text)" instead of
  // needing a separate result type.
  if (!token.value()) return edge::Error("(no text)");
  return *token.value();
}

// IdP errors carry no prefix, while token-service errors begin with "failed to parse response
// body: ". A later null does not overwrite an earlier access_token. For the token service, a last
// "value" that is a number gives no text rather than a type error, whereas the IdP reader rejects
// a numeric access_token. `{"access_token":"A"}` is 20 bytes long, which puts the NUL at column
// 21.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReplyTest,
    testing::Values(
        ReplyCase{"idp_plain", kIdP, R"({"access_token":"A","expires_in":3600})", "=A"},
        ReplyCase{"idp_last_duplicate_wins", kIdP,
                  R"({"access_token":"A","ACCESS_TOKEN":"B","access_token":"C"})", "=C"},
        ReplyCase{"idp_null_keeps_earlier", kIdP, R"({"access_token":"A","access_token":null})",
                  "=A"},
        ReplyCase{"idp_ignored_huge_number", kIdP, R"({"access_token":"A","expires_in":1e999})",
                  "=A"},
        ReplyCase{"idp_huge_number_token", kIdP, R"({"access_token":-1e999})",
                  R"(!cannot unmarshal number into field "access_token" of type string)"},
        ReplyCase{"idp_second_document_after_nul", kIdP,
                  std::string(R"({"access_token":"A"})") + '\0' + R"({"access_token":"B"})",
                  "!parse error at line 1, column 21: syntax error while parsing value - "
                  "unexpected NUL byte"},
        ReplyCase{"idp_not_json", kIdP, "Not Found",
                  "!parse error at line 1, column 1: syntax error while parsing value - invalid "
                  "literal"},
        ReplyCase{"token_service_plain", kTokenService, R"({"count":1,"value":"jwt"})", "=jwt"},
        ReplyCase{"token_service_last_duplicate_wins", kTokenService,
                  R"({"value":"A","Value":"B","value":"C"})", "=C"},
        ReplyCase{"token_service_last_duplicate_not_a_text", kTokenService,
                  R"({"value":"A","value":5})", "!(no text)"},
        ReplyCase{"token_service_ignored_huge_number", kTokenService,
                  R"({"value":"jwt","count":1e999})", "=jwt"},
        ReplyCase{"token_service_garbage_after_nul", kTokenService,
                  std::string(R"({"value":"jwt"})") + '\0' + "x",
                  "!failed to parse response body: parse error at line 1, column 16: syntax "
                  "error while parsing value - unexpected NUL byte"},
        ReplyCase{"token_service_string_document", kTokenService, R"("jwt")",
                  "!failed to parse response body: cannot unmarshal string into field "
                  "\"response\" of type object"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

}  // namespace
