#include "edge/internal/reply_body.h"

#include <zlib.h>

#include <algorithm>

#include "edge/internal/ascii.h"

namespace edge::http {
namespace {

// How much output one inflate step may write at most.
constexpr std::size_t kInflateStep = 64 * 1024;

bool isGzip(std::string_view contentEncoding) {
  const auto first = contentEncoding.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto last = contentEncoding.find_last_not_of(" \t");
  return equalsIgnoringCase(contentEncoding.substr(first, last - first + 1), "gzip");
}

// Resizes `text` to `size` bytes, growing its storage geometrically as appending would,
// but never past one byte over the bound, so that a body never holds more than that.
void resizeWithinBound(std::string& text, std::size_t size) {
  if (size > text.capacity()) {
    text.reserve(std::min(std::max(size, 2 * text.capacity()), kMaxReplyBodyBytes + 1));
  }
  text.resize(size);
}

Error tooLarge() { return Error("the reply is larger than 4 MiB"); }
Error inflatesTooFar() { return Error("the reply inflates to more than 4 MiB"); }

}  // namespace

// zlib's inflate over the members of a gzip stream, one after another as a gzip reader
// takes them.
class ReplyBody::Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `input` onto `out`, stopping with an error as soon as `out` would pass the
  // bound.
  MaybeError inflateOnto(std::string_view input, std::string& out) {
    if (!ready_) return Error("cannot decode the gzip-encoded reply: out of memory");
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      if (memberEnded_ && stream_.avail_in > 0) {
        inflateReset(&stream_);
        memberEnded_ = false;
      }
      const std::size_t before = out.size();
      // One byte of room past the bound shows that the bound is passed.
      const std::size_t room = std::min(kInflateStep, kMaxReplyBodyBytes + 1 - before);
      resizeWithinBound(out, before + room);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = static_cast<uInt>(room);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      out.resize(before + room - stream_.avail_out);
      if (out.size() > kMaxReplyBodyBytes) {
        out.resize(kMaxReplyBodyBytes);
        return inflatesTooFar();
      }
      if (status == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return Error("the reply's gzip data is corrupt");
      }
      // Output that filled all the room may have more behind it.
      if (stream_.avail_in == 0 && stream_.avail_out > 0) return std::nullopt;
      if (status == Z_BUF_ERROR) return std::nullopt;
    }
  }

  bool ended() const { return memberEnded_ || stream_.total_in == 0; }

 private:
  static constexpr int kGzipWindowBits = 15 + 16;  // 16: the gzip wrapper, not zlib's

  z_stream stream_{};
  bool ready_ = false;
  bool memberEnded_ = false;
};

ReplyBody::ReplyBody(std::string_view contentEncoding)
    : inflater_(isGzip(contentEncoding) ? std::make_unique<Inflater>() : nullptr) {}
ReplyBody::ReplyBody(ReplyBody&&) noexcept = default;
ReplyBody& ReplyBody::operator=(ReplyBody&&) noexcept = default;
ReplyBody::~ReplyBody() = default;

MaybeError ReplyBody::add(std::string_view received) {
  if (received.size() > kMaxReplyBodyBytes - received_) return tooLarge();
  received_ += received.size();
  if (inflater_) return inflater_->inflateOnto(received, decoded_);
  const std::size_t before = decoded_.size();
  resizeWithinBound(decoded_, before + received.size());
  std::copy(received.begin(), received.end(), decoded_.begin() + static_cast<long>(before));
  return std::nullopt;
}

MaybeError ReplyBody::finish() const {
  if (inflater_ && !inflater_->ended()) return Error("the reply ends inside its gzip data");
  return std::nullopt;
}

std::string ReplyBody::take() && { return std::move(decoded_); }

}  // namespace edge::http
