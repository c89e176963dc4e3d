#pragma once

#include <string>
#include <vector>

namespace testsvc {

// A certificate authority for the TLS services the tests start: it issues server
// certificates that clients trusting its certificate accept.
class TestCa {
 public:
  struct Issued {
    std::string certificatePem;
    std::string privateKeyPem;  // unencrypted PKCS#8
  };

  // A new self-signed CA (ECDSA P-256) named `commonName`, valid from an hour ago
  // for two days, so small clock differences never matter. Throws
  // std::runtime_error when OpenSSL fails.
  static TestCa create(std::string commonName);

  // The process-wide CA, created on first use (thread-safe).
  static const TestCa& shared();

  const std::string& certificatePem() const { return certificatePem_; }

  // A file holding certificatePem(), written on first call into a private temporary
  // directory that is removed when the process exits.
  std::string certificateFile() const;

  // kCurrent: valid from an hour ago for two days, as the CA itself; kExpired: was
  // valid for a day until an hour ago.
  enum class Validity { kCurrent, kExpired };

  // A server certificate signed by this CA for `names` (at least one): each name
  // becomes a subjectAltName entry, an IP address entry when it parses as an IPv4 or
  // IPv6 address and a DNS entry otherwise. The first name is also the subject's
  // common name. Each call makes a new key pair.
  Issued issue(const std::vector<std::string>& names, Validity validity = Validity::kCurrent) const;

  // A current server certificate like issue({name}) makes, but without subjectAltName:
  // `name` is only the subject's common name, as in certificates of old.
  Issued issueWithoutSubjectAltName(const std::string& name) const;

  // An intermediate CA named `commonName`, signed by this CA. A server whose
  // certificate it issues must send the intermediate's certificate along.
  TestCa intermediate(std::string commonName) const;

 private:
  TestCa(std::string certificatePem, std::string privateKeyPem);
  Issued issueServerCertificate(const std::vector<std::string>& names, Validity validity,
                                bool withSubjectAltName) const;

  std::string certificatePem_;
  std::string privateKeyPem_;
  mutable std::string certificateFile_;  // empty until certificateFile() writes it
};

// Makes clients in this process trust TestCa::shared() and nothing else: sets
// SSL_CERT_FILE to its certificate file and unsets SSL_CERT_DIR. Call it before the
// code under test first loads its trust roots, which happens once per process.
void trustSharedCaInThisProcess();

}  // namespace testsvc
