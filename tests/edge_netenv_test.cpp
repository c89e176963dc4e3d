/*
 * Tests the network environment helpers. proxyFor uses the proxy environment variables to decide
 * whether, and through which proxy, to reach a scheme, host and port. loadTrustRoots builds a
 * certificate store from a file and a colon-separated directory list, and verifyServerChain checks
 * a server chain for a host against that store. systemTrustSource picks the first system bundle,
 * or else the hashed directory, that exists under a given root. trust_file::read reads a file or
 * pipe within a time limit. The trust tests share a fixture with a fresh directory, make their
 * certificates at run time from test CAs, and need the system bundle at kSystemBundle.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/internal/netenv.h"
#include "edge/internal/split.h"
#include "edge/internal/trust_file.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "tests/support/hashed_names.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"
#include "tests/support/scoped_env.h"

namespace {

using testsupport::PrintTo;
using testsupport::ScopedEnv;

struct ProxyCase {
  const char* label;
  // Only names in the list the test loops over are applied; if a name appears twice, the last pair
  // wins.
  std::vector<std::pair<std::string, std::string>> env;
  std::string scheme;
  std::string host;
  int port;
  // "=" alone means a direct connection.
  std::string expected;  // "=<proxy or empty for direct>" or "!<error>"
};

// Each case fixes the whole proxy environment and then asks for one destination.
class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, DecidesLikeTheEnvironmentSays) {
  // Keeps every ScopedEnv alive until the end of the test body, so the environment stays as set
  // during the proxyFor call.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  // Every listed variable is given a value or std::nullopt in each case, so variables from the
  // surrounding environment cannot affect the result; a case lists only the ones it needs.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD", "ALL_PROXY", "all_proxy"}) {
    std::optional<std::string> value;
    for (const auto& [key, setting] : GetParam().env) {
      if (key == name) value = setting;
    }
    scoped.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  const ProxyCase& c = GetParam();
  const edge::Result<std::string> proxy =
      edge::internal::netenv::proxyFor(c.scheme, c.host, c.port);
  EXPECT_EQ(testsupport::outcome(proxy), c.expected);
}

// Expected results add "=" in front, because outcome marks success that way.
const char* kProxy = "http://proxy.example.test:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyForTest,
    testing::Values(
        ProxyCase{"none", {}, "https", "t1.ec.d", 443, "="},
        ProxyCase{"https_upper",
                  {{"HTTPS_PROXY", kProxy}},
                  "https",
                  "t1.ec.d",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"https_lower",
                  {{"https_proxy", kProxy}},
                  "https",
                  "t1.ec.d",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"upper_wins",
                  {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:2"}},
                  "https",
                  "h",
                  443,
                  "=http://u:1"},
        ProxyCase{"empty_upper_falls_back",
                  {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:2"}},
                  "https",
                  "h",
                  443,
                  "=http://l:2"},
        ProxyCase{"no_scheme_means_http",
                  {{"HTTPS_PROXY", "proxy:3128"}},
                  "https",
                  "h",
                  443,
                  "=http://proxy:3128"},
        ProxyCase{"http_proxy_not_for_https", {{"HTTP_PROXY", kProxy}}, "https", "h", 443, "="},
        ProxyCase{"all_proxy_ignored",
                  {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
                  "http",
                  "h",
                  80,
                  "="},
        ProxyCase{"http_upper",
                  {{"HTTP_PROXY", kProxy}},
                  "http",
                  "metadata.google.internal",
                  80,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_refuses_http_proxy",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
                  "http",
                  "h",
                  80,
                  "!refusing to use HTTP_PROXY value in CGI environment"},
        ProxyCase{"cgi_empty_method",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", ""}},
                  "http",
                  "h",
                  80,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_https_unaffected",
                  {{"HTTPS_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
                  "https",
                  "h",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_excluded_host",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "h"}},
                  "http",
                  "h",
                  80,
                  "="},
        ProxyCase{"localhost_direct", {{"HTTPS_PROXY", kProxy}}, "https", "localhost", 443, "="},
        ProxyCase{"loopback_direct", {{"HTTPS_PROXY", kProxy}}, "https", "127.0.0.9", 443, "="},
        ProxyCase{"ipv6_loopback_direct", {{"HTTPS_PROXY", kProxy}}, "https", "[::1]", 443, "="},
        ProxyCase{
            "no_proxy_star", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "*"}}, "https", "h", 443, "="},
        ProxyCase{"no_proxy_domain_and_subdomain",
                  {{"HTTPS_PROXY", kProxy}, {"no_proxy", "other, korvun.cloud"}},
                  "https",
                  "t1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_domain_itself",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "korvun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_not_a_suffix_label",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "vun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_leading_dot_subdomains_only",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ".korvun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_wildcard_subdomain",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "*.korvun.cloud"}},
                  "https",
                  "t1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_case_insensitive",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "KORVUN.Cloud"}},
                  "https",
                  "T1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_port_match",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "h:443"}},
                  "https",
                  "h",
                  443,
                  "="},
        ProxyCase{"no_proxy_port_mismatch",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "h:8443"}},
                  "https",
                  "h",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
                  "https",
                  "10.1.2.3",
                  443,
                  "="},
        ProxyCase{"no_proxy_cidr_outside",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
                  "https",
                  "11.1.2.3",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_ip",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "192.0.2.1"}},
                  "https",
                  "192.0.2.1",
                  443,
                  "="},
        // A network that is not well formed is no network at all, never a wider one.
        ProxyCase{"no_proxy_cidr_without_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_plus_sign",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "192.0.2.0/+24"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_minus_zero",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/-0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_blank_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/ 0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_zero_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "0.0.0.0/0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  "="},
        ProxyCase{"no_proxy_ipv6_cidr",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "2001:db8::/32"}},
                  "https",
                  "[2001:db8::5]",
                  443,
                  "="},
        ProxyCase{"no_proxy_upper_wins",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "other"}, {"no_proxy", "h"}},
                  "https",
                  "h",
                  443,
                  std::string("=") + kProxy}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.label; });

// Gives each test its own temporary directory, with helpers to name and fill files in it.
class TrustRootsTest : public testing::Test {
 protected:
  // Joins `name`, which may contain subdirectories such as "hashed/x", under the test's directory.
  std::string path(const std::string& name) { return (directory_.path() / name).string(); }
  void write(const std::string& name, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next step reads it.
    std::ofstream(path(name)) << content;
  }

  // gtest builds a new fixture for each test, which is what makes the directory fresh each time.
  const testsvc::TempDir directory_{"korvun-roots"};  // a fresh one for each test
};

// The system bundle of Debian's ca-certificates serves as a file of real roots.
const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Covers a missing file, an empty file, a file with no PEM block, an empty directory and a missing
// directory, each of which must fail with its own message.
TEST_F(TrustRootsTest, ReportsMissingAndEmptySources) {
  write("empty.pem", "");
  write("junk.pem", "not a certificate\n");
  std::filesystem::create_directories(path("empty-dir"));
  const struct {
    std::string file, dir, error;
  } cases[] = {
      {path("missing.pem"), "",
       "cannot read trusted certificates from SSL_CERT_FILE \"" + path("missing.pem") +
           "\": No such file or directory"},
      {path("empty.pem"), "", "no certificate in SSL_CERT_FILE \"" + path("empty.pem") + "\""},
      {path("junk.pem"), "", "no certificate in SSL_CERT_FILE \"" + path("junk.pem") + "\""},
      {"", path("empty-dir"), "no certificate in SSL_CERT_DIR \"" + path("empty-dir") + "\""},
      {"", path("missing-dir"),
       "cannot read trusted certificates from SSL_CERT_DIR \"" + path("missing-dir") + "\""},
  };
  for (const auto& c : cases) {
    // An unused source is passed as "" here, while other tests pass nullptr; both mean that the
    // source is not given.
    const auto roots = edge::internal::netenv::loadTrustRoots(c.file.c_str(), c.dir.c_str());
    ASSERT_FALSE(roots.ok()) << c.file << c.dir;
    // Only the start is compared, so the missing-file message can end with the system error text
    // and may carry more after it.
    EXPECT_TRUE(roots.error().text().starts_with(c.error)) << roots.error().text();
  }
}

// What a verification of a server chain against roots from one source comes to.
struct ChainCase {
  const char* label;
  std::string certFile;  // relative to the test's directory; "" for unset
  // A colon-separated list of directories relative to the test directory, expanded by inDirectory;
  // "" means unset.
  std::string certDir;
  // Concatenated PEM blocks; "" stands for a server that sent nothing.
  std::string chain;  // as the server sends it: its certificate, then intermediates
  std::string host;
  std::string expected;  // "" for a verified chain, otherwise the error
};

// The CA of these cases, an intermediate below it, and another CA nobody trusts.
const testsvc::TestCa& rootCa() {
  // A function-local static, so all cases and SetUp share one CA created on first use; the chains
  // and the files that trust them must agree on it.
  static const testsvc::TestCa ca = testsvc::TestCa::create("trust roots test CA");
  return ca;
}
const testsvc::TestCa& intermediateCa() {
  // Signed by rootCa, so a leaf from it verifies only if the server also sends this certificate.
  static const testsvc::TestCa ca = rootCa().intermediate("trust roots test intermediate");
  return ca;
}

// Called while the tests are registered, so the certificates here are made before any SetUp runs.
std::vector<ChainCase> chainCases() {
  const std::string host = "t1.ec.us.korvun.cloud";
  const std::string leaf = rootCa().issue({host}).certificatePem;
  const std::string viaIntermediate =
      intermediateCa().issue({host}).certificatePem + intermediateCa().certificatePem();
  const std::string expired =
      rootCa().issue({host}, testsvc::TestCa::Validity::kExpired).certificatePem;
  const std::string foreign = testsvc::TestCa::create("another CA").issue({host}).certificatePem;
  const std::string ipLeaf = rootCa().issue({"127.0.0.12"}).certificatePem;
  // The error whenever no loaded root signs the chain, whatever the reason.
  const std::string noIssuer = "certificate verify failed: unable to get local issuer certificate";
  // "SystemRootsOnly" fails because the test CA is not in the system bundle.
  // "SecondDirectoryOfList" shows that the search goes on past a directory without the CA.
  // "IntermediateMissing" sends a leaf without its intermediate. "CommonNameOnly" shows that a
  // host name in the common name alone does not match. "WrongCa" fails even with both sources set.
  return {
      {"BundleFile", "bundle.pem", "", leaf, host, ""},
      {"HashedDirectory", "", "hashed", leaf, host, ""},
      {"FileAndDirectory", "system.pem", "hashed", leaf, host, ""},
      {"SecondDirectoryOfList", "", "empty-hashed:hashed", leaf, host, ""},
      {"IntermediateSentAlong", "bundle.pem", "", viaIntermediate, host, ""},
      {"IpAddress", "", "hashed", ipLeaf, "127.0.0.12", ""},
      {"IntermediateMissing", "bundle.pem", "", intermediateCa().issue({host}).certificatePem, host,
       noIssuer},
      {"WrongCa", "bundle.pem", "hashed", foreign, host, noIssuer},
      {"SystemRootsOnly", "system.pem", "", leaf, host, noIssuer},
      {"WrongHostName", "bundle.pem", "hashed", leaf, "t2.ec.us.korvun.cloud",
       "certificate verify failed: hostname mismatch"},
      {"WrongIpAddress", "", "hashed", ipLeaf, "127.0.0.13",
       "certificate verify failed: IP address mismatch"},
      {"Expired", "bundle.pem", "hashed", expired, host,
       "certificate verify failed: certificate has expired"},
      {"NoCertificate", "bundle.pem", "", "", host, "the server sent no certificate"},
      {"CommonNameOnly", "bundle.pem", "hashed",
       rootCa().issueWithoutSubjectAltName(host).certificatePem, host,
       "certificate verify failed: hostname mismatch"},
  };
}

// Adds prepared trust sources to the directory fixture for each chain case.
class TrustRootsChainTest : public TrustRootsTest, public testing::WithParamInterface<ChainCase> {
 protected:
  // bundle.pem: the system bundle with the CA last; system.pem: the system bundle;
  // hashed/: the CA under its hashed name next to an unrelated hashed file;
  // empty-hashed/: only the unrelated file.
  void SetUp() override {
    // Runs the base fixture's own setup before the files are added.
    TrustRootsTest::SetUp();
    // Read whole, so that the copies below hold every real root.
    std::ifstream system(kSystemBundle);
    const std::string systemPem((std::istreambuf_iterator<char>(system)),
                                std::istreambuf_iterator<char>());
    write("system.pem", systemPem);
    // The CA comes last, so it is found only if every certificate in the file is loaded, not just
    // the first.
    write("bundle.pem", systemPem + rootCa().certificatePem());
    // Both directories get an unrelated certificate under a hashed name, so neither counts as
    // empty, and "empty-hashed" still lacks the CA.
    for (const char* directory : {"hashed", "empty-hashed"}) {
      std::filesystem::create_directories(path(directory));
      write(std::string(directory) + "/0a1b2c3d.0",
            testsvc::TestCa::create("unrelated").certificatePem());
    }
    // The CA is stored under its hashed name because the directory is searched by name; a file
    // under any other name would not be found.
    write("hashed/" + testsupport::hashedCertificateName(rootCa().certificatePem()),
          rootCa().certificatePem());
  }

  // For example, "empty-hashed:hashed" becomes "<dir>/empty-hashed:<dir>/hashed", keeping the
  // order of the list.
  std::string inDirectory(const std::string& names) {
    std::string joined;
    for (const std::string& name : edge::internal::split(names, ':')) {
      joined += (joined.empty() ? "" : ":") + path(name);
    }
    return joined;
  }
};

TEST_P(TrustRootsChainTest, VerifiesLikeATlsHandshake) {
  const ChainCase& c = GetParam();
  // An empty case field becomes nullptr, meaning that source is not given at all.
  const auto roots =
      edge::internal::netenv::loadTrustRoots(c.certFile.empty() ? nullptr
                                                                : path(c.certFile).c_str(),
                                             c.certDir.empty() ? nullptr
                                                               : inDirectory(c.certDir).c_str());
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  const edge::MaybeError error =
      edge::internal::netenv::verifyServerChain(roots.value().store.get(), c.chain, c.host);
  // The MaybeError is empty for a chain that verified, which the expected "" stands for.
  EXPECT_EQ(error ? error->text() : "", c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, TrustRootsChainTest, testing::ValuesIn(chainCases()),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                           return info.param.label;
                         });

// With no file and an empty directory, the system roots are loaded; they load without error but do
// not include the test CA, so a chain from it must fail on the issuer.
TEST_F(TrustRootsTest, SystemRootsLoadWithNothingSet) {
  const auto roots = edge::internal::netenv::loadTrustRoots(nullptr, "");
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  const edge::MaybeError error =
      edge::internal::netenv::verifyServerChain(roots.value().store.get(),
                                                rootCa().issue({"h.test"}).certificatePem,
                                                "h.test");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "certificate verify failed: unable to get local issuer certificate");
}

// A directory holding only a bundle under an ordinary name has no hashed names, so it counts as
// having no certificate at all.
TEST_F(TrustRootsTest, DirectoryNeedsHashedNames) {
  std::filesystem::copy_file(kSystemBundle, path("bundle.pem"));
  const auto roots = edge::internal::netenv::loadTrustRoots(nullptr, directory_.path().c_str());
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().text(),
            "no certificate in SSL_CERT_DIR \"" + directory_.path().string() + "\"");
}

// Which system location is chosen when only `present` exist under a fresh root: files
// holding the test CA, and directories where a path ends with "/".
struct SystemSourceCase {
  const char* label;
  std::vector<std::string> present;
  // The expected path is relative to the root, which the test puts in front.
  std::string expected;  // the chosen path under the root; a trailing "/" for a directory
};

constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
// Any name of this shape in the certificate directory makes that directory count as hashed.
constexpr const char* kHashedName = "/etc/ssl/certs/0a1b2c3d.0";

std::vector<SystemSourceCase> systemSourceCases() {
  // Listed in the search order that "FirstBundleOfAll" and the error message of
  // NoSystemLocationNamesWhatWasLookedFor both rely on.
  const std::vector<std::string> everyBundle = {kDebianBundle,
                                                "/etc/pki/tls/certs/ca-bundle.crt",
                                                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                                "/etc/ssl/ca-bundle.pem",
                                                "/etc/pki/tls/cacert.pem",
                                                "/etc/ssl/cert.pem"};
  // A bundle anywhere in the list beats the hashed directory, even one that comes later in the
  // list. A directory placed at a bundle's path is passed over, and the next bundle is chosen.
  return {
      {"DebianUbuntuAlpineBundleAlone", {kDebianBundle}, kDebianBundle},
      {"FedoraRhelBundleAlone",
       {"/etc/pki/tls/certs/ca-bundle.crt"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"RhelExtractedBundleAlone",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"OpenSuseBundleAlone", {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
      {"PkiCacertAlone", {"/etc/pki/tls/cacert.pem"}, "/etc/pki/tls/cacert.pem"},
      {"SslCertPemAlone", {"/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"HashedDirectoryAlone", {kHashedName}, "/etc/ssl/certs/"},
      {"FirstBundleOfAll", everyBundle, kDebianBundle},
      {"DebianLayoutTakesTheBundle", {kHashedName, kDebianBundle}, kDebianBundle},
      {"AnyBundleBeforeTheDirectory", {kHashedName, "/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      {"DirectoryInPlaceOfABundleSkipped",
       {"/etc/ssl/cert.pem/", "/etc/ssl/ca-bundle.pem"},
       "/etc/ssl/ca-bundle.pem"},
  };
}

class SystemTrustSourceTest : public TrustRootsTest,
                              public testing::WithParamInterface<SystemSourceCase> {
 protected:
  // Joins by string rather than with operator/ on paths, because an absolute right-hand side would
  // replace the root.
  void place(const std::string& location) {
    const std::filesystem::path target = directory_.path().string() + location;
    // A trailing "/" makes a directory, which lets a case put a directory where a bundle file is
    // looked for.
    if (location.ends_with("/")) {
      std::filesystem::create_directories(target);
      return;
    }
    std::filesystem::create_directories(target.parent_path());
    // Files hold the test CA, so the chosen bundle is never empty.
    std::ofstream(target) << rootCa().certificatePem();
  }
};

// Creates the locations of the case under the root, then checks both the chosen path and its kind.
TEST_P(SystemTrustSourceTest, ChoosesTheFirstPresentLocation) {
  for (const std::string& location : GetParam().present) place(location);
  const auto source = edge::internal::netenv::systemTrustSource(directory_.path().string());
  ASSERT_TRUE(source.ok()) << source.error().text();
  const std::string& expected = GetParam().expected;
  const bool expectDirectory = expected.ends_with("/");
  // The trailing "/" is stripped before the compare, because the path is returned without it.
  EXPECT_EQ(source.value().path,
            directory_.path().string() +
                (expectDirectory ? expected.substr(0, expected.size() - 1) : expected));
  // hashedDirectory must be true exactly when the expected location is a directory.
  EXPECT_EQ(source.value().hashedDirectory, expectDirectory);
}

INSTANTIATE_TEST_SUITE_P(Locations, SystemTrustSourceTest, testing::ValuesIn(systemSourceCases()),
                         [](const testing::TestParamInfo<SystemSourceCase>& info) {
                           return info.param.label;
                         });

// The certificate directory exists but holds only a README, and that name is not hashed, so
// nothing qualifies.
TEST_F(TrustRootsTest, NoSystemLocationNamesWhatWasLookedFor) {
  std::filesystem::create_directories(path("etc/ssl/certs"));
  write("etc/ssl/certs/README", "certificates without hashed names are not looked up\n");
  const auto source = edge::internal::netenv::systemTrustSource(directory_.path().string());
  ASSERT_FALSE(source.ok());
  const std::string root = directory_.path().string();
  // The message lists every bundle in search order, then the directory, then the remedy.
  EXPECT_EQ(source.error().text(),
            "no trusted certificate authorities found: none of the bundles " + root +
                "/etc/ssl/certs/ca-certificates.crt, " + root +
                "/etc/pki/tls/certs/ca-bundle.crt, " + root +
                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, " + root +
                "/etc/ssl/ca-bundle.pem, " + root + "/etc/pki/tls/cacert.pem, " + root +
                "/etc/ssl/cert.pem exists and " + root +
                "/etc/ssl/certs holds no hashed certificate names; set SSL_CERT_FILE to a "
                "PEM file of the authorities to trust");
}

}  // namespace

namespace {

// The hashed-directory lookup opens no file but a regular one, whatever appears under
// a hashed name after the roots were loaded.
TEST_F(TrustRootsTest, DirectoryLookupNeverOpensAFifo) {
  // An unrelated certificate under a hashed name lets the directory load, while the CA itself is
  // not yet present.
  write("0a1b2c3d.0", testsvc::TestCa::create("unrelated").certificatePem());
  const auto roots = edge::internal::netenv::loadTrustRoots(nullptr, directory_.path().c_str());
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  const std::string caName = testsupport::hashedCertificateName(rootCa().certificatePem());
  // A FIFO then appears under the CA's hashed name; opening it for reading would block, because no
  // writer ever opens it.
  ASSERT_EQ(mkfifo(path(caName).c_str(), 0600), 0);
  const edge::MaybeError error =
      edge::internal::netenv::verifyServerChain(roots.value().store.get(),
                                                rootCa().issue({"h.test"}).certificatePem,
                                                "h.test");
  // Verification must finish with the issuer error, so the FIFO was not used as a certificate.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "certificate verify failed: unable to get local issuer certificate");
}

// What trust_file::read makes of each kind of file; pipes get a 1 s limit.
enum class FileKind {
  // Reads back exactly "abc".
  kRegularFile,  // holding "abc"
  kMissing,
  // Expected to fail with "the pipe has no writer" instead of waiting.
  kFifoWithoutWriter,
  // The read end holds all the data and then sees end of file.
  kFinishedPipe,         // "abc" written and the writer gone, as <(cat file) leaves it
  // The reader must keep reading across separate writes until the writer closes its end.
  kPipeWrittenInParts,   // "ab", then "c", then the writer closes, while it is read
  // The data arrives, but end of file never does, so only the time limit ends the read.
  kPipeWriterStaysOpen,  // "abc" written, the writer never closes
  // A character device, rejected as neither a regular file nor a pipe.
  kDevice,               // /dev/null
};

struct TrustFileCase {
  const char* label;
  FileKind kind;
  // Decides whether a pipe is accepted or rejected as "not a regular file".
  edge::internal::trust_file::Accepts accepts;
  std::string expected;  // "=<content>" or "!<error>"
};

// Gives each case a file of the kind it names, in the directory fixture.
class TrustFileTest : public TrustRootsTest, public testing::WithParamInterface<TrustFileCase> {
 protected:
  void TearDown() override {
    // The writer thread is joined before any descriptor is closed, so it never writes to a
    // descriptor closed under it; the base teardown then runs last.
    if (writer_.joinable()) writer_.join();
    for (const int fd : fds_) close(fd);
    TrustRootsTest::TearDown();
  }

  // The path of a file of `kind`.
  std::string make(FileKind kind) {
    // Each kind returns a path for read to open; only the pipe kinds start a writer thread.
    switch (kind) {
      case FileKind::kRegularFile:
        write("file.pem", "abc");
        return path("file.pem");
      case FileKind::kMissing:
        return path("missing.pem");
      case FileKind::kFifoWithoutWriter:
        // Made with no writer, and the test never opens one.
        EXPECT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        return path("fifo");
      case FileKind::kFinishedPipe:
        return pipeWith({"abc"}, true);
      case FileKind::kPipeWrittenInParts:
        return pipeWith({"ab", "c"}, true);
      case FileKind::kPipeWriterStaysOpen:
        return pipeWith({"abc"}, false);
      case FileKind::kDevice:
        return "/dev/null";
    }
    // Reached only for a value outside the enumerators.
    return "";
  }

 private:
  // "/dev/fd/<n>" for the reading end of a pipe that a thread writes `parts` into, one
  // write each, closing its end after them when `close` is set.
  std::string pipeWith(std::vector<std::string> parts, bool closeWhenDone) {
    int ends[2];
    // ends[0] is the read end and ends[1] the write end.
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The read end is always closed in TearDown; the write end is closed there only when the
    // thread keeps it open.
    fds_.push_back(ends[0]);
    if (!closeWhenDone) fds_.push_back(ends[1]);
    // The thread owns copies of the write end and the parts, so it can run while read is already
    // blocked on the pipe.
    writer_ = std::thread([fd = ends[1], parts = std::move(parts), closeWhenDone] {
      for (const std::string& part : parts) {
        // "abc" fits in a pipe's buffer, so the writes finish even when the reader stops early.
        EXPECT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      if (closeWhenDone) close(fd);
    });
    // Naming the pipe through /dev/fd gives read a path that opens this very pipe.
    return "/dev/fd/" + std::to_string(ends[0]);
  }

  std::vector<int> fds_;
  std::thread writer_;
};

TEST_P(TrustFileTest, ReadsWithinBounds) {
  const TrustFileCase& c = GetParam();
  // The 1 s limit is the one that appears in the expected message of "PipeWriterStaysOpen".
  const edge::Result<std::string> content =
      edge::internal::trust_file::read(make(c.kind), c.accepts, std::chrono::seconds(1));
  EXPECT_EQ(testsupport::outcome(content), c.expected);
}

using edge::internal::trust_file::Accepts;

// "PipeWhereOnlyFilesAreRead" uses the same finished pipe as "FinishedPipe" but accepts only
// regular files, so the kind of file is checked even when the data would be readable.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TrustFileTest,
    testing::Values(
        TrustFileCase{"RegularFile", FileKind::kRegularFile, Accepts::kRegularFile, "=abc"},
        TrustFileCase{"Missing", FileKind::kMissing, Accepts::kRegularFileOrPipe,
                      "!No such file or directory"},
        TrustFileCase{"FifoWithoutWriter", FileKind::kFifoWithoutWriter,
                      Accepts::kRegularFileOrPipe, "!the pipe has no writer"},
        TrustFileCase{"FinishedPipe", FileKind::kFinishedPipe, Accepts::kRegularFileOrPipe, "=abc"},
        TrustFileCase{"PipeWrittenInParts", FileKind::kPipeWrittenInParts,
                      Accepts::kRegularFileOrPipe, "=abc"},
        TrustFileCase{"PipeWriterStaysOpen", FileKind::kPipeWriterStaysOpen,
                      Accepts::kRegularFileOrPipe, "!the pipe's writer did not finish within 1 s"},
        TrustFileCase{"PipeWhereOnlyFilesAreRead", FileKind::kFinishedPipe, Accepts::kRegularFile,
                      "!not a regular file"},
        TrustFileCase{"Device", FileKind::kDevice, Accepts::kRegularFileOrPipe,
                      "!not a regular file or a pipe"}),
    [](const testing::TestParamInfo<TrustFileCase>& info) { return info.param.label; });

}  // namespace
