#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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

#include "edge/internal/openssl_ptr.h"
#include "edge/internal/split.h"
#include "edge/internal/tls.h"
#include "edge/internal/trust_file.h"
#include "edge/internal/trust_roots.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "tests/support/hashed_names.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"

namespace {

using testsupport::PrintTo;

class TrustRootsTest : public testing::Test {
 protected:
  std::string path(const std::string& name) { return (directory_.path() / name).string(); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(path(name)) << content;
  }

  const testsvc::TempDir directory_{"korvun-roots"};  // a fresh one for each test
};

// The system bundle of Debian's ca-certificates serves as a file of real roots.
const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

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
    const auto roots = edge::internal::trust_roots::loadTrustRoots(c.file.c_str(), c.dir.c_str());
    ASSERT_FALSE(roots.ok()) << c.file << c.dir;
    EXPECT_TRUE(roots.error().text().starts_with(c.error)) << roots.error().text();
  }
}

namespace openssl = edge::internal::openssl;

// What the TLS handshake makes of a server's `pemChain` (its certificate first, then the
// intermediates it sends) verified against `roots`, without a connection: a client set
// up by tls::newContext and tls::expectServer, then OpenSSL's chain verification as a
// handshake runs it (the TLS server purpose, the context's security level, the
// connection's parameters). "" when the chain is accepted.
std::string verifyAsAHandshake(X509_STORE* roots, std::string_view pemChain,
                               const std::string& host) {
  openssl::CertificatesPtr chain(sk_X509_new_null());
  openssl::BioPtr bio(BIO_new_mem_buf(pemChain.data(), static_cast<int>(pemChain.size())));
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(chain.get(), certificate) <= 0) {
      X509_free(certificate);
      break;
    }
  }
  ERR_clear_error();
  if (sk_X509_num(chain.get()) == 0) return "the server sent no certificate";
  const edge::Result<SSL_CTX*> made = edge::internal::tls::newContext(roots);
  if (!made.ok()) return made.error().text();
  const openssl::SslContextPtr context(made.value());
  const openssl::SslPtr ssl(SSL_new(context.get()));
  if (const edge::MaybeError error = edge::internal::tls::expectServer(ssl.get(), host)) {
    return error->text();
  }
  const openssl::StoreContextPtr verification(X509_STORE_CTX_new());
  X509_STORE_CTX_init(verification.get(), roots, sk_X509_value(chain.get(), 0), chain.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verification.get());
  X509_VERIFY_PARAM_set_auth_level(param, SSL_get_security_level(ssl.get()));
  X509_STORE_CTX_set_default(verification.get(), "ssl_server");
  X509_VERIFY_PARAM_set1(param, SSL_get0_param(ssl.get()));
  if (X509_verify_cert(verification.get()) == 1) return "";
  ERR_clear_error();
  return edge::internal::tls::verifyFailure(X509_STORE_CTX_get_error(verification.get()));
}

// What a verification of a server chain against roots from one source comes to.
struct ChainCase {
  const char* label;
  std::string certFile;  // relative to the test's directory; "" for unset
  std::string certDir;
  std::string chain;  // as the server sends it: its certificate, then intermediates
  std::string host;
  std::string expected;  // "" for a verified chain, otherwise the error
};

// The CA of these cases, an intermediate below it, and another CA nobody trusts.
const testsvc::TestCa& rootCa() {
  static const testsvc::TestCa ca = testsvc::TestCa::create("trust roots test CA");
  return ca;
}
const testsvc::TestCa& intermediateCa() {
  static const testsvc::TestCa ca = rootCa().intermediate("trust roots test intermediate");
  return ca;
}

std::vector<ChainCase> chainCases() {
  const std::string host = "t1.ec.us.korvun.cloud";
  const std::string leaf = rootCa().issue({host}).certificatePem;
  const std::string viaIntermediate =
      intermediateCa().issue({host}).certificatePem + intermediateCa().certificatePem();
  const std::string expired =
      rootCa().issue({host}, testsvc::TestCa::Validity::kExpired).certificatePem;
  const std::string foreign = testsvc::TestCa::create("another CA").issue({host}).certificatePem;
  const std::string ipLeaf = rootCa().issue({"127.0.0.12"}).certificatePem;
  const std::string noIssuer = "certificate verify failed: unable to get local issuer certificate";
  return {
      {"BundleFile", "bundle.pem", "", leaf, host, ""},
      {"HashedDirectory", "", "hashed", leaf, host, ""},
      {"FileAndDirectory", "system.pem", "hashed", leaf, host, ""},
      {"FileWhileADirectoryIsSet", "bundle.pem", "empty-hashed", leaf, host, ""},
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
      // Not an address (inet_pton refuses a leading zero), so a name, which the
      // address's certificate does not serve, though OpenSSL's own reading of the text
      // would take it for 127.0.0.12.
      {"NameThatReadsLikeItsAddress", "", "hashed", ipLeaf, "0127.0.0.12",
       "certificate verify failed: hostname mismatch"},
      {"Expired", "bundle.pem", "hashed", expired, host,
       "certificate verify failed: certificate has expired"},
      {"NoCertificate", "bundle.pem", "", "", host, "the server sent no certificate"},
      {"CommonNameOnly", "bundle.pem", "hashed",
       rootCa().issueWithoutSubjectAltName(host).certificatePem, host,
       "certificate verify failed: hostname mismatch"},
  };
}

class TrustRootsChainTest : public TrustRootsTest, public testing::WithParamInterface<ChainCase> {
 protected:
  // bundle.pem: the system bundle with the CA last; system.pem: the system bundle;
  // hashed/: the CA under its hashed name next to an unrelated hashed file;
  // empty-hashed/: only the unrelated file.
  void SetUp() override {
    TrustRootsTest::SetUp();
    std::ifstream system(kSystemBundle);
    const std::string systemPem((std::istreambuf_iterator<char>(system)),
                                std::istreambuf_iterator<char>());
    write("system.pem", systemPem);
    write("bundle.pem", systemPem + rootCa().certificatePem());
    for (const char* directory : {"hashed", "empty-hashed"}) {
      std::filesystem::create_directories(path(directory));
      write(std::string(directory) + "/0a1b2c3d.0",
            testsvc::TestCa::create("unrelated").certificatePem());
    }
    write("hashed/" + testsupport::hashedCertificateName(rootCa().certificatePem()),
          rootCa().certificatePem());
  }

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
  const auto roots =
      edge::internal::trust_roots::loadTrustRoots(c.certFile.empty() ? nullptr
                                                                     : path(c.certFile).c_str(),
                                                  c.certDir.empty()
                                                      ? nullptr
                                                      : inDirectory(c.certDir).c_str());
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  EXPECT_EQ(verifyAsAHandshake(roots.value().store.get(), c.chain, c.host), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, TrustRootsChainTest, testing::ValuesIn(chainCases()),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                           return info.param.label;
                         });

TEST_F(TrustRootsTest, SystemRootsLoadWithNothingSet) {
  const auto roots = edge::internal::trust_roots::loadTrustRoots(nullptr, "");
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  EXPECT_EQ(verifyAsAHandshake(roots.value().store.get(), rootCa().issue({"h.test"}).certificatePem,
                               "h.test"),
            "certificate verify failed: unable to get local issuer certificate");
}

TEST_F(TrustRootsTest, DirectoryNeedsHashedNames) {
  std::filesystem::copy_file(kSystemBundle, path("bundle.pem"));
  const auto roots =
      edge::internal::trust_roots::loadTrustRoots(nullptr, directory_.path().c_str());
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().text(),
            "no certificate in SSL_CERT_DIR \"" + directory_.path().string() + "\"");
}

// Which system location is chosen when only `present` exist under a fresh root: files
// holding the test CA, and directories where a path ends with "/".
struct SystemSourceCase {
  const char* label;
  std::vector<std::string> present;
  std::string expected;  // the chosen path under the root; a trailing "/" for a directory
};

constexpr const char* kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kHashedName = "/etc/ssl/certs/0a1b2c3d.0";

std::vector<SystemSourceCase> systemSourceCases() {
  const std::vector<std::string> everyBundle = {kDebianBundle,
                                                "/etc/pki/tls/certs/ca-bundle.crt",
                                                "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                                "/etc/ssl/ca-bundle.pem",
                                                "/etc/pki/tls/cacert.pem",
                                                "/etc/ssl/cert.pem"};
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
  void place(const std::string& location) {
    const std::filesystem::path target = directory_.path().string() + location;
    if (location.ends_with("/")) {
      std::filesystem::create_directories(target);
      return;
    }
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << rootCa().certificatePem();
  }
};

TEST_P(SystemTrustSourceTest, ChoosesTheFirstPresentLocation) {
  for (const std::string& location : GetParam().present) place(location);
  const auto source = edge::internal::trust_roots::systemTrustSource(directory_.path().string());
  ASSERT_TRUE(source.ok()) << source.error().text();
  const std::string& expected = GetParam().expected;
  const bool expectDirectory = expected.ends_with("/");
  EXPECT_EQ(source.value().path,
            directory_.path().string() +
                (expectDirectory ? expected.substr(0, expected.size() - 1) : expected));
  EXPECT_EQ(source.value().hashedDirectory, expectDirectory);
}

INSTANTIATE_TEST_SUITE_P(Locations, SystemTrustSourceTest, testing::ValuesIn(systemSourceCases()),
                         [](const testing::TestParamInfo<SystemSourceCase>& info) {
                           return info.param.label;
                         });

TEST_F(TrustRootsTest, NoSystemLocationNamesWhatWasLookedFor) {
  std::filesystem::create_directories(path("etc/ssl/certs"));
  write("etc/ssl/certs/README", "certificates without hashed names are not looked up\n");
  const auto source = edge::internal::trust_roots::systemTrustSource(directory_.path().string());
  ASSERT_FALSE(source.ok());
  const std::string root = directory_.path().string();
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
  write("0a1b2c3d.0", testsvc::TestCa::create("unrelated").certificatePem());
  const auto roots =
      edge::internal::trust_roots::loadTrustRoots(nullptr, directory_.path().c_str());
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  const std::string caName = testsupport::hashedCertificateName(rootCa().certificatePem());
  ASSERT_EQ(mkfifo(path(caName).c_str(), 0600), 0);
  EXPECT_EQ(verifyAsAHandshake(roots.value().store.get(), rootCa().issue({"h.test"}).certificatePem,
                               "h.test"),
            "certificate verify failed: unable to get local issuer certificate");
}

// What trust_file::read makes of each kind of file; pipes get a 1 s limit.
enum class FileKind {
  kRegularFile,  // holding "abc"
  kMissing,
  kFifoWithoutWriter,
  kFinishedPipe,         // "abc" written and the writer gone, as <(cat file) leaves it
  kPipeWrittenInParts,   // "ab", then "c", then the writer closes, while it is read
  kPipeWriterStaysOpen,  // "abc" written, the writer never closes
  kDevice,               // /dev/null
};

struct TrustFileCase {
  const char* label;
  FileKind kind;
  edge::internal::trust_file::Accepts accepts;
  std::string expected;  // "=<content>" or "!<error>"
};

class TrustFileTest : public TrustRootsTest, public testing::WithParamInterface<TrustFileCase> {
 protected:
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    for (const int fd : fds_) close(fd);
    TrustRootsTest::TearDown();
  }

  // The path of a file of `kind`.
  std::string make(FileKind kind) {
    switch (kind) {
      case FileKind::kRegularFile:
        write("file.pem", "abc");
        return path("file.pem");
      case FileKind::kMissing:
        return path("missing.pem");
      case FileKind::kFifoWithoutWriter:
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
    return "";
  }

 private:
  // "/dev/fd/<n>" for the reading end of a pipe that a thread writes `parts` into, one
  // write each, closing its end after them when `close` is set.
  std::string pipeWith(std::vector<std::string> parts, bool closeWhenDone) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fds_.push_back(ends[0]);
    if (!closeWhenDone) fds_.push_back(ends[1]);
    writer_ = std::thread([fd = ends[1], parts = std::move(parts), closeWhenDone] {
      for (const std::string& part : parts) {
        EXPECT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      if (closeWhenDone) close(fd);
    });
    return "/dev/fd/" + std::to_string(ends[0]);
  }

  std::vector<int> fds_;
  std::thread writer_;
};

TEST_P(TrustFileTest, ReadsWithinBounds) {
  const TrustFileCase& c = GetParam();
  const edge::Result<std::string> content =
      edge::internal::trust_file::read(make(c.kind), c.accepts, std::chrono::seconds(1));
  EXPECT_EQ(testsupport::outcome(content), c.expected);
}

using edge::internal::trust_file::Accepts;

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
