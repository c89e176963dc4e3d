#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Kind = cli::FlagSet::Outcome::Kind;

// Every parse case runs against this set: -o (string, default "env") and
// -port (int, default 0).
cli::FlagSet makeFlags() {
  cli::FlagSet flags;
  flags.defineString("o", "env", "Output Format (env)");
  flags.defineInt("port", 0, "Port");
  return flags;
}

struct ParseCase {
  std::vector<std::string> args;
  Kind kind;
  std::string message;
  std::string o;  // value of -o afterwards
  int64_t port;   // value of -port afterwards
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  if (c.args.empty()) return os << "(no arguments)";
  for (const std::string& arg : c.args) os << '[' << arg << ']';
  return os;
}

ParseCase parsed(std::vector<std::string> args, std::string o, int64_t port) {
  return {std::move(args), Kind::kParsed, "", std::move(o), port};
}
ParseCase help(std::vector<std::string> args, std::string o = "env") {
  return {std::move(args), Kind::kHelp, "", std::move(o), 0};
}
ParseCase error(std::vector<std::string> args, std::string message, std::string o = "env") {
  return {std::move(args), Kind::kError, std::move(message), std::move(o), 0};
}

class FlagSetParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetParseTest, ParsesArguments) {
  cli::FlagSet flags = makeFlags();
  const cli::FlagSet::Outcome outcome = flags.parse(GetParam().args);
  EXPECT_EQ(outcome.kind, GetParam().kind);
  EXPECT_EQ(outcome.message, GetParam().message);
  EXPECT_EQ(flags.stringValue("o"), GetParam().o);
  EXPECT_EQ(flags.intValue("port"), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FlagSetParseTest,
    testing::Values(parsed({}, "env", 0), parsed({"-o", "json"}, "json", 0),
                    parsed({"--o", "json", "-port=8080"}, "json", 8080),
                    parsed({"-o=json", "--port", "0x10"}, "json", 16), parsed({"-o=a=b"}, "a=b", 0),
                    parsed({"-o="}, "", 0), parsed({"-o", ""}, "", 0),
                    parsed({"-o", "-port", "-port", "-5"}, "-port", -5),
                    parsed({"-o", "--"}, "--", 0),
                    parsed({"-o", "a", "--o=b", "-port=1", "-port", "2"}, "b", 2)));

INSTANTIATE_TEST_SUITE_P(Stops, FlagSetParseTest,
                         testing::Values(parsed({"-o", "a", "", "-o", "b"}, "a", 0),
                                         parsed({"-o", "a", "-", "-o", "b"}, "a", 0),
                                         parsed({"-o", "a", "file", "-o", "b"}, "a", 0),
                                         parsed({"-o", "a", "--", "-o", "b"}, "a", 0),
                                         parsed({"--", "--", "-port=1"}, "env", 0),
                                         parsed({"file", "---o", "-nope", "-port=x", "-o"}, "env",
                                                0),
                                         parsed({"--", "-h"}, "env", 0)));

INSTANTIATE_TEST_SUITE_P(Help, FlagSetParseTest,
                         testing::Values(help({"-h"}), help({"--h"}), help({"-help"}),
                                         help({"--help"}), help({"--help=yes"}), help({"-h="}),
                                         help({"-o", "a", "-help", "-o", "b"}, "a"),
                                         help({"-h", "-nope"}), help({"-help", "-port"})));

INSTANTIATE_TEST_SUITE_P(
    Errors, FlagSetParseTest,
    testing::Values(
        error({"---o", "x"}, "bad flag syntax: ---o"), error({"---"}, "bad flag syntax: ---"),
        error({"-=x"}, "bad flag syntax: -=x"), error({"--=x"}, "bad flag syntax: --=x"),
        error({"---help"}, "bad flag syntax: ---help"),
        error({"-nope"}, "flag provided but not defined: -nope"),
        error({"--nope=1", "-h"}, "flag provided but not defined: -nope"),
        error({"-o", "a", "-hh", "-o", "b"}, "flag provided but not defined: -hh", "a"),
        error({"-o"}, "flag needs an argument: -o"),
        error({"--port"}, "flag needs an argument: -port"),
        error({"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"),
        error({"-port="}, R"(invalid value "" for flag -port: parse error)"),
        error({"--port=1\t\"2"}, R"(invalid value "1\t\"2" for flag -port: parse error)"),
        error({"-port", "-9223372036854775809"},
              R"(invalid value "-9223372036854775809" for flag -port: value out of range)"),
        error({"-port=-h"}, R"(invalid value "-h" for flag -port: parse error)"),
        error({"-port", "x", "-h"}, R"(invalid value "x" for flag -port: parse error)")));

TEST(FlagSetListingTest, ListsOptionsByNameWithDefaults) {
  cli::FlagSet flags;
  flags.defineString("o", "env", "Output Format (env)");
  flags.defineInt("server_workload_port", 0, "Server Workload Port (required)");
  flags.defineInt("retries", 5, "Retries");
  flags.defineInt("offset", -3, "Offset");
  flags.defineString("name", "", "Name");
  flags.defineString("Label", "tab\there", "Label");
  EXPECT_EQ(flags.listing(),
            "  -Label string\n"
            "    \tLabel (default \"tab\\there\")\n"
            "  -name string\n"
            "    \tName\n"
            "  -o string\n"
            "    \tOutput Format (env) (default \"env\")\n"
            "  -offset int\n"
            "    \tOffset (default \"-3\")\n"
            "  -retries int\n"
            "    \tRetries (default \"5\")\n"
            "  -server_workload_port int\n"
            "    \tServer Workload Port (required)\n");
}

TEST(FlagSetMisuseTest, RejectsRedefinitionAndUnknownOrMistypedLookups) {
  cli::FlagSet flags = makeFlags();
  EXPECT_THROW(flags.defineInt("o", 1, "again"), std::logic_error);
  EXPECT_THROW(flags.stringValue("nope"), std::logic_error);
  EXPECT_THROW(flags.stringValue("port"), std::logic_error);
  EXPECT_THROW(flags.intValue("o"), std::logic_error);
  EXPECT_EQ(flags.stringValue("o"), "env");
}

}  // namespace
