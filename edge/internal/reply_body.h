#pragma once

// A reply body as it arrives, whatever carries it: the bytes received (transfer framing
// already removed) and, for a gzip-encoded reply, the bytes they inflate to are each
// bounded, and counted as they come, so that a reply can never take more memory than
// the bound and one piece of input.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::http {

// The most a reply body may hold, as received and once decoded: 4 MiB.
inline constexpr std::size_t kMaxReplyBodyBytes = 4 * 1024 * 1024;

class ReplyBody {
 public:
  // `contentEncoding`: the reply's Content-Encoding; "gzip" (any case, blanks around
  // it) is decoded, anything else is kept as received.
  explicit ReplyBody(std::string_view contentEncoding);
  ReplyBody(ReplyBody&&) noexcept;
  ReplyBody& operator=(ReplyBody&&) noexcept;
  ~ReplyBody();

  // Takes the next bytes received. Fails with "the reply is larger than 4 MiB" or "the
  // reply inflates to more than 4 MiB" once a bound is passed, or when the gzip data is
  // corrupt.
  MaybeError add(std::string_view received);

  // Fails when the reply ended inside its gzip data.
  MaybeError finish() const;

  // The decoded body so far.
  std::string take() &&;

 private:
  class Inflater;

  std::size_t received_ = 0;
  std::string decoded_;
  std::unique_ptr<Inflater> inflater_;  // null when the body is kept as received
};

}  // namespace edge::http
