#include "tests/support/hashed_names.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {

std::string hashedCertificateName(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(),
                                                                static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(bio ? PEM_read_bio_X509(bio.get(),
                                                                                  nullptr, nullptr,
                                                                                  nullptr)
                                                              : nullptr,
                                                          X509_free);
  if (!certificate) throw std::invalid_argument("not a PEM certificate");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  return name;
}

}  // namespace testsupport
