#pragma once

// OpenSSL ownership types and PEM conversions shared by the test CA and the TLS
// services. Every function throws std::runtime_error carrying OpenSSL's reason when
// OpenSSL reports a failure.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "edge/internal/openssl_ptr.h"

namespace testsvc::openssl {

// The library's owning pointers, and those only the test services need.
using edge::internal::openssl::CertificatePtr;
using edge::internal::openssl::Deleter;
using edge::internal::openssl::SslContextPtr;
using edge::internal::openssl::SslPtr;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// Throws, naming `what` and OpenSSL's most recent error, when `ok` is false.
void check(bool ok, const char* what);

template <class T>
T* checked(T* object, const char* what) {
  check(object != nullptr, what);
  return object;
}

std::string certificateToPem(X509* certificate);
std::string keyToPem(EVP_PKEY* key);
CertificatePtr certificateFromPem(const std::string& pem);
KeyPtr keyFromPem(const std::string& pem);

}  // namespace testsvc::openssl
