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

}  // namespace testsupport
