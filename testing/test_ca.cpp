/*
 * Generates P-256 keys and version 3 X.509 certificates signed with SHA-256: self-signed root CAs,
 * intermediate CAs and server certificates. A TestCa keeps only PEM text, so each issue parses its
 * certificate and key again before signing. TestCa::shared builds one root lazily; its certificate
 * file is written once into a process-wide temporary directory under a mutex, and
 * trustSharedCaInThisProcess points SSL_CERT_FILE at that file.
 */
#include "testing/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "testing/openssl_util.h"
#include "testing/temp_dir.h"

namespace testsvc {
namespace {

using openssl::check;
using openssl::checked;
using BignumPtr = std::unique_ptr<BIGNUM, openssl::Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, openssl::Deleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, openssl::Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, openssl::Deleter<GENERAL_NAME_free>>;

constexpr long kHourSeconds = 60 * 60;
constexpr long kDaySeconds = 24 * kHourSeconds;

// Validity period relative to now.
struct Period {
  long notBefore;
  long notAfter;
};
// Offsets in seconds from now: one hour back to two days ahead, i.e. -3600 to 172800.
constexpr Period kCurrentPeriod{-kHourSeconds, 2 * kDaySeconds};
// From 25 hours ago until one hour ago (-90000 to -3600), so the certificate has already run out
// when issued.
constexpr Period kExpiredPeriod{-kDaySeconds - kHourSeconds, -kHourSeconds};

openssl::KeyPtr newKey() {
  return openssl::KeyPtr(checked(EVP_EC_gen("P-256"), "EC key generation"));
}

void setRandomSerial(X509* certificate) {
  BignumPtr serial(checked(BN_new(), "BN_new"));
  // 127 random bits with no forced top bit give a positive serial below 2^127, whose DER encoding
  // therefore needs at most 16 bytes.
  check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr,
        "BN_to_ASN1_INTEGER");
}

// An unsigned certificate for `publicKey` named `commonName`, with serial number and
// validity set.
openssl::CertificatePtr newCertificate(const std::string& commonName, EVP_PKEY* publicKey,
                                       Period period) {
  openssl::CertificatePtr certificate(checked(X509_new(), "X509_new"));
  X509* cert = certificate.get();
  check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");
  setRandomSerial(cert);
  check(X509_gmtime_adj(X509_getm_notBefore(cert), period.notBefore) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), period.notAfter) != nullptr, "notAfter");
  const auto* name = reinterpret_cast<const unsigned char*>(commonName.c_str());
  // Length -1 makes OpenSSL measure the NUL-terminated string, location -1 appends the entry, and
  // 0 starts a new RDN for it.
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8, name, -1, -1,
                                   0) == 1,
        "subject common name");
  // The public key is set here, before any addExtension call, because the "hash" subject key
  // identifier is computed from it.
  check(X509_set_pubkey(cert, publicKey) == 1, "X509_set_pubkey");
  return certificate;
}

// Adds an extension written in OpenSSL's configuration syntax, e.g. "critical,CA:TRUE".
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // For a root, issuer and certificate are the same object.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(checked(X509V3_EXT_conf_nid(nullptr, &context, nid, value), value));
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

bool isIpAddress(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  // The buffer is sized for an IPv6 address, the larger family; text that parses as either family
  // becomes an IP entry, anything else a DNS name.
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

void addSubjectAltNames(X509* certificate, const std::vector<std::string>& names) {
  GeneralNamesPtr list(checked(sk_GENERAL_NAME_new_null(), "sk_GENERAL_NAME_new_null"));
  for (const std::string& name : names) {
    const int type = isIpAddress(name) ? GEN_IPADD : GEN_DNS;
    GeneralNamePtr entry(
        checked(a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, name.c_str(), 0), name.c_str()));
    check(sk_GENERAL_NAME_push(list.get(), entry.get()) > 0, "sk_GENERAL_NAME_push");
    // If push fails, entry still owns the name and frees it; after a successful push only list
    // frees it, through GENERAL_NAMES_free.
    entry.release();  // the list owns it now
  }
  // The list is encoded into a new extension, and list is still freed by its own pointer on
  // return.
  check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) ==
            1,
        "subjectAltName");
}

void sign(X509* certificate, X509* issuer, EVP_PKEY* issuerKey) {
  // The issuer name must be set before X509_sign, since the signature covers it.
  check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1,
        "X509_set_issuer_name");
  check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "X509_sign");
}

// CA certificate files live here until the process exits.
const TempDir& certificateDirectory() {
  // A function-local static, so the directory is created once, on first use, whichever thread gets
  // there first.
  static const TempDir directory("testsvc-ca");
  return directory;
}

std::mutex certificateFileMutex;
int certificateFilesWritten = 0;  // guarded by certificateFileMutex

}  // namespace

TestCa::TestCa(std::string certificatePem, std::string privateKeyPem)
    : certificatePem_(std::move(certificatePem)), privateKeyPem_(std::move(privateKeyPem)) {}

// A CA certificate for a new key, signed by `issuer` (itself when null).
TestCa::Issued newCa(const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
  openssl::KeyPtr key = newKey();
  openssl::CertificatePtr certificate = newCertificate(commonName, key.get(), kCurrentPeriod);
  X509* cert = certificate.get();
  if (issuer == nullptr) {
    // A null issuer makes the new certificate sign itself with its own new key.
    issuer = cert;
    issuerKey = key.get();
  }
  addExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued by this CA need it: their authority key identifier, added with
  // keyid:always, copies it and fails without it.
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  sign(cert, issuer, issuerKey);
  return {openssl::certificateToPem(cert), openssl::keyToPem(key.get())};
}

TestCa TestCa::create(std::string commonName) {
  TestCa::Issued ca = newCa(commonName, nullptr, nullptr);
  return TestCa(std::move(ca.certificatePem), std::move(ca.privateKeyPem));
}

TestCa TestCa::intermediate(std::string commonName) const {
  openssl::CertificatePtr issuer = openssl::certificateFromPem(certificatePem_);
  openssl::KeyPtr issuerKey = openssl::keyFromPem(privateKeyPem_);
  TestCa::Issued ca = newCa(commonName, issuer.get(), issuerKey.get());
  return TestCa(std::move(ca.certificatePem), std::move(ca.privateKeyPem));
}

const TestCa& TestCa::shared() {
  static const TestCa ca = create("korvun test CA");
  return ca;
}

std::string TestCa::certificateFile() const {
  std::lock_guard lock(certificateFileMutex);
  // The path is cached in the object, so each TestCa writes its file at most once; the same mutex
  // guards this cache.
  if (certificateFile_.empty()) {
    // The shared counter keeps names distinct across all TestCa objects, e.g. ca-1.pem and then
    // ca-2.pem.
    const std::string name = "ca-" + std::to_string(++certificateFilesWritten) + ".pem";
    certificateFile_ = certificateDirectory().write(name, certificatePem_).string();
  }
  return certificateFile_;
}

TestCa::Issued TestCa::issue(const std::vector<std::string>& names, Validity validity) const {
  // names.front() becomes the common name, so an empty list is rejected before any key is
  // generated.
  if (names.empty()) throw std::invalid_argument("a certificate needs at least one name");
  return issueServerCertificate(names, validity, true);
}

TestCa::Issued TestCa::issueWithoutSubjectAltName(const std::string& name) const {
  // The single name goes only into the common name; no subjectAltName extension is added.
  return issueServerCertificate({name}, Validity::kCurrent, false);
}

TestCa::Issued TestCa::issueServerCertificate(const std::vector<std::string>& names,
                                              Validity validity, bool withSubjectAltName) const {
  openssl::CertificatePtr issuer = openssl::certificateFromPem(certificatePem_);
  openssl::KeyPtr issuerKey = openssl::keyFromPem(privateKeyPem_);
  openssl::KeyPtr key = newKey();
  openssl::CertificatePtr certificate =
      newCertificate(names.front(), key.get(),
                     validity == Validity::kExpired ? kExpiredPeriod : kCurrentPeriod);
  X509* cert = certificate.get();
  addExtension(cert, issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, issuer.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert, issuer.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert, issuer.get(), NID_subject_key_identifier, "hash");
  addExtension(cert, issuer.get(), NID_authority_key_identifier, "keyid:always");
  if (withSubjectAltName) addSubjectAltNames(cert, names);
  sign(cert, issuer.get(), issuerKey.get());
  return Issued{openssl::certificateToPem(cert), openssl::keyToPem(key.get())};
}

void trustSharedCaInThisProcess() {
  // The third argument 1 overwrites any earlier SSL_CERT_FILE; SSL_CERT_DIR is removed so no
  // certificate directory from the environment adds to that file.
  if (setenv("SSL_CERT_FILE", TestCa::shared().certificateFile().c_str(), 1) != 0 ||
      unsetenv("SSL_CERT_DIR") != 0) {
    throw std::runtime_error("cannot point SSL_CERT_FILE at the test CA");
  }
}

}  // namespace testsvc
