#include "cli/shell_word.h"

#include "testing/temp_dir.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct WordCase {
  std::string what;
  std::string text;
  std::string word;
};

std::ostream& operator<<(std::ostream& os, const WordCase& c) { return os << c.what; }

class ShellWordTest : public testing::TestWithParam<WordCase> {};

TEST_P(ShellWordTest, WritesExactWord) {
  EXPECT_EQ(cli::shellWord(GetParam().text), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(
    Bare, ShellWordTest,
    testing::Values(WordCase{"token", "eyJhbGci.OiJSUzI1-NiJ9.x0", "eyJhbGci.OiJSUzI1-NiJ9.x0"},
                    WordCase{"other safe characters", "a@b%c+d=e:f,g./-_", "a@b%c+d=e:f,g./-_"},
                    WordCase{"one digit", "7", "7"}));

INSTANTIATE_TEST_SUITE_P(
    Quoted, ShellWordTest,
    testing::Values(WordCase{"empty", "", "''"}, WordCase{"blank", "a b", "'a b'"},
                    WordCase{"parameter", "$HOME", "'$HOME'"},
                    WordCase{"backtick", "`id`", "'`id`'"},
                    WordCase{"double quote", R"(say "hi")", R"('say "hi"')"},
                    WordCase{"backslash", R"(C:\dir\)", R"('C:\dir\')"},
                    WordCase{"line feed", "a\nb", "'a\nb'"}, WordCase{"tilde", "~root", "'~root'"},
                    WordCase{"comment sign", "#x", "'#x'"},
                    WordCase{"one unsafe character among safe ones", "abc!", "'abc!'"},
                    WordCase{"inner single quote", "it's", R"('it'\''s')"},
                    WordCase{"lone single quote", "'", R"(''\''')"},
                    WordCase{"two single quotes", "''", R"(''\'''\''')"},
                    WordCase{"non-ASCII", "caf\xc3\xa9", "'caf\xc3\xa9'"}));

struct ExportCase {
  std::string what;
  std::string name;
  std::string value;
  std::string line;
};

std::ostream& operator<<(std::ostream& os, const ExportCase& c) { return os << c.what; }

class ShellExportLineTest : public testing::TestWithParam<ExportCase> {};

TEST_P(ShellExportLineTest, WritesExactLine) {
  EXPECT_EQ(cli::exportLine(GetParam().name, GetParam().value), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShellExportLineTest,
    testing::Values(ExportCase{"bare", "AWS_REGION", "us-east-1", "export AWS_REGION=us-east-1\n"},
                    ExportCase{"empty value", "TOKEN", "", "export TOKEN=''\n"},
                    ExportCase{"quoted value", "SECRET", "a'b c", "export SECRET='a'\\''b c'\n"},
                    ExportCase{"name with underscore and digits", "_db_2", "v",
                               "export _db_2=v\n"}));

using testsvc::TempDir;
struct RefusalCase {
  std::string what;
  std::string name;
  std::string value;
  std::optional<std::string> refusal;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.what; }

const std::string kNotAName = "its name is not a shell variable name";

class ExportRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(ExportRefusalTest, RefusesWhatAShellWouldMisread) {
  EXPECT_EQ(cli::exportRefusal(GetParam().name, GetParam().value), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportRefusalTest,
    testing::Values(
        RefusalCase{"identifier", "TOKEN", "v", std::nullopt},
        RefusalCase{"empty value", "TOKEN", "", std::nullopt},
        RefusalCase{"quoted value", "TOKEN", "a' b\n$x", std::nullopt},
        RefusalCase{"lower case, underscore and digits", "_db_2", "v", std::nullopt},
        // A shell would refuse these lines and show the value in its complaint, or
        // read them as something else.
        RefusalCase{"blank name", "A B", "v", kNotAName},
        RefusalCase{"leading digit", "1A", "v", kNotAName},
        RefusalCase{"empty name", "", "v", kNotAName},
        RefusalCase{"inner hyphen", "db-password", "v", kNotAName},
        RefusalCase{"command separator", "a;b", "v", kNotAName},
        RefusalCase{"command substitution", "$(id)", "v", kNotAName},
        RefusalCase{"non-ASCII letter", "caf\xc3\xa9", "v", kNotAName},
        RefusalCase{"line feed", "A\nB", "v", kNotAName},
        RefusalCase{"blank name and nul value", "A B", std::string(1, '\0'), kNotAName},
        // `export -p` would list every exported variable.
        RefusalCase{"option name", "-p", "x", "its name begins with \"-\""},
        RefusalCase{"double hyphen", "--", "x", "its name begins with \"-\""},
        // `export A=B=C` sets A.
        RefusalCase{"equals sign", "A=B", "C", "its name contains \"=\""},
        RefusalCase{"trailing equals sign", "A=", "C", "its name contains \"=\""},
        RefusalCase{"nul in value", "TOKEN", std::string("ab\0cd", 5),
                    "its value holds a NUL byte"},
        RefusalCase{"nul value", "TOKEN", std::string(1, '\0'), "its value holds a NUL byte"},
        RefusalCase{"nul in name", std::string("A\0B", 3), "v", "its name holds a NUL byte"}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      std::string name = info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

struct Shell {
  std::string name;
  std::string path;
};

std::ostream& operator<<(std::ostream& os, const Shell& s) { return os << s.name; }

// How the export lines in the file "$1" are evaluated. `command` keeps a line the
// shell rejects from ending the whole script: dash, following POSIX, exits a
// non-interactive shell when `export` or `eval` fails. Everything after the
// evaluation therefore runs unless the lines themselves ended the shell.
struct Evaluation {
  std::string name;
  std::string command;
};

std::ostream& operator<<(std::ostream& os, const Evaluation& e) { return os << e.name; }

const Shell kDash{"dash", "/usr/bin/dash"};
const Shell kBash{"bash", "/bin/bash"};
const Evaluation kEval{"eval", R"sh(command eval "$(cat "$1")")sh"};
const Evaluation kSourced{"sourced", R"sh(command . "$1")sh"};

// Runs `script` as `shell -c` with `params` as "$1"..., in a minimal environment.
// The timeout only bounds a shell that hangs; such a run fails its test.
testsupport::ProcessResult runScript(const Shell& shell, const std::string& locale,
                                     const std::string& script,
                                     const std::vector<std::string>& params) {
  std::vector<std::string> args{shell.path, "-c", script, shell.path};
  args.insert(args.end(), params.begin(), params.end());
  return testsupport::runProcess(shell.path, args, {"PATH=/usr/bin:/bin", "LC_ALL=" + locale},
                                 std::chrono::seconds(10));
}

std::size_t randomBelow(std::mt19937& rng, std::size_t bound) {
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng);
}

using Pieces = std::vector<std::string>;

// What values are made of, in three pools: characters written bare, shell syntax,
// and other bytes (controls, DEL, 0x80 and above). No NUL: a shell variable cannot
// hold one.
Pieces barePieces() {
  Pieces pieces;
  for (const char c : std::string("aZ09@%+=:,./-_")) pieces.emplace_back(1, c);
  return pieces;
}

Pieces syntaxPieces() {
  return {" ", "\t", "\n", "$", "`",  "'",     "\"", "\\", "*",        "?",
          "[", "]",  "{",  "}", "~",  "#",     ";",  "&",  "|",        "<",
          ">", "(",  ")",  "!", "''", "'\\''", "$(", "${", "\xc3\xa9", "\xe6\x97\xa5"};
}

Pieces otherBytes() {
  Pieces pieces;
  for (int byte = 0x01; byte <= 0xff; ++byte) {
    if (byte < 0x20 || byte >= 0x7f) pieces.emplace_back(1, static_cast<char>(byte));
  }
  return pieces;
}

// A shell identifier, unique through its numeric suffix, which also keeps it clear
// of the variables the shells themselves set ("_", "PWD", "RANDOM", ...).
std::string identifier(std::mt19937& rng, std::size_t index) {
  const std::string_view first = "abcxyzABCXYZ_";
  const std::string_view rest = "abcxyzABCXYZ_0123456789";
  std::string name(1, first[randomBelow(rng, first.size())]);
  const std::size_t more = randomBelow(rng, 7);
  for (std::size_t i = 0; i < more; ++i) name += rest[randomBelow(rng, rest.size())];
  return name + "_" + std::to_string(index);
}

// Lengths cycle through 0..12 pieces, so every batch holds empty and long values. A
// quarter of the values are made only of characters written bare; the others draw
// each piece from a pool picked at random, so that syntax is not drowned by bytes.
std::string value(std::mt19937& rng, std::size_t index) {
  static const std::vector<Pieces> pools{barePieces(), syntaxPieces(), otherBytes()};
  const bool bare = randomBelow(rng, 4) == 0;
  std::string text;
  for (std::size_t i = 0; i < index % 13; ++i) {
    const Pieces& pool = pools[bare ? 0 : randomBelow(rng, pools.size())];
    text += pool[randomBelow(rng, pool.size())];
  }
  return text;
}

// NAME=VALUE entries of `env -0` output.
std::map<std::string, std::string> parseEnvironment(const std::string& out) {
  std::map<std::string, std::string> variables;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string entry = out.substr(start, end - start);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return variables;
}

class ShellRoundTripTest
    : public testing::TestWithParam<std::tuple<Shell, Evaluation, std::string>> {};

// The evaluated lines must leave every variable exported with exactly its value's
// bytes; a child process (`env -0`) reads them back from its environment.
TEST_P(ShellRoundTripTest, ExportsExactBytes) {
  const auto& [shell, evaluation, locale] = GetParam();
  constexpr std::size_t kBatches = 6;
  constexpr std::size_t kPerBatch = 50;
  std::mt19937 rng(20240611);
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string lines;
    for (std::size_t i = 0; i < kPerBatch; ++i) {
      const std::size_t index = batch * kPerBatch + i;
      variables.emplace_back(identifier(rng, index), value(rng, index));
      lines += cli::exportLine(variables.back().first, variables.back().second);
    }
    const TempDir dir("korvun-shell");
    const fs::path linesFile = dir.write("lines", lines);
    const testsupport::ProcessResult result =
        runScript(shell, locale, evaluation.command + "\nexec /usr/bin/env -0\n",
                  {linesFile.string()});
    ASSERT_EQ(result.exitStatus, 0) << "batch " << batch << ": " << result.err;
    EXPECT_EQ(result.err, "") << "batch " << batch;
    const std::map<std::string, std::string> exported = parseEnvironment(result.out);
    for (const auto& [name, expected] : variables) {
      const auto found = exported.find(name);
      if (found == exported.end()) {
        ADD_FAILURE() << name << " not exported";
      } else {
        EXPECT_EQ(found->second, expected) << name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRoundTripTest,
                         testing::Combine(testing::Values(kDash, kBash),
                                          testing::Values(kEval, kSourced),
                                          testing::Values("C", "C.UTF-8")));

class ShellHostileNameTest : public testing::TestWithParam<std::string> {};

// Names that would make a shell run something, or refuse the line and show the value,
// never reach an export line: exportRefusal refuses each of them.
TEST_P(ShellHostileNameTest, IsRefused) {
  EXPECT_NE(cli::exportRefusal(GetParam(), "v"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Names, ShellHostileNameTest,
                         testing::Values("a;touch PWNED", "$(touch PWNED)", "`touch PWNED`", "x y",
                                         "x\ntouch PWNED", "x;exit;", "-f", "", "A=B", "'", "\\",
                                         "PATH2;", "a[$(touch PWNED)]", "x'$(touch PWNED)'"));

}  // namespace
