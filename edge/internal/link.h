#pragma once

// One TCP connection and the event loop that drives it on the calling thread, each
// wait bounded by a deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace edge::internal::link {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

// A point in time and what a step still waiting then fails with.
struct Deadline {
  Clock::time_point at;
  std::string timeoutText;
};

// `step`, unless `exchange` ends first.
inline Deadline earlier(Deadline step, const Deadline& exchange) {
  return step.at < exchange.at ? std::move(step) : exchange;
}

// How a wait ended: in time with `error` (success when clear), or at the deadline.
struct Outcome {
  bool timedOut = false;
  boost::system::error_code error;
};

// An operation still pending at its deadline is ended by closing the socket.
class Link {
 public:
  tcp::socket& socket() { return socket_; }
  boost::asio::io_context& io() { return io_; }

  // Runs the operation `start` begins with the completion handler it is handed.
  template <typename Start>
  Outcome await(const Deadline& deadline, Start start) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code error, auto&&...) { result = error; });
    io_.restart();
    io_.run_until(deadline.at);
    if (result) return Outcome{false, *result};
    close();
    io_.restart();
    io_.run();  // the closed socket's operation completes at once, aborted
    return Outcome{true, {}};
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::io_context io_{1};
  tcp::socket socket_{io_};
};

}  // namespace edge::internal::link
