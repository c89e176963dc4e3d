#pragma once

// Texts that messages of several exchanges share: durations as limits are quoted, a
// server's reason phrase cut to what may be shown, and an I/O failure in words.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace edge::internal::texts {

// "30 s", or "1500 ms" for a duration that is no whole number of seconds.
std::string formatDuration(std::chrono::milliseconds duration);

// The reason phrase as messages may show it: cut at the first character that is not
// printable ASCII, at most limits::kMaxReasonPhrase characters, without trailing blanks.
std::string reasonPhrase(std::string_view raw);

// An I/O failure in words: OpenSSL's reason for a TLS failure, the system's text
// otherwise.
std::string describe(const boost::system::error_code& error);

}  // namespace edge::internal::texts
