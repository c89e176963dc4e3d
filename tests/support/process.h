#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitStatus = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Where a child's standard output goes.
enum class ChildStdout {
  kCaptured,    // a pipe read into ProcessResult::out
  kClosed,      // nowhere: the child starts without descriptor 1
  kReaderGone,  // a pipe whose reading end is closed before the child starts
  kFile,        // ChildSetup::file, opened for writing and truncated
};

// How the child starts, besides its arguments and environment.
struct ChildSetup {
  ChildStdout stdoutTo = ChildStdout::kCaptured;
  std::string file{};          // for ChildStdout::kFile
  bool ignoreSigpipe = false;  // SIGPIPE ignored, so a write to kReaderGone fails
  long fileSizeLimit = -1;     // RLIMIT_FSIZE in bytes when not negative, with
                               // SIGXFSZ ignored, so a write beyond it fails
};

// Runs `executable` with exactly `args` (args[0] is the name the program sees) and
// exactly `env`, standard input empty; the sanitizer settings of this process
// (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) are added when set, so that a program
// built with sanitizers runs as its test does. A process still running after
// `timeout` is killed. `setup` says where standard output goes and which limits and
// signal dispositions the process starts with.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const ChildSetup& setup = {});

// Runs the korvun binary under test like runProcess: `builtBinary` (the one this build
// made) unless the environment names another in KORVUN_TEST_BINARY, such as a
// cross-built one. When KORVUN_TEST_LAUNCHER names an emulator's path, the binary runs
// through it the way qemu-user takes it (LAUNCHER -0 NAME BINARY ARGS…), so that the
// program still sees args[0] as its name.
ProcessResult runKorvun(const std::string& builtBinary, const std::vector<std::string>& args,
                        const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        const ChildSetup& setup = {});

// Whether runKorvun starts the binary through an emulator, which cannot start a program
// without arguments (an empty argv): it passes the binary's path as its name instead.
bool korvunRunsInEmulator();

}  // namespace testsupport
