// Runs the real korvun binary and compares standard error and the exit status byte
// for byte. KORVUN_TEST_BINARY and KORVUN_TEST_LAUNCHER run another build of it
// (testsupport::runKorvun), as scripts/test-arm64.sh does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/invocation.h"
#include "tests/support/labels.h"
#include "tests/support/process.h"

namespace {

using testsupport::invocation;
using testsupport::PrintTo;

const std::string kProgram = "./bin/korvun-under-test";

const std::string kListing =
    "  -client_id string\n"
    "    \tKorvun Edge SDK Client ID URN (required)\n"
    "  -credential_names string\n"
    "    \tCredential Names to retrieve (comma separated) (default \"TOKEN\")\n"
    "  -id_token string\n"
    "    \tOIDC Identity Token\n"
    "  -o string\n"
    "    \tOutput Format (env) (default \"env\")\n"
    "  -server_workload_host string\n"
    "    \tServer Workload Host (required)\n"
    "  -server_workload_port int\n"
    "    \tServer Workload Port (required)\n";

std::string parameterFailure(const std::string& message, const std::string& program = kProgram) {
  return message + "\n\nusage: " + program +
         " credentials get <parameters>\n\nSupported parameters include:\n" + kListing;
}

std::string parseFailure(const std::string& message) {
  return message + "\nUsage of " + kProgram + ":\n" + kListing;
}

struct CliCase {
  const char* label;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // besides PATH
  int status;
  std::string err;
};

class KorvunCliTest : public testing::TestWithParam<CliCase> {};

TEST_P(KorvunCliTest, ReportsExactly) {
  const CliCase& c = GetParam();
  std::vector<std::string> args{kProgram};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  env.insert(env.end(), c.env.begin(), c.env.end());

  const testsupport::ProcessResult result = testsupport::runKorvun(KORVUN_BINARY, args, env);
  EXPECT_EQ(result.exitStatus, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
}

using Args = std::vector<std::string>;
const Args kValid{"-client_id", "a:b", "-server_workload_host", "h", "-server_workload_port", "1"};

Args withCommand(const Args& options, const std::string& command = "credentials",
                 const std::string& sub = "get") {
  Args args{command, sub};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// An identity token, then `extra`, for whole invocations. The exact report compared
// shows that the token is not repeated.
Args withIdToken(const Args& extra = {}) {
  Args options{"-id_token", "gitlab-id-jwt-M5p"};
  options.insert(options.end(), extra.begin(), extra.end());
  return options;
}
const std::string kGitLabClientId = "urn:korvun:t1:identity:gitlab_idtoken";

INSTANTIATE_TEST_SUITE_P(
    Cases, KorvunCliTest,
    testing::Values(
        CliCase{"six_entries_are_too_few",
                {"credentials", "get", "-client_id=a", "-server_workload_host=h",
                 "-server_workload_port=1"},
                {},
                1,
                parameterFailure("Required parameters not provided")},
        CliCase{"help_before_count_check",
                {"-h"},
                {},
                1,
                parameterFailure("Required parameters not provided")},
        CliCase{"reaches_configuration",
                withCommand(kValid),
                {},
                100,
                "Unable to authenticate to Korvun Cloud: invalid Korvun Client ID value\n"},
        CliCase{"singular_command",
                withCommand(kValid, "credential"),
                {},
                1,
                parameterFailure("Unsupported function or command")},
        CliCase{"capitalised_command",
                withCommand(kValid, "Credentials"),
                {},
                1,
                parameterFailure("Unsupported function or command")},
        CliCase{"wrong_sub_command",
                withCommand(kValid, "credentials", "GET"),
                {},
                1,
                parameterFailure("Unsupported function or command")},
        CliCase{"list_sub_command_with_an_identity_token",
                invocation(kGitLabClientId, withIdToken(), "list"),
                {},
                1,
                parameterFailure("Unsupported function or command")},
        CliCase{"undefined_option_with_an_identity_token",
                invocation(kGitLabClientId, withIdToken({"-x=1"})),
                {},
                2,
                parseFailure("flag provided but not defined: -x")},
        CliCase{"client_id_without_tenant_with_an_identity_token",
                invocation("urn:korvun", withIdToken()),
                {},
                100,
                "Unable to authenticate to Korvun Cloud: invalid Korvun Client ID value\n"},
        CliCase{"port_zero",
                withCommand({"-client_id", "a:b", "-server_workload_host", "h",
                             "-server_workload_port", "0"}),
                {},
                1,
                parameterFailure("Required parameter(s) not provided")},
        CliCase{"empty_client_id",
                withCommand({"-client_id=", "-server_workload_host", "h", "-server_workload_port",
                             "1"}),
                {},
                1,
                parameterFailure("Required parameter(s) not provided")},
        CliCase{"client_id_only_in_environment",
                withCommand({"-server_workload_host", "h", "-server_workload_port", "1", "-o",
                             "env"}),
                {"KORVUN_CLIENT_ID=a:b:t1:i:github_idtoken"},
                1,
                parameterFailure("Required parameter(s) not provided")},
        CliCase{"stray_word_stops_parsing",
                withCommand({"stray", "-client_id", "a:b", "-server_workload_host", "h",
                             "-server_workload_port", "1"}),
                {},
                1,
                parameterFailure("Required parameter(s) not provided")},
        CliCase{"double_dash_stops_parsing",
                withCommand({"--", "-client_id", "a:b", "-server_workload_host", "h",
                             "-server_workload_port", "1"}),
                {},
                1,
                parameterFailure("Required parameter(s) not provided")},
        CliCase{"two_hyphens_and_last_value_wins",
                withCommand({"--client_id=a:b:t1:i:github_idtoken", "--server_workload_host=h",
                             "--server_workload_port=0x1F90", "-client_id", "a:b"}),
                {},
                100,
                "Unable to authenticate to Korvun Cloud: invalid Korvun Client ID value\n"},
        CliCase{"octal_port_does_not_parse",
                withCommand({"-client_id", "a:b", "-server_workload_host", "h",
                             "-server_workload_port", "08080"}),
                {},
                2,
                parseFailure(
                    "invalid value \"08080\" for flag -server_workload_port: parse error")},
        CliCase{"port_out_of_range",
                withCommand({"-client_id", "a", "-server_workload_host", "h",
                             "--server_workload_port=-9223372036854775809"}),
                {},
                2,
                parseFailure("invalid value \"-9223372036854775809\" for flag "
                             "-server_workload_port: value out of range")},
        CliCase{"port_value_quoted",
                withCommand({"-client_id", "a", "-server_workload_host", "h",
                             "-server_workload_port", "1\xff\n\"\\"}),
                {},
                2,
                parseFailure("invalid value \"1\\xff\\n\\\"\\\\\" for flag "
                             "-server_workload_port: parse error")},
        CliCase{"three_hyphens",
                withCommand({"---client_id=a", "-server_workload_host", "h",
                             "-server_workload_port", "1"}),
                {},
                2,
                parseFailure("bad flag syntax: ---client_id=a")},
        CliCase{"unknown_option",
                withCommand({"-x=1", "-client_id", "a", "-server_workload_host", "h"}),
                {},
                2,
                parseFailure("flag provided but not defined: -x")},
        CliCase{"missing_value",
                withCommand({"-client_id", "a", "-server_workload_host", "h", "--o"}),
                {},
                2,
                parseFailure("flag needs an argument: -o")},
        CliCase{"help",
                withCommand({"-client_id", "a", "-h", "-server_workload_host", "h"}),
                {},
                0,
                "Usage of " + kProgram + ":\n" + kListing},
        CliCase{"help_with_value",
                withCommand({"--help=yes", "-client_id", "a", "-server_workload_host", "h"}),
                {},
                0,
                "Usage of " + kProgram + ":\n" + kListing}),
    [](const testing::TestParamInfo<CliCase>& info) { return info.param.label; });

TEST(KorvunCliEmptyArgvTest, NamesTheProgramKorvun) {
  if (testsupport::korvunRunsInEmulator()) GTEST_SKIP() << "an emulator gives argv a name";
  const testsupport::ProcessResult result =
      testsupport::runKorvun(KORVUN_BINARY, {}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, parameterFailure("Required parameters not provided", "korvun"));
}

}  // namespace
