// korvun: prints the credentials of a server workload as shell export lines.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_options.h"
#include "cli/flag_set.h"
#include "cli/quote.h"
#include "cli/shell_word.h"
#include "edge/korvun.h"

namespace {

constexpr const char* kVersion = KORVUN_VERSION;
// The name the reports show when the argument vector has no name at position 0
// (Linux hands a program started with an empty vector an empty name).
constexpr const char* kDefaultProgramName = "korvun";

// The program name, the two command words and at least three options with their
// values: the shortest argument vector that can name the three required options. It
// is checked before anything else, so a shorter vector (a help request included)
// always gets the parameter failure report.
constexpr std::size_t kMinimumArgumentCount = 8;

// The process argument vector; parseArguments removes the two command words.
std::vector<std::string> gArgs;
cli::FlagSet gFlags;
// The two command words, saved for the command check.
std::string gCommand;
std::string gSubCommand;

// Option values, read-only once parseArguments has returned.
struct Options {
  std::string clientId;
  std::string idToken;
  std::string serverWorkloadHost;
  std::int64_t serverWorkloadPort = 0;
  std::string output;
  std::string credentialNames;
} gOptions;

// Whether descriptor 1 was closed when the process started (holdStandardDescriptors).
bool gStdoutWasClosed = false;

// Diagnostics are best effort: a failed write changes nothing.
void writeStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string programName() {
  return gArgs.empty() || gArgs[0].empty() ? kDefaultProgramName : gArgs[0];
}

[[noreturn]] void exitWith(std::string_view message, int status) {
  writeStderr(message);
  std::exit(status);
}

[[noreturn]] void exitForParameterFailure(const std::string& message) {
  exitWith(message + "\n\nusage: " + programName() +
               " credentials get <parameters>\n\nSupported parameters include:\n" +
               gFlags.listing(),
           1);
}

// Parse errors end the process with status 2, a help request with status 0.
void parseOptions() {
  const std::vector<std::string> optionArgs(gArgs.begin() + 1, gArgs.end());
  const cli::FlagSet::Outcome outcome = gFlags.parse(optionArgs);
  using Kind = cli::FlagSet::Outcome::Kind;
  if (outcome.kind != Kind::kParsed) {
    const std::string report = "Usage of " + programName() + ":\n" + gFlags.listing();
    if (outcome.kind == Kind::kHelp) exitWith(report, 0);
    exitWith(outcome.message + "\n" + report, 2);
  }
  gOptions = {gFlags.stringValue("client_id"),
              gFlags.stringValue("id_token"),
              gFlags.stringValue("server_workload_host"),
              gFlags.intValue("server_workload_port"),
              gFlags.stringValue("o"),
              gFlags.stringValue("credential_names")};
}

void parseArguments() {
  cli::defineCommandOptions(gFlags);
  if (gArgs.size() < kMinimumArgumentCount) {
    exitForParameterFailure("Required parameters not provided");
  }
  gCommand = gArgs[1];
  gSubCommand = gArgs[2];
  gArgs.erase(gArgs.begin() + 1, gArgs.begin() + 3);
  if (gCommand != "credentials" || gSubCommand != "get") {
    exitForParameterFailure("Unsupported function or command");
  }
  parseOptions();
  if (gOptions.clientId.empty() || gOptions.serverWorkloadHost.empty() ||
      gOptions.serverWorkloadPort == 0) {
    exitForParameterFailure("Required parameter(s) not provided");
  }
}

const std::string kRetrievalFailed = "unable to retrieve Credentials from Korvun Cloud: ";

edge::Result<edge::CredentialMap> getCredentials(const edge::SdkClient& client,
                                                 const std::string& host, std::uint16_t port,
                                                 const std::string& credentialNames) {
  edge::Result<edge::CredentialMap> credentials = client.Credentials(host, port, credentialNames);
  if (!credentials.ok()) {
    return edge::Error(kRetrievalFailed + credentials.error().text());
  }
  return credentials;
}

// Writes all of `text` to standard output, resuming after interrupted and partial
// writes. Fails with the cause when standard output was closed when the process
// started or a write fails (a full disk, a reader that has gone with SIGPIPE ignored).
edge::MaybeError writeStdout(std::string_view text) {
  if (gStdoutWasClosed && !text.empty()) return edge::Error("standard output is closed");
  while (!text.empty()) {
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return edge::Error(std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

// One "export NAME=VALUE" line per credential, in ascending name order, written at
// once so that a refused credential never leaves half the lines behind. A credential
// that no export line can carry fails the run (status 200) before anything is
// written; the message names it and never shows its value. Lines that cannot be
// written whole fail the run too: the caller must not take what arrived for the
// credentials.
void outputCredentialsToEnv(const edge::CredentialMap& credentials) {
  std::string lines;
  for (const auto& [name, value] : credentials) {
    if (const std::optional<std::string> refusal = cli::exportRefusal(name, value)) {
      exitWith(kRetrievalFailed + "credential " + cli::quote(name) +
                   " cannot be exported: " + *refusal + "\n",
               200);
    }
    lines += cli::exportLine(name, value);
  }
  if (const edge::MaybeError error = writeStdout(lines)) {
    exitWith(kRetrievalFailed + "cannot write the export lines: " + error->text() + "\n", 200);
  }
}

bool isClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Opens /dev/null on each of the descriptors 0, 1 and 2 that the process was started
// without, so that no file or socket opened later becomes one of them (and receives
// the export lines or the diagnostics), and records whether standard output was
// closed. Without /dev/null the descriptors stay as they are; the lines are never
// written to a descriptor 1 that was closed at start.
void holdStandardDescriptors() {
  gStdoutWasClosed = isClosed(STDOUT_FILENO);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // open() takes the lowest free descriptor: `fd`, as those below it are open.
    if (isClosed(fd) && open("/dev/null", O_RDWR) != fd) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  gArgs.assign(argv, argv + argc);
  parseArguments();
  // The OpenSSL linked into the tool is set up without the machine's configuration file:
  // that file belongs to the machine's own OpenSSL, whose version and modules may not
  // be this one's, and its settings (providers, protocol versions, suites) would change
  // what every connection offers. Reading it also costs each run about a millisecond;
  // a command line refused above never sets OpenSSL up.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  edge::Result<edge::EdgeSdkClientConfig> config =
      edge::NewClientConfig(gOptions.clientId, gOptions.idToken, kVersion);
  if (!config.ok()) {
    exitWith("Unable to authenticate to Korvun Cloud: " + config.error().text() + "\n", 100);
  }
  edge::Result<edge::EdgeSdkClient> client = config.value().Authenticate();
  if (!client.ok()) {
    exitWith("Unable to authenticate to Korvun Cloud: " + client.error().text() + "\n", 101);
  }
  // The port option holds any 64-bit value that passed the non-zero check; the
  // workload port is its low 16 bits.
  const auto port = static_cast<std::uint16_t>(gOptions.serverWorkloadPort);
  edge::Result<edge::CredentialMap> credentials =
      getCredentials(client.value(), gOptions.serverWorkloadHost, port, gOptions.credentialNames);
  if (!credentials.ok()) exitWith(credentials.error().text() + "\n", 200);
  if (gOptions.output == "env") outputCredentialsToEnv(credentials.value());
  return 0;
}
