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

// Runs `executable` with exactly `args` (args[0] is the name the program sees) and
// exactly `env`, standard input empty; the sanitizer settings of this process
// (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) are added when set, so that a program
// built with sanitizers runs as its test does. A process still running after
// `timeout` is killed.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the korvun binary under test like runProcess: `builtBinary` (the one this build
// made) unless the environment names another in KORVUN_TEST_BINARY, such as a
// cross-built one. When KORVUN_TEST_LAUNCHER names an emulator's path, the binary runs
// through it the way qemu-user takes it (LAUNCHER -0 NAME BINARY ARGS…), so that the
// program still sees args[0] as its name.
ProcessResult runKorvun(const std::string& builtBinary, const std::vector<std::string>& args,
                        const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether runKorvun starts the binary through an emulator, which cannot start a program
// without arguments (an empty argv): it passes the binary's path as its name instead.
bool korvunRunsInEmulator();

}  // namespace testsupport
