/*
 * Gzip compression over one zlib deflate stream, fed piece by piece: State owns the z_stream and
 * ends it when the GzipStream goes away, add compresses one piece and returns whatever output zlib
 * releases, and a call with `last` writes the gzip trailer. gzip() does the whole job in a single
 * add.
 */
#include "testing/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace testsvc {

struct GzipStream::State {
  z_stream stream{};
  ~State() { deflateEnd(&stream); }
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  // 15 is deflate's largest window; adding 16 asks zlib for a gzip header and trailer. The 8 is
  // zlib's default memory level.
  constexpr int kGzipWindowBits = 15 + 16;  // 16: gzip wrapper instead of zlib's
  if (deflateInit2(&state_->stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
}

GzipStream::~GzipStream() = default;

std::string GzipStream::add(std::string_view input, bool last) {
  z_stream& stream = state_->stream;
  // zlib's next_in is not const, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  int status = Z_OK;
  do {
    char buffer[16 * 1024];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
  return out;
}

std::string gzip(std::string_view data) { return GzipStream().add(data, true); }

}  // namespace testsvc
