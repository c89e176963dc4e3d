// Tests of the loopback services the integration tests run against. They need the
// private network namespace in which testing/hosts names the services.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <csignal>
#include <future>
#include <string>

#include "testing/breaking_server.h"
#include "testing/http_service.h"
#include "testing/silent_server.h"
#include "testing/test_ca.h"
#include "testing/tinyproxy.h"
#include "testing/wait.h"

namespace testsvc {
namespace {

using namespace std::chrono_literals;

const std::string kIdentityHost = "t1.id.us.korvun.cloud";
const std::string kEdgeHost = "t1.ec.us.korvun.cloud";
const std::string kMetadataHost = "metadata.google.internal";
const std::string kElsewhereHost = "elsewhere.example.test";

std::unique_ptr<HttpService> startHttps(const std::string& host) {
  return HttpService::start({.host = host, .port = 443, .tls = TestCa::shared().issue({host})});
}

std::unique_ptr<HttpService> startHttp(const std::string& host) {
  return HttpService::start({.host = host, .port = 80, .tls = std::nullopt});
}

// A client that trusts only the shared test CA and verifies the server's certificate.
std::unique_ptr<httplib::SSLClient> httpsClient(const std::string& host) {
  auto client = std::make_unique<httplib::SSLClient>(host, 443);
  client->set_ca_cert_path(TestCa::shared().certificateFile());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(5s);
  client->set_read_timeout(10s);
  return client;
}

std::string describe(const httplib::Result& result) {
  return result ? "status " + std::to_string(result->status) : httplib::to_string(result.error());
}

TEST(HttpServiceTest, HttpsRouteAnswersAndRecordsTheRequest) {
  auto service = startHttps(kIdentityHost);
  service->route("/connect/token", Reply{.body = R"({"access_token":"at"})",
                                         .headers = {{"Content-Type", "application/json"}}});

  const auto result = httpsClient(kIdentityHost)
                          ->Post("/connect/token?scope=a%20b", {{"X-Korvun-Resourceset", "rs-1"}},
                                 "grant_type=x", "application/x-www-form-urlencoded");

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"access_token":"at"})");
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->get_header_value("Content-Length"), "21");
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/connect/token?scope=a%20b");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.body, "grant_type=x");
  EXPECT_EQ(request.tlsVersion, "TLSv1.3");
  EXPECT_EQ(request.alpnOffered, "");
  EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                      std::pair<std::string, std::string>("X-Korvun-Resourceset", "rs-1")),
            request.headers.end());
  EXPECT_EQ(request.header("x-korvun-resourceset"), "rs-1");
  EXPECT_EQ(request.headerCount("X-KORVUN-RESOURCESET"), 1u);
  EXPECT_EQ(request.header("Content-Length"), "12");
  EXPECT_EQ(request.headerCount("REMOTE_ADDR"), 0u) << "only headers the client sent";
}

TEST(HttpServiceTest, AnyMethodReachesTheRouteAndOtherPathsGet404) {
  auto service = startHttp(kMetadataHost);
  service->route("/known", Reply{.status = 201, .body = "made"});
  httplib::Client client(kMetadataHost, 80);
  const std::vector<std::string> methods = {"GET",   "HEAD",   "POST",   "PUT",
                                            "PATCH", "DELETE", "OPTIONS"};

  for (const std::string& method : methods) {
    httplib::Request request;
    request.method = method;
    request.path = "/known";
    const auto result = client.send(request);
    ASSERT_TRUE(result) << method << ": " << describe(result);
    EXPECT_EQ(result->status, 201) << method;
  }
  const auto unrouted = client.Get("/unknown?x=1");

  ASSERT_TRUE(unrouted) << describe(unrouted);
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_FALSE(unrouted->body.empty());
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), methods.size() + 1);
  for (std::size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(requests[i].method, methods[i]);
  EXPECT_EQ(requests.back().target, "/unknown?x=1");
  EXPECT_EQ(requests.back().tlsVersion, "");
}

struct FramingCase {
  const char* name;
  bool chunked;
  const char* contentLength;
  const char* transferEncoding;
};

std::ostream& operator<<(std::ostream& os, const FramingCase& c) { return os << c.name; }

class RequestFramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(RequestFramingTest, RecordsHowTheBodyWasFramed) {
  auto service = startHttp(kMetadataHost);
  service->route("/upload", Reply{});
  httplib::Client client(kMetadataHost, 80);
  const std::string body = "hello body";

  const auto result = GetParam().chunked ? client.Post(
                                               "/upload",
                                               [&](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                               },
                                               "text/plain")
                                         : client.Post("/upload", body, "text/plain");

  ASSERT_TRUE(result) << describe(result);
  const RecordedRequest request = service->requests().at(0);
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("Content-Length"), GetParam().contentLength);
  EXPECT_EQ(request.header("Transfer-Encoding"), GetParam().transferEncoding);
}

INSTANTIATE_TEST_SUITE_P(Bodies, RequestFramingTest,
                         testing::Values(FramingCase{"ContentLength", false, "10", ""},
                                         FramingCase{"Chunked", true, "", "chunked"}));

struct TrustCase {
  const char* name;
  bool issuedBySharedCa;
  std::string certifiedName;
  std::string connectTo;
  httplib::Error expected;
  TestCa::Validity validity = TestCa::Validity::kCurrent;
};

std::ostream& operator<<(std::ostream& os, const TrustCase& c) { return os << c.name; }

class TlsTrustTest : public testing::TestWithParam<TrustCase> {};

TEST_P(TlsTrustTest, ClientAcceptsOnlySharedCaCertificatesForTheName) {
  const TrustCase& param = GetParam();
  const TestCa otherCa = TestCa::create("other CA");
  const TestCa& issuer = param.issuedBySharedCa ? TestCa::shared() : otherCa;
  auto service = HttpService::start({.host = param.connectTo,
                                     .port = 443,
                                     .tls = issuer.issue({param.certifiedName}, param.validity)});
  service->route("/", Reply{.body = "hi"});

  const auto result = httpsClient(param.connectTo)->Get("/");

  EXPECT_EQ(result.error(), param.expected) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTrustTest,
                         testing::Values(TrustCase{"SharedCaDnsName", true, kIdentityHost,
                                                   kIdentityHost, httplib::Error::Success},
                                         TrustCase{"SharedCaIpAddress", true, "127.0.0.11",
                                                   "127.0.0.11", httplib::Error::Success},
                                         TrustCase{"OtherCa", false, kIdentityHost, kIdentityHost,
                                                   httplib::Error::SSLServerVerification},
                                         TrustCase{"OtherName", true, kElsewhereHost, kIdentityHost,
                                                   httplib::Error::SSLServerVerification},
                                         TrustCase{"Expired", true, kIdentityHost, kIdentityHost,
                                                   httplib::Error::SSLServerVerification,
                                                   TestCa::Validity::kExpired}));

TEST(HttpServiceTest, Tls11OnlyServiceRefusesNewerClients) {
  auto service = HttpService::start({.host = kIdentityHost,
                                     .port = 443,
                                     .tls = TestCa::shared().issue({kIdentityHost}),
                                     .onlyTls11 = true});
  service->route("/", Reply{.body = "old"});
  auto outdatedClient = httpsClient(kIdentityHost);
  SSL_CTX* context = outdatedClient->ssl_context();
  SSL_CTX_set_security_level(context, 0);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(context, TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION), 1);

  const auto outdated = outdatedClient->Get("/");
  const auto modern = httpsClient(kIdentityHost)->Get("/");

  ASSERT_TRUE(outdated) << describe(outdated);
  EXPECT_EQ(outdated->body, "old");
  EXPECT_EQ(service->requests().at(0).tlsVersion, "TLSv1.1");
  EXPECT_EQ(modern.error(), httplib::Error::SSLConnection);
}

struct AlpnCase {
  const char* name;
  std::string offeredWire;  // ALPN wire format: length-prefixed protocol names
  const char* recorded;
};

std::ostream& operator<<(std::ostream& os, const AlpnCase& c) { return os << c.name; }

class AlpnTest : public testing::TestWithParam<AlpnCase> {};

TEST_P(AlpnTest, RecordsTheOfferAndAnswersOverHttp11) {
  auto service = startHttps(kEdgeHost);
  service->route("/", Reply{.body = "hi"});
  auto client = httpsClient(kEdgeHost);
  const std::string& wire = GetParam().offeredWire;
  if (!wire.empty()) {
    ASSERT_EQ(SSL_CTX_set_alpn_protos(client->ssl_context(),
                                      reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned>(wire.size())),
              0);
  }

  const auto result = client->Get("/");

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(service->requests().at(0).alpnOffered, GetParam().recorded);
}

INSTANTIATE_TEST_SUITE_P(Offers, AlpnTest,
                         testing::Values(AlpnCase{"None", "", ""},
                                         AlpnCase{"H2AndHttp11", std::string("\x02h2\x08http/1.1"),
                                                  "h2,http/1.1"},
                                         AlpnCase{"H2Only", std::string("\x02h2"), "h2"}));

TEST(HttpServiceTest, GzipReplyIsCompressedOnTheWireAndDecodes) {
  auto service = startHttps(kIdentityHost);
  const std::string text(2000, 'z');
  service->route("/gz", Reply{.body = text, .gzip = true});

  const auto decoded = httpsClient(kIdentityHost)->Get("/gz");
  auto rawClient = httpsClient(kIdentityHost);
  rawClient->set_decompress(false);
  const auto raw = rawClient->Get("/gz");

  ASSERT_TRUE(decoded) << describe(decoded);
  EXPECT_EQ(decoded->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(decoded->body, text);
  ASSERT_TRUE(raw) << describe(raw);
  EXPECT_LT(raw->body.size(), text.size());
  EXPECT_EQ(raw->body.substr(0, 2), "\x1f\x8b") << "gzip magic";
}

TEST(HttpServiceTest, PlainReplyStaysUncompressedWhenTheClientAcceptsGzip) {
  auto service = startHttps(kIdentityHost);
  const std::string text(2000, 'z');
  service->route("/plain", Reply{.body = text});
  auto client = httpsClient(kIdentityHost);
  client->set_decompress(false);

  const auto result = client->Get("/plain", {{"Accept-Encoding", "gzip, deflate, br"}});

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(result->body, text);
}

TEST(HttpServiceTest, RedirectCarriesLocationToAnotherHost) {
  auto start = startHttps(kIdentityHost);
  auto elsewhere = startHttps(kElsewhereHost);
  const std::string location = "https://" + kElsewhereHost + "/landing";
  start->route("/start", Reply{.status = 302, .headers = {{"Location", location}}});
  elsewhere->route("/landing", Reply{.body = "landed"});

  const auto redirect = httpsClient(kIdentityHost)->Get("/start");
  auto following = httpsClient(kIdentityHost);
  following->set_follow_location(true);
  const auto landed = following->Get("/start");

  ASSERT_TRUE(redirect) << describe(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), location);
  ASSERT_TRUE(landed) << describe(landed);
  EXPECT_EQ(landed->body, "landed");
  EXPECT_EQ(elsewhere->requests().size(), 1u);
}

TEST(HttpServiceTest, DestroyingTheServiceCutsADelayedReplyShort) {
  auto service = startHttp(kMetadataHost);
  std::promise<void> arrived;
  service->route("/slow", [&arrived](const RecordedRequest&) {
    arrived.set_value();
    return Reply{.body = "late", .delay = 60s};
  });
  auto answer = std::async(std::launch::async, [] {
    httplib::Client client(kMetadataHost, 80);
    client.set_read_timeout(120s);
    const auto result = client.Get("/slow");
    return result ? result->status : -1;
  });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);

  service.reset();

  EXPECT_EQ(answer.get(), 503);
}

TEST(SilentServerTest, AcceptsAndNeverAnswers) {
  auto server = SilentServer::start(kEdgeHost, 443);
  httplib::Client client(kEdgeHost, 443);
  client.set_read_timeout(300ms);

  const auto result = client.Get("/");

  EXPECT_EQ(result.error(), httplib::Error::Read);
  EXPECT_TRUE(waitUntil([&] { return server->accepted() == 1; }, 5s)) << server->accepted();
}

struct BreakCase {
  const char* name;
  BreakingServer::Ending ending;
  httplib::Error expected;
};

std::ostream& operator<<(std::ostream& os, const BreakCase& c) { return os << c.name; }

class BreakingServerTest : public testing::TestWithParam<BreakCase> {};

TEST_P(BreakingServerTest, SendsItsBytesThenBreaksOff) {
  // The HTTP library's client writes its closing alert to the reset connection.
  signal(SIGPIPE, SIG_IGN);
  auto server = BreakingServer::start({.host = kIdentityHost,
                                       .port = 443,
                                       .tls = TestCa::shared().issue({kIdentityHost}),
                                       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart",
                                       .ending = GetParam().ending});
  auto client = httpsClient(kIdentityHost);
  client->set_read_timeout(1s);
  std::string received;

  const auto result = client->Get("/", [&](const char* data, std::size_t length) {
    received.append(data, length);
    return true;
  });

  EXPECT_EQ(result.error(), GetParam().expected);
  EXPECT_EQ(received, "part");
  EXPECT_EQ(server->answered(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, BreakingServerTest,
    testing::Values(BreakCase{"Silence", BreakingServer::Ending::kSilence, httplib::Error::Read},
                    BreakCase{"Reset", BreakingServer::Ending::kReset, httplib::Error::Read}));

TEST(TinyproxyTest, TunnelsConnectToTheHttpsService) {
  auto service = startHttps(kIdentityHost);
  service->route("/token", Reply{.body = "through"});
  auto proxy = Tinyproxy::start({});
  auto client = httpsClient(kIdentityHost);
  client->set_proxy("proxy.example.test", 3128);

  const auto result = client->Get("/token");

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->body, "through");
  EXPECT_EQ(proxy->url(), "http://proxy.example.test:3128");
  EXPECT_EQ(proxy->requestLines(),
            std::vector<std::string>{"CONNECT t1.id.us.korvun.cloud:443 HTTP/1.1"});
}

struct ProxyAuthCase {
  const char* name;
  std::optional<std::pair<std::string, std::string>> credentials;
  int status;
};

std::ostream& operator<<(std::ostream& os, const ProxyAuthCase& c) { return os << c.name; }

class TinyproxyAuthTest : public testing::TestWithParam<ProxyAuthCase> {};

TEST_P(TinyproxyAuthTest, DemandsItsCredentials) {
  auto service = startHttp(kMetadataHost);
  service->route("/computeMetadata/v1/instance", Reply{.body = "instance"});
  auto proxy =
      Tinyproxy::start({.basicAuth = std::pair<std::string, std::string>("robot", "s3cret")});
  httplib::Client client(kMetadataHost, 80);
  client.set_proxy("proxy.example.test", 3128);
  if (const auto& credentials = GetParam().credentials) {
    client.set_proxy_basic_auth(credentials->first, credentials->second);
  }

  const auto result = client.Get("/computeMetadata/v1/instance");

  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->status, GetParam().status);
  EXPECT_EQ(service->requests().size(), GetParam().status == 200 ? 1u : 0u);
  EXPECT_EQ(proxy->url(), "http://robot:s3cret@proxy.example.test:3128");
  EXPECT_EQ(proxy->requestLines(),
            std::vector<std::string>{
                "GET http://metadata.google.internal:80/computeMetadata/v1/instance HTTP/1.1"});
}

INSTANTIATE_TEST_SUITE_P(
    ProxyCredentials, TinyproxyAuthTest,
    // Tinyproxy answers wrong credentials with 401, not 407.
    testing::Values(
        ProxyAuthCase{"Missing", std::nullopt, 407},
        ProxyAuthCase{"WrongPassword", std::pair<std::string, std::string>("robot", "guess"), 401},
        ProxyAuthCase{"Right", std::pair<std::string, std::string>("robot", "s3cret"), 200}));

}  // namespace
}  // namespace testsvc
