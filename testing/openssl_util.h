#pragma once

// OpenSSL ownership types and PEM conversions shared by the test CA and the TLS
// services. Every function throws std::runtime_error carrying OpenSSL's reason when
// OpenSSL reports a failure.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testsvc::openssl {

template <auto freeFunction>
struct Deleter {
  template <class T>
  void operator()(T* object) const {
    freeFunction(object);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509_free>>;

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
