// Name resolution with c-ares inside the private network namespace. Each test gives
// the resolver its own /etc/hosts and /etc/resolv.conf, bind-mounted over the system's
// in a mount namespace of this process alone, and a name server on loopback that
// receives queries and never answers: what resolves does so from the hosts file.

#include "edge/internal/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/support/labels.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrintTo;

constexpr const char* kSilentServer = "127.0.0.53";

// A deadline `limit` from now, quoting it as the connection's does.
edge::internal::link::Deadline within(std::chrono::milliseconds limit) {
  return {edge::internal::link::Clock::now() + limit,
          "no answer within " + std::to_string(limit.count()) + " ms"};
}

// A UDP socket on port 53 that takes queries and never answers them.
class SilentNameServer {
 public:
  SilentNameServer() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, kSilentServer, &address.sin_addr);
    bound_ = socket_ >= 0 &&
             ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~SilentNameServer() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool bound() const { return bound_; }

  // The queries that have arrived and not been counted before.
  int queriesReceived() {
    int count = 0;
    char buffer[512];
    while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
  }

 private:
  int socket_;
  bool bound_ = false;
};

class ResolveTest : public testing::Test {
 protected:
  // The mounts below are made in a mount namespace of this process's own, so no other
  // process, the one that started the test included, ever sees them. The hosts file
  // that scripts/netns-run.sh mounted is taken away first: its file is already removed,
  // and nothing can be mounted over a removed file.
  static void SetUpTestSuite() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setUpError_ = std::string(
                        "cannot make a private mount namespace (run the test inside "
                        "scripts/netns-run.sh): ") +
                    std::strerror(errno);
      return;
    }
    umount("/etc/hosts");
  }

  void SetUp() override {
    ASSERT_EQ(setUpError_, "");
    ASSERT_TRUE(nameServer_.bound()) << std::strerror(errno);
  }

  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount(it->c_str());
  }

  // Replaces the system file `target` with one holding `content` while the test runs.
  void replaceFile(const std::string& target, const std::string& content) {
    const std::string file = files_.write(std::to_string(mounted_.size()), content).string();
    ASSERT_EQ(mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
        << target << ": " << std::strerror(errno);
    mounted_.push_back(target);
  }

  void useHostsAndResolvConf(const std::string& hosts, const std::string& resolvConf) {
    replaceFile("/etc/hosts", hosts);
    replaceFile("/etc/resolv.conf", resolvConf);
  }

  SilentNameServer nameServer_;

 private:
  static inline std::string setUpError_;
  testsvc::TempDir files_{"korvun-resolve"};
  std::vector<std::string> mounted_;
};

const std::string kHosts =
    "127.0.0.1\tlocalhost\n"
    "127.0.0.21\tapp.example.test app\n"
    "2001:db8::5\tsix.example.test\n"
    "2001:db8::7\tdual.example.test\n"
    "127.0.0.22\tdual.example.test\n"
    "127.0.0.23\tdual.example.test\n";
// The hosts file first whatever the machine's nsswitch.conf says (c-ares reads that
// file only when resolv.conf sets no lookup order).
const std::string kSilentResolvConf =
    std::string("lookup file bind\nnameserver ") + kSilentServer + "\n";

struct HostsCase {
  const char* label;
  std::string host;
  std::vector<std::string> expected;
};

class ResolveFromHostsTest : public ResolveTest, public testing::WithParamInterface<HostsCase> {};

TEST_P(ResolveFromHostsTest, AnswersWithoutAskingTheNameServer) {
  useHostsAndResolvConf(kHosts, kSilentResolvConf);
  const auto addresses = edge::internal::resolve::addresses(GetParam().host, within(20s));
  ASSERT_TRUE(addresses.ok()) << addresses.error().text();
  EXPECT_EQ(addresses.value(), GetParam().expected);
  EXPECT_EQ(nameServer_.queriesReceived(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolveFromHostsTest,
    testing::Values(HostsCase{"Ipv4Name", "app.example.test", {"127.0.0.21"}},
                    HostsCase{"Alias", "app", {"127.0.0.21"}},
                    HostsCase{"Ipv6Name", "six.example.test", {"2001:db8::5"}},
                    HostsCase{"Ipv4FirstInFileOrder",
                              "dual.example.test",
                              {"127.0.0.22", "127.0.0.23", "2001:db8::7"}},
                    HostsCase{"Ipv4LiteralAsItIs", "192.0.2.9", {"192.0.2.9"}},
                    HostsCase{"Ipv6LiteralAsItIs", "2001:DB8:0::9", {"2001:DB8:0::9"}}),
    [](const testing::TestParamInfo<HostsCase>& info) { return info.param.label; });

// Without a name server that answers, an unknown name fails with c-ares's own reason
// as soon as the servers have refused, never by the timeout.
struct UnknownNameCase {
  const char* label;
  std::string resolvConf;
};

class ResolveUnknownNameTest : public ResolveTest,
                               public testing::WithParamInterface<UnknownNameCase> {};

TEST_P(ResolveUnknownNameTest, FailsWithTheResolversReason) {
  useHostsAndResolvConf(kHosts, GetParam().resolvConf);
  const auto addresses = edge::internal::resolve::addresses("nowhere.example.test", within(20s));
  ASSERT_FALSE(addresses.ok());
  EXPECT_EQ(addresses.error().text(),
            "could not resolve host \"nowhere.example.test\": Could not contact DNS servers");
}

INSTANTIATE_TEST_SUITE_P(
    ResolvConf, ResolveUnknownNameTest,
    testing::Values(UnknownNameCase{"Empty", ""},
                    UnknownNameCase{"NoServerListening", "nameserver 127.0.0.54\n"},
                    UnknownNameCase{"NoServerListeningIpv6", "nameserver ::1\n"}),
    [](const testing::TestParamInfo<UnknownNameCase>& info) { return info.param.label; });

TEST_F(ResolveTest, SilentNameServerEndsAtTheTimeout) {
  useHostsAndResolvConf(kHosts, kSilentResolvConf);
  const auto addresses = edge::internal::resolve::addresses("nowhere.example.test", within(300ms));
  ASSERT_FALSE(addresses.ok());
  EXPECT_EQ(addresses.error().text(),
            "could not resolve host \"nowhere.example.test\": no answer within 300 ms");
  EXPECT_GE(nameServer_.queriesReceived(), 1);
}

}  // namespace
