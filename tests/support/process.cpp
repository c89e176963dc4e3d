/*
 * Starts test programs as child processes with a fixed argument list and environment, and collects
 * their exit status and output. runProcess first builds the C argument and environment arrays,
 * then forks. The child wires its descriptors through setUpChild and execs the program, while the
 * parent reads the pipes through drain until they close or the timeout passes, then reaps the
 * child. runKorvun picks the binary and, when a launcher is named, routes the run through it.
 * korvunRunsInEmulator reads the same variable, so both agree on when the launcher is used.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

// The pointers borrow from `strings`, which must outlive them; the trailing null ends the array as
// execve requires.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes (outFd: when not -1) until they close or the deadline passes;
// false on timeout.
bool drain(int outFd, int errFd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
  std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  // `open` counts the pipes still to drain. A negative outFd starts it at one, and poll ignores
  // that slot because its descriptor is negative.
  int open = outFd < 0 ? 1 : 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so many small reads still end at the one deadline.
    if (left.count() <= 0) return false;
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file or a read error: the slot gets -1, so poll ignores it from now on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// `env` and the sanitizer settings of this process.
std::vector<std::string> withSanitizerSettings(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Points descriptor 1 where `setup` says and sets its limits and signal dispositions.
// Runs in the child between fork and exec, so it makes only async-signal-safe calls.
void setUpChild(const ChildSetup& setup, int capturingPipe) {
  switch (setup.stdoutTo) {
    case ChildStdout::kCaptured:
      dup2(capturingPipe, STDOUT_FILENO);
      break;
    case ChildStdout::kClosed:
      close(STDOUT_FILENO);
      break;
    case ChildStdout::kReaderGone: {
      int abandoned[2];
      // Exit status 126 marks a failed set-up, apart from 127 for a failed exec.
      if (pipe(abandoned) != 0) _exit(126);
      close(abandoned[0]);
      dup2(abandoned[1], STDOUT_FILENO);
      close(abandoned[1]);
      break;
    }
    case ChildStdout::kFile: {
      const int fd = open(setup.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(126);
      dup2(fd, STDOUT_FILENO);
      close(fd);
      break;
    }
  }
  if (setup.ignoreSigpipe) signal(SIGPIPE, SIG_IGN);
  if (setup.fileSizeLimit >= 0) {
    const auto limit = static_cast<rlim_t>(setup.fileSizeLimit);
    // Sets the soft and hard limit alike, so the child cannot raise it back.
    const rlimit fileSize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(126);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
  }
}

// The value of environment variable `name`, empty when it is not set.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                         const ChildSetup& setup) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the executed program. The copies dup2
  // makes onto descriptors 1 and 2 do not carry the flag, so only those survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before fork, so the child allocates nothing between fork and exec.
  std::vector<char*> argv = cStrings(args);
  const std::vector<std::string> fullEnv = withSanitizerSettings(env);
  std::vector<char*> envp = cStrings(fullEnv);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    setUpChild(setup, outPipe[1]);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends; otherwise drain would never see end of file on either pipe.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult result;
  const bool captured = setup.stdoutTo == ChildStdout::kCaptured;
  const bool finished = drain(captured ? outPipe[0] : -1, errPipe[0], result.out, result.err,
                              std::chrono::steady_clock::now() + timeout);
  // On timeout the child is killed and then reaped below; exitStatus then stays -1 even if the
  // child had just exited.
  if (!finished) kill(pid, SIGKILL);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (finished && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

ProcessResult runKorvun(const std::string& builtBinary, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                        const ChildSetup& setup) {
  const std::string named = environmentValue("KORVUN_TEST_BINARY");
  const std::string binary = named.empty() ? builtBinary : named;
  if (!korvunRunsInEmulator()) return runProcess(binary, args, env, timeout, setup);
  const std::string launcher = environmentValue("KORVUN_TEST_LAUNCHER");
  // Example: args {"korvun", "credentials", "get"} with launcher L gives L -0 korvun BINARY
  // credentials get. With empty args, the binary's path stands as the name.
  std::vector<std::string> launcherArgs{launcher, "-0", args.empty() ? binary : args[0], binary};
  if (!args.empty()) launcherArgs.insert(launcherArgs.end(), args.begin() + 1, args.end());
  return runProcess(launcher, launcherArgs, env, timeout, setup);
}

bool korvunRunsInEmulator() { return !environmentValue("KORVUN_TEST_LAUNCHER").empty(); }

}  // namespace testsupport
