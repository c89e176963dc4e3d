/*
 * Converts certificates and keys between OpenSSL objects and PEM text through memory BIOs, turning
 * every OpenSSL failure into std::runtime_error through check and checked.
 */
#include "testing/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace testsvc::openssl {
namespace {

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

BioPtr writableBio() { return BioPtr(checked(BIO_new(BIO_s_mem()), "BIO_new")); }

BioPtr readOnlyBio(const std::string& text) {
  // BIO_new_mem_buf reads text in place rather than copying it, so text must outlive the BIO; both
  // callers keep the two in the same scope.
  return BioPtr(
      checked(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), "BIO_new_mem_buf"));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // Empty output is reported as a failure as well.
  check(size > 0 && data != nullptr, "reading PEM output");
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void check(bool ok, const char* what) {
  if (ok) return;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();  // later checks must not report this failure again
  char reason[256] = "no reason given";
  // A failure that left OpenSSL's error queue empty still throws, with the default reason text.
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(std::string(what) + ": " + reason);
}

std::string certificateToPem(X509* certificate) {
  BioPtr bio = writableBio();
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
  BioPtr bio = writableBio();
  // The null cipher and password arguments write the private key unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

CertificatePtr certificateFromPem(const std::string& pem) {
  BioPtr bio = readOnlyBio(pem);
  return CertificatePtr(checked(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                "reading a certificate PEM"));
}

KeyPtr keyFromPem(const std::string& pem) {
  BioPtr bio = readOnlyBio(pem);
  return KeyPtr(
      checked(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "reading a key PEM"));
}

}  // namespace testsvc::openssl
