// The opener (edge/internal/transport.h) inside the private network namespace: a host
// whose first address never answers is reached at its second within the connect
// budget, and the request leaves right after the TLS handshake, not when the server's
// ACK of the client's Finished arrives.

#include "edge/internal/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "edge/internal/http.h"
#include "testing/net.h"
#include "testing/openssl_util.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "tests/support/hosts.h"
#include "tests/support/labels.h"

namespace {

using namespace std::chrono_literals;
using edge::internal::link::Clock;
using testsupport::PrintTo;
using testsvc::UniqueFd;

constexpr const char* kTwoNodeHost = "twonode.example.test";
constexpr const char* kSilentNode = "127.0.0.31";
constexpr const char* kAnsweringNode = "127.0.0.32";
constexpr const char* kSilentNameServer = "127.0.0.53";

sockaddr_in addressOf(const char* ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

UniqueFd listenOn(const char* ip, int port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = addressOf(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error(std::string("cannot listen on ") + ip + ": " + std::strerror(errno));
  }
  return fd;
}

// A node that takes no connection: its listener's queue of one is already full, so
// the kernel drops every further SYN and a connection attempt stays pending.
class SilentNode {
 public:
  explicit SilentNode(const char* ip) : listener_(listenOn(ip, 443, 0)) {
    for (int i = 0; i < 2; ++i) {
      UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      const sockaddr_in address = addressOf(ip, 443);
      ::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fillers_.push_back(std::move(filler));
    }
    std::this_thread::sleep_for(50ms);  // the fillers' handshakes complete on loopback
  }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;
};

// A hosts file that adds kTwoNodeHost, at both nodes, to the namespace's, and a
// resolv.conf that sends every other name to kSilentNameServer: copies bind-mounted in a
// mount namespace of this process alone, made once for the process, so that the other
// names still resolve as they did.
void addTwoNodeHost() {
  static const std::string failure = [] {
    std::ifstream original("/etc/hosts");
    const std::string hosts((std::istreambuf_iterator<char>(original)),
                            std::istreambuf_iterator<char>());
    static testsvc::TempDir files("korvun-transport");
    const std::string file = files
                                 .write("hosts", hosts + kSilentNode + "\t" + kTwoNodeHost + "\n" +
                                                     kAnsweringNode + "\t" + kTwoNodeHost + "\n")
                                 .string();
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }
    umount("/etc/hosts");  // the namespace's, whose file is already removed
    const std::string resolvConf =
        files
            .write("resolv.conf",
                   std::string("lookup file bind\nnameserver ") + kSilentNameServer + "\n")
            .string();
    if (mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("cannot mount the resolver's files: ") + std::strerror(errno);
    }
    return std::string();
  }();
  ASSERT_EQ(failure, "");
}

class OpenTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { addTwoNodeHost(); }

  // What opening plain TCP to `host`:443 within `connect` gives: the address connected
  // to, or the error.
  static std::string open(std::chrono::milliseconds connect, const char* host = kTwoNodeHost) {
    const edge::internal::UrlParts url{"http", host, 443, "", "", "/"};
    const auto connection =
        edge::internal::transport::open({url, nullptr, "", std::nullopt}, {connect, std::nullopt},
                                        {Clock::now() + 30s, "the exchange ended"});
    if (!connection.ok()) return "!" + connection.error().text();
    return "=" + connection.value()->link().socket().remote_endpoint().address().to_string();
  }
};

TEST_F(OpenTest, ReachesTheSecondAddressWhileTheFirstIsSilent) {
  const SilentNode silent(kSilentNode);
  const UniqueFd answering = listenOn(kAnsweringNode, 443, 8);
  EXPECT_EQ(open(2s), std::string("=") + kAnsweringNode);
}

TEST_F(OpenTest, TheBudgetBoundsEveryAttempt) {
  const SilentNode first(kSilentNode);
  const SilentNode second(kAnsweringNode);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(open(600ms), std::string("!no connection to ") + kTwoNodeHost + ":443 within 600 ms");
  // Bounded by the one budget, not by one for each attempt (which would take 1.2 s):
  // generous for a busy machine.
  EXPECT_LT(Clock::now() - start, 1s);
}

// A UDP socket on port 53 that takes queries and never answers them.
class SilentNameServer {
 public:
  SilentNameServer() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in address = addressOf(kSilentNameServer, 53);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("cannot bind the name server: ") + std::strerror(errno));
    }
  }

 private:
  UniqueFd socket_;
};

// A name lookup that runs out quotes the connection's limit, not the time left of it.
TEST_F(OpenTest, ALookupThatRunsOutQuotesTheLimit) {
  const SilentNameServer nameServer;
  EXPECT_EQ(open(400ms, "nowhere.example.test"),
            "!could not resolve host \"nowhere.example.test\": no answer within 400 ms");
}

// A TLS 1.3 server that sends no session tickets, so that nothing it writes after the
// handshake carries an ACK of the client's Finished before its delayed-ACK timer runs
// out. It answers one request and records how long after its handshake the request
// began to arrive.
class TicketlessServer {
 public:
  explicit TicketlessServer(const std::string& host)
      : listener_(testsvc::listenTcp(host, 443)),
        context_(testsvc::openssl::checked(SSL_CTX_new(TLS_server_method()), "SSL_CTX_new")) {
    const testsvc::TestCa::Issued issued = testsvc::TestCa::shared().issue({host});
    const auto certificate = testsvc::openssl::certificateFromPem(issued.certificatePem);
    const auto key = testsvc::openssl::keyFromPem(issued.privateKeyPem);
    testsvc::openssl::check(SSL_CTX_use_certificate(context_.get(), certificate.get()) == 1 &&
                                SSL_CTX_use_PrivateKey(context_.get(), key.get()) == 1 &&
                                SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION) ==
                                    1 &&
                                SSL_CTX_set_num_tickets(context_.get(), 0) == 1,
                            "setting up the ticketless server");
    thread_ = std::thread([this] { serveOne(); });
  }
  ~TicketlessServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  // From the end of the server's handshake to the first bytes of the request.
  std::chrono::microseconds requestDelay() const { return std::chrono::microseconds(delay_); }

 private:
  void serveOne() {
    pollfd wait{listener_.get(), POLLIN, 0};
    if (poll(&wait, 1, 10'000) <= 0) return;
    const UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
    if (connection.get() < 0) return;
    const testsvc::openssl::SslPtr ssl(SSL_new(context_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
    const Clock::time_point handshakeDone = Clock::now();
    char buffer[4096];
    if (SSL_read(ssl.get(), buffer, sizeof buffer) <= 0) return;
    delay_ =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - handshakeDone).count();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
    SSL_shutdown(ssl.get());
  }

  UniqueFd listener_;
  testsvc::openssl::SslContextPtr context_;
  std::atomic<long> delay_{-1};
  std::thread thread_;
};

class RequestTimingTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { testsvc::trustSharedCaInThisProcess(); }
};

// Without TCP_NODELAY the request waits behind the unacknowledged Finished until the
// server's delayed ACK, 40 ms on Linux; sent at once, it arrives within a fraction of
// that even on a busy machine.
TEST_F(RequestTimingTest, RequestFollowsTheHandshakeAtOnce) {
  const TicketlessServer server(testsupport::kIdpHost);
  const auto request =
      edge::internal::http::Request::create("GET",
                                            std::string("https://") + testsupport::kIdpHost + "/");
  ASSERT_TRUE(request.ok());
  const auto response =
      edge::internal::http::send(request.value(), edge::internal::http::kTokenExchangeClient, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response.value().body, "{}");
  EXPECT_GE(server.requestDelay(), 0us);
  EXPECT_LT(server.requestDelay(), 20ms);
}

}  // namespace
