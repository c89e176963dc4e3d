#pragma once

// Reading a file of trusted certificates without ever waiting on it unbounded. The file
// is opened non-blocking, so that neither opening nor reading can hang on a FIFO.

#include <chrono>
#include <string>

#include "edge/error.h"

namespace edge::internal::trust_file {

enum class Accepts {
  kRegularFile,        // anything else is refused before it is read
  kRegularFileOrPipe,  // a pipe or FIFO too, as `SSL_CERT_FILE=<(cat ca.pem)` names
};

// How long reading a pipe may take in all.
inline constexpr std::chrono::seconds kPipeWait{10};

// The whole content of the file at `path`. A regular file is read as it is. A pipe is
// read until its writer closes it: a FIFO that has no writer fails at once with "the
// pipe has no writer", one whose writer has not finished after `pipeWait` with "the
// pipe's writer did not finish within <n> s". Other failures: the system's reason for
// an open or read that failed, "not a regular file" or "not a regular file or a pipe".
Result<std::string> read(const std::string& path, Accepts accepts,
                         std::chrono::seconds pipeWait = kPipeWait);

}  // namespace edge::internal::trust_file
