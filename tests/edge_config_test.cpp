/*
 * Checks how NewClientConfig turns a colon-separated client ID and KORVUN_STACK_DOMAIN into the
 * IdP host and edge controller address, and which tenants or stack domains it refuses. The client
 * ID comes from the argument, or else from KORVUN_CLIENT_ID. Each parameterized case sets both
 * variables for the test body, builds a config and compares a one-line outcome string with the
 * case's expectation. Refusals quote the value with control characters, backslashes and quotes
 * escaped, and name its first offending character; the tenant is checked before the stack domain.
 * Separate tests cover tenantId's field cutting and how a client reads its identity type from the
 * client ID and maps it to a provider key.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "edge/internal/korvun_internal.h"
#include "edge/korvun.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace {

using edge::internal::ClientAccess;

using testsupport::PrintTo;
using testsupport::ScopedEnv;

struct ConfigCase {
  const char* label;
  // Passed as the first argument to NewClientConfig; an empty string lets KORVUN_CLIENT_ID be used
  // instead, as env_fallback shows.
  std::string clientIdArg;
  // std::nullopt and an empty string give different outcomes: no_client_id reports a missing
  // Client ID, while env_set_but_empty reports an invalid value.
  std::optional<std::string> clientIdEnv;
  // std::nullopt yields the default stack domain, while an empty string is used as is and leaves
  // hosts ending in a bare dot, as default_stack_domain and empty_stack_domain show.
  std::optional<std::string> stackDomainEnv;
  // "=clientID|IdPHost|EdgeControllerHostPort" on success, "!error text" on failure.
  std::string expected;
};

// Besides formatting, checks that every failure carries no cause and that a successful config
// passes the ID token and version through unchanged, so every case also tests these fixed
// arguments.
std::string describe(const edge::Result<edge::EdgeSdkClientConfig>& config) {
  if (!config.ok()) {
    EXPECT_EQ(config.error().cause(), nullptr);
  } else {
    EXPECT_EQ(config.value().IDToken(), "the-id-token");
    EXPECT_EQ(config.value().Version(), "1.2.3-dev-abc");
  }
  // A success renders as, for example, "a:b:t3|t3.id.D|t3.ec.D:443": the client ID as given, then
  // the IdP host and controller host:port built from the tenant and stack domain.
  return testsupport::outcome(config, [](const edge::EdgeSdkClientConfig& value) {
    return value.ClientID() + "|" + value.IdPHost() + "|" + value.EdgeControllerHostPort();
  });
}

class NewClientConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(NewClientConfigTest, DerivesHostsOrFails) {
  const ConfigCase& c = GetParam();
  // Both ScopedEnv objects live for the whole test body, so the variables are in place before
  // NewClientConfig reads them.
  ScopedEnv clientIdEnv("KORVUN_CLIENT_ID", c.clientIdEnv);
  ScopedEnv stackDomainEnv("KORVUN_STACK_DOMAIN", c.stackDomainEnv);
  EXPECT_EQ(describe(edge::NewClientConfig(c.clientIdArg, "the-id-token", "1.2.3-dev-abc")),
            c.expected);
}

// Copied into a std::string so it can be joined with + into the expected strings.
const std::string kDefault(edge::internal::kDefaultStackDomain);

// Worked example: "a:b:t3" with stack domain D gives tenant t3, hence t3.id.D and t3.ec.D:443.
// Every success case here uses port 443. An empty tenant still succeeds, giving hosts that begin
// with ".id." and ".ec.". Blanks are not trimmed, so " t " fails on its blank, though blanks in
// other fields pass. A set argument overrides KORVUN_CLIENT_ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewClientConfigTest,
    testing::Values(
        ConfigCase{"six_fields", "a:b:t1:identity:github_idtoken:x", std::nullopt, "D",
                   "=a:b:t1:identity:github_idtoken:x|t1.id.D|t1.ec.D:443"},
        ConfigCase{"three_fields", "a:b:t3", std::nullopt, "D", "=a:b:t3|t3.id.D|t3.ec.D:443"},
        ConfigCase{"default_stack_domain", "a:b:t1", std::nullopt, std::nullopt,
                   "=a:b:t1|t1.id." + kDefault + "|t1.ec." + kDefault + ":443"},
        ConfigCase{"empty_stack_domain", "a:b:t1", std::nullopt, "", "=a:b:t1|t1.id.|t1.ec.:443"},
        ConfigCase{"empty_tenant", "a::::github_idtoken", std::nullopt, "D",
                   "=a::::github_idtoken|.id.D|.ec.D:443"},
        ConfigCase{"argument_wins_over_env", "a:b:arg", "x:y:env", "D",
                   "=a:b:arg|arg.id.D|arg.ec.D:443"},
        ConfigCase{"env_fallback", "", "x:y:env", "D", "=x:y:env|env.id.D|env.ec.D:443"},
        ConfigCase{"nothing_trimmed", " a : b : t ", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \" t \" holds \" \""},
        ConfigCase{"two_fields", "a:b", std::nullopt, "D", "!invalid Korvun Client ID value"},
        ConfigCase{"no_client_id", "", std::nullopt, "D",
                   "!unable to authenticate to Korvun Cloud without Client ID"},
        ConfigCase{"env_set_but_empty", "", "", "D", "!invalid Korvun Client ID value"}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.label; });

// A tenant or stack domain that would change the structure of the URLs naming the
// tenant's hosts (send the identity token to another host, say) is refused, quoted so
// that the message stays on one line. Fields besides the tenant are not host names.
INSTANTIATE_TEST_SUITE_P(
    HostParts, NewClientConfigTest,
    testing::Values(
        ConfigCase{"tenant_with_user_info", "korvun:x:t1.id.example.test@evil.example.test#:i:g",
                   std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant "
                   "\"t1.id.example.test@evil.example.test#\" holds \"@\""},
        ConfigCase{"tenant_with_path", "a:b:evil.test/x", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"evil.test/x\" holds \"/\""},
        ConfigCase{"tenant_with_query", "a:b:t?", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t?\" holds \"?\""},
        ConfigCase{"tenant_with_fragment", "a:b:t#", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t#\" holds \"#\""},
        ConfigCase{"tenant_with_brackets", "a:b:t[1]", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t[1]\" holds \"[\""},
        ConfigCase{"tenant_with_backslash", "a:b:evil.test\\x", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"evil.test\\\\x\" holds "
                   "\"\\\\\""},
        ConfigCase{"tenant_with_percent_escape", "a:b:evil%2etest", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"evil%2etest\" holds \"%\""},
        ConfigCase{"tenant_with_tab", "a:b:t\t1", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t\\t1\" holds \"\\t\""},
        ConfigCase{"tenant_with_line_feed", "a:b:t1\nX", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t1\\nX\" holds \"\\n\""},
        ConfigCase{"tenant_with_c1_control", "a:b:t\xc2\x85", std::nullopt, "D",
                   "!invalid Korvun Client ID value: the tenant \"t\\u0085\" holds "
                   "\"\\u0085\""},
        ConfigCase{"tenant_non_ascii", "a:b:b\xc3\xbc", std::nullopt, "D",
                   "=a:b:b\xc3\xbc|b\xc3\xbc.id.D|b\xc3\xbc.ec.D:443"},
        ConfigCase{"blanks_outside_the_tenant", " a : b :t", std::nullopt, "D",
                   "= a : b :t|t.id.D|t.ec.D:443"},
        ConfigCase{"stack_domain_with_path", "a:b:t1", std::nullopt, "evil.test/x",
                   "!invalid KORVUN_STACK_DOMAIN value: \"evil.test/x\" holds \"/\""},
        ConfigCase{"stack_domain_with_user_info", "a:b:t1", std::nullopt, "x@evil.test",
                   "!invalid KORVUN_STACK_DOMAIN value: \"x@evil.test\" holds \"@\""},
        ConfigCase{"stack_domain_with_port", "a:b:t1", std::nullopt, "evil.test:8443",
                   "!invalid KORVUN_STACK_DOMAIN value: \"evil.test:8443\" holds \":\""},
        ConfigCase{"stack_domain_with_blank", "a:b:t1", std::nullopt, "evil.test x",
                   "!invalid KORVUN_STACK_DOMAIN value: \"evil.test x\" holds \" \""},
        ConfigCase{"stack_domain_with_escape_sequence", "a:b:t1", std::nullopt, "d\x1b[2J\"",
                   "!invalid KORVUN_STACK_DOMAIN value: \"d\\x1b[2J\\\"\" holds \"\\x1b\""},
        ConfigCase{"tenant_checked_before_stack_domain", "a:b:t@", std::nullopt, "d/",
                   "!invalid Korvun Client ID value: the tenant \"t@\" holds \"@\""}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.label; });

// tenantId takes the third colon-separated field and ignores later ones. "::" has three empty
// fields and so yields "", while fewer than three fields fails. Its message differs from the one
// NewClientConfig reports for "a:b".
TEST(TenantIdTest, NeedsThreeFields) {
  EXPECT_EQ(edge::internal::tenantId("a:b:c:d").value(), "c");
  EXPECT_EQ(edge::internal::tenantId("::").value(), "");
  EXPECT_EQ(edge::internal::tenantId("a:b").error().text(), "invalid KORVUN_CLIENT_ID format");
  EXPECT_EQ(edge::internal::tenantId("").error().text(), "invalid KORVUN_CLIENT_ID format");
}

// identityType and providerKey hold outcome strings: "=" plus the value, or "!" plus the error
// text.
struct IdentityCase {
  const char* label;
  std::string clientID;
  std::string identityType;
  std::string providerKey;
};

class IdentityTypeTest : public testing::TestWithParam<IdentityCase> {};

// The type is the fifth colon-separated field (index 4), cut as is, so later fields are ignored
// and its letter case is kept. Only the four lower-case keys in these cases map to a provider
// name.
TEST_P(IdentityTypeTest, CutsFieldFourAndMapsProviderKey) {
  const IdentityCase& c = GetParam();
  // Built through ClientAccess::config and ClientAccess::client instead of NewClientConfig; only
  // the client ID argument varies between cases.
  const edge::EdgeSdkClient client =
      ClientAccess::client(ClientAccess::config(c.clientID, "", "v", "t", "D"));
  EXPECT_EQ(testsupport::outcome(ClientAccess::getIdentityType(client)), c.identityType);
  EXPECT_EQ(testsupport::outcome(ClientAccess::getIdentityTypeName(client)), c.providerKey);
}

// With fewer than five fields, both lookups fail with the same URN error, so the provider key
// reports the field-cutting error rather than its own. A type that is present but empty or
// differently cased is still cut, but then fails to map with "invalid Korvun Client Id".
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityTypeTest,
    testing::Values(
        IdentityCase{"github_six_fields", "a:b:t1:identity:github_idtoken:x", "=github_idtoken",
                     "=github"},
        IdentityCase{"gcp", "a:b:t1:identity:gcp_idtoken", "=gcp_idtoken", "=gcp"},
        IdentityCase{"gitlab", "a:b:t1:identity:gitlab_idtoken", "=gitlab_idtoken", "=gitlab"},
        IdentityCase{"terraform", "a:b:t1:identity:terraform_idtoken", "=terraform_idtoken",
                     "=terraform"},
        IdentityCase{"case_variant", "a:b:t1:identity:GitHub_IdToken", "=GitHub_IdToken",
                     "!invalid Korvun Client Id"},
        IdentityCase{"empty_field_four", "a:b:t1:identity:", "=", "!invalid Korvun Client Id"},
        IdentityCase{"four_fields", "a:b:t1:identity", "!invalid Korvun ClientID URN",
                     "!invalid Korvun ClientID URN"},
        IdentityCase{"three_fields", "a:b:t1", "!invalid Korvun ClientID URN",
                     "!invalid Korvun ClientID URN"}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return info.param.label; });

}  // namespace
