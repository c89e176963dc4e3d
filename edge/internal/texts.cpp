/*
 * Builds the shared message texts: durations for limit messages, a server's reason phrase cut to
 * what may be shown, and an I/O failure put in words.
 */
#include "edge/internal/texts.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "edge/internal/limits.h"
#include "edge/internal/tls.h"

namespace edge::internal::texts {

std::string formatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // The test is on whole milliseconds, so 60000 gives "60 s", never minutes, and 0 gives "0 s".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string reasonPhrase(std::string_view raw) {
  std::string reason;
  for (const char c : raw) {
    // Where char is signed, bytes above 0x7F are negative and stop the loop through the first
    // test; the size test stops at the cap before a character would pass it.
    if (c < 0x20 || c > 0x7E || reason.size() == limits::kMaxReasonPhrase) break;
    reason += c;
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

std::string describe(const boost::system::error_code& error) {
  namespace asio = boost::asio;
  namespace wire = boost::beast::http;
  // A clean close, a TLS close without close_notify and Beast's end of stream all read the same to
  // a user.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == wire::error::end_of_stream) {
    return "the connection was closed";
  }
  if (error == wire::error::partial_message) {
    return "the connection was closed before the reply ended";
  }
  // Values in the SSL category are OpenSSL error codes, so OpenSSL's reason table words them.
  if (error.category() == asio::error::get_ssl_category()) {
    return tls::errorText(static_cast<unsigned long>(error.value()));
  }
  return error.message();
}

}  // namespace edge::internal::texts
