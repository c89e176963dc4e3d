#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace testsvc {

// gzip compression of a stream given piece by piece, for bodies too large to hold
// whole.
class GzipStream {
 public:
  // Throws std::runtime_error when zlib cannot start.
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes that `input` adds to the stream; with `last`, the stream's end
  // as well.
  std::string add(std::string_view input, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `data` gzip-compressed whole.
std::string gzip(std::string_view data);

}  // namespace testsvc
