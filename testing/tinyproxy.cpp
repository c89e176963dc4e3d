/*
 * Runs tinyproxy as a child process for tests and reads back what it logged. start checks the
 * credentials and makes the object with a temporary directory. spawn writes the configuration
 * there and launches the proxy with its output redirected into the same directory; start then
 * polls until the port accepts connections or the child exits. reapIfExited, terminate and the
 * destructor share the child's pid, where -1 means nothing is left to wait for.
 */
#include "testing/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "testing/net.h"
#include "testing/wait.h"

// Passed to posix_spawn so that the proxy inherits this process's environment.
extern char** environ;

namespace testsvc {
namespace {

constexpr const char* kExecutable = "/usr/bin/tinyproxy";
constexpr const char* kConfigFile = "tinyproxy.conf";
constexpr const char* kLogFile = "tinyproxy.log";
constexpr const char* kOutputFile = "tinyproxy.out";
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kTerminateTimeout = std::chrono::seconds(3);

// What tinyproxy's configuration parser accepts for BasicAuth credentials.
bool isCredentialWord(const std::string& word) {
  // Empty words and any other character, ':' and spaces included, are refused: "user-1" passes, "a
  // b" does not.
  return !word.empty() && word.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyz"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789-._") == std::string::npos;
}

// LogLevel Connect is the quietest level that logs each request line.
std::string configuration(const Tinyproxy::Options& options, const std::string& logFile) {
  std::ostringstream text;
  text << "Listen " << resolveAddress(options.host) << "\n"
       << "Port " << options.port << "\n"
       << "LogFile \"" << logFile << "\"\n"
       << "LogLevel Connect\n"
       << "Timeout 30\n"
       << "MaxClients 20\n"
       << "Allow 127.0.0.0/8\n"
       << "ConnectPort 443\n";
  // Credentials are written unquoted, which is why start admits only isCredentialWord characters:
  // a space would split them into more words.
  if (options.basicAuth) {
    text << "BasicAuth " << options.basicAuth->first << " " << options.basicAuth->second << "\n";
  }
  return text.str();
}

// A file that cannot be opened gives an empty string rather than an error, so diagnostics still
// works before tinyproxy has written anything.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The request line of a tinyproxy log line such as
// "CONNECT   Dec 15 04:21:33.335 [8974]: Request (file descriptor 5): GET http://… HTTP/1.1".
std::optional<std::string> requestLineOf(const std::string& logLine) {
  static constexpr std::string_view kMarker = "]: Request (file descriptor ";
  const std::size_t marker = logLine.find(kMarker);
  if (marker == std::string::npos) return std::nullopt;
  const std::size_t end = logLine.find("): ", marker + kMarker.size());
  if (end == std::string::npos) return std::nullopt;
  return logLine.substr(end + 3);
}

class SpawnFileActions {
 public:
  // Throwing here means the destructor only ever runs on initialised actions.
  SpawnFileActions() {
    if (posix_spawn_file_actions_init(&actions_) != 0) {
      throw std::runtime_error("posix_spawn_file_actions_init");
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Standard input from /dev/null, standard output and error to `output`, and no other
  // descriptor inherited: a listening socket of this process left open in the proxy
  // would keep its port taken after the service owning it has ended.
  void redirectStandardStreams(const std::string& output) {
    check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_addopen(&actions_, 1, output.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600));
    check(posix_spawn_file_actions_adddup2(&actions_, 1, 2));
    // Closes every descriptor from 3 upward in the child.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  // The posix_spawn functions return an error number instead of setting errno, so rc itself goes
  // into the exception.
  static void check(int rc) {
    if (rc != 0) {
      throw std::system_error(rc, std::generic_category(), "posix_spawn file action");
    }
  }

  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::unique_ptr<Tinyproxy> Tinyproxy::start(Options options) {
  if (options.basicAuth && !(isCredentialWord(options.basicAuth->first) &&
                             isCredentialWord(options.basicAuth->second))) {
    throw std::invalid_argument(
        "tinyproxy takes only letters, digits, '-', '.' and '_' in credentials");
  }
  std::unique_ptr<Tinyproxy> proxy(
      new Tinyproxy(std::move(options), std::make_unique<TempDir>("testsvc-tinyproxy")));
  proxy->spawn();
  const std::string address = resolveAddress(proxy->options_.host);
  const int port = proxy->options_.port;
  // The wait also ends when the child has exited, so a proxy that fails at once does not hold
  // start for the full ten seconds; pid_ then tells the two cases apart.
  const bool listening =
      waitUntil([&] { return proxy->reapIfExited() || acceptsConnections(address, port); },
                kStartTimeout);
  // diagnostics is read before the throw; the unique_ptr then destroys the proxy, and its
  // destructor stops a child that is still running.
  if (!listening || proxy->pid_ < 0) {
    throw std::runtime_error("tinyproxy did not start on " + proxy->options_.host + ":" +
                             std::to_string(port) + "\n" + proxy->diagnostics());
  }
  return proxy;
}

Tinyproxy::Tinyproxy(Options options, std::unique_ptr<TempDir> directory)
    : options_(std::move(options)), directory_(std::move(directory)) {}

Tinyproxy::~Tinyproxy() { terminate(); }

void Tinyproxy::spawn() {
  // The log path is fixed first because the configuration names it.
  const std::string log = (directory_->path() / kLogFile).string();
  const std::string config = directory_->write(kConfigFile, configuration(options_, log)).string();
  SpawnFileActions actions;
  actions.redirectStandardStreams((directory_->path() / kOutputFile).string());
  // -d: stay in the foreground, so that the child is tinyproxy itself.
  const char* argv[] = {kExecutable, "-d", "-c", config.c_str(), nullptr};
  const int rc =
      posix_spawn(&pid_, kExecutable, actions.get(), nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) {
    // pid_ is not relied on after a failed spawn; -1 keeps terminate from signalling it.
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), std::string("cannot run ") + kExecutable);
  }
}

bool Tinyproxy::reapIfExited() {
  if (pid_ < 0) return true;
  const pid_t reaped = waitpid(pid_, nullptr, WNOHANG);
  // 0 means the child is still running, and EINTR is retried on the next poll; any other result
  // leaves no child to wait for.
  if (reaped == 0 || (reaped < 0 && errno == EINTR)) return false;
  pid_ = -1;  // reaped, or not our child any more (ECHILD): nothing left to wait for
  return true;
}

void Tinyproxy::terminate() {
  if (pid_ < 0) return;
  // kill fails once the process is gone; otherwise reapIfExited is polled for up to three seconds.
  if (kill(pid_, SIGTERM) == 0 && waitUntil([this] { return reapIfExited(); }, kTerminateTimeout)) {
    return;
  }
  // The blocking waitpid reaps the killed child so that it does not stay a zombie; pid_ is cleared
  // even when kill failed.
  if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Tinyproxy::url() const {
  std::string credentials;
  if (options_.basicAuth) {
    credentials = options_.basicAuth->first + ":" + options_.basicAuth->second + "@";
  }
  return "http://" + credentials + options_.host + ":" + std::to_string(options_.port);
}

std::vector<std::string> Tinyproxy::requestLines() const {
  std::vector<std::string> lines;
  std::istringstream log(readFile(directory_->path() / kLogFile));
  // Lines without the request marker, such as start-up messages, are skipped.
  for (std::string line; std::getline(log, line);) {
    if (auto requestLine = requestLineOf(line)) lines.push_back(std::move(*requestLine));
  }
  return lines;
}

std::string Tinyproxy::diagnostics() const {
  return "output:\n" + readFile(directory_->path() / kOutputFile) + "log:\n" +
         readFile(directory_->path() / kLogFile);
}

}  // namespace testsvc
