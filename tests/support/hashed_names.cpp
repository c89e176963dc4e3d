#include "tests/support/hashed_names.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

#include "edge/internal/openssl_ptr.h"

namespace testsupport {

std::string hashedCertificateName(const std::string& pem) {
  const edge::internal::openssl::BioPtr bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const edge::internal::openssl::CertificatePtr certificate(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) throw std::invalid_argument("not a PEM certificate");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  return name;
}

}  // namespace testsupport
